#!/usr/bin/env python3
"""End-to-end EEG throughput of the installed corvane_sdk module.

A pseudo-terminal stands in for the device's USB serial port (the
mount-namespace rig of tests/sim: the SDK finds and opens it through its
own discovery, with no preload library in its read path). A feeder process
writes pre-encoded EEG frames (type 0x1F, ten 33-byte records, version 2)
into the pty master at a paced rate; the SDK reads them and delivers them in
batches of 250 to a trivial Python callback.

Measured:
  1. the highest rate with zero loss: the rate steps up until
     get_eeg_loss_stats reports loss, fewer packets reach the callback than
     were sent, the sequence has a hole, the SDK logs a warning, or the
     feeder cannot keep its schedule; reported in packets/s and as a
     multiple of what a 921600-baud line carries;
  2. the CPU time of the SDK's process per million delivered packets;
  3. the same for a pure-Python reader of the same stream at the same rate,
     and the ratio between the two.

Needs root (the rig mounts inside a private mount namespace). See README.md.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests")
sys.path[:0] = [HERE, TESTS]

from sim import namespace as ns  # noqa: E402

GOAL_LINE_MULTIPLE = 20.0
GOAL_CPU_RATIO = 5.0
BATCH = 250
FRAMES_PER_BATCH = BATCH // 10


class Mode:
    def __init__(self, quick: bool):
        self.quick = quick
        self.ladder = [5, 20] if quick else [5, 10, 20, 40, 80, 160, 320, 640]
        self.step_seconds = 0.75 if quick else 3.0
        self.step_max_packets = 250_000 if quick else 1_500_000
        # The CPU comparison: the goal rate, and in a full run a faster one.
        self.cpu_multiples = [20] if quick else [20, 50]
        self.cpu_seconds = 1.0 if quick else 4.0
        self.settle_seconds = 2.0


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def batches_for(rate: float, seconds: float, max_packets: int) -> int:
    """Whole batches, so that every step ends on a batch boundary."""
    packets = min(rate * seconds, max_packets)
    return max(1, round(packets / BATCH))


class Feeder:
    """The feeder process, holding the pty master."""

    def __init__(self, master_fd: int):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "feeder.py"), "--fd", str(master_fd)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, pass_fds=(master_fd,), cwd=HERE)
        self._expect_ready()
        self.next_seq = 0

    def _expect_ready(self) -> None:
        line = self.proc.stdout.readline()
        if not line or not json.loads(line).get("ready"):
            raise RuntimeError("feeder did not start")

    def send(self, batches: int, rate: float) -> dict:
        frames = batches * FRAMES_PER_BATCH
        msg = {"cmd": "send", "first_seq": self.next_seq, "frames": frames, "rate": rate}
        self.next_seq = (self.next_seq + frames * 10) & 0xFFFFFF
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("feeder died")
        return json.loads(line)

    def close(self) -> None:
        try:
            self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Sink:
    """The trivial callback: counts packets and checks that batches follow
    each other without a hole. Tells the event loop once a target count is
    reached, so that waiting for delivery costs no polling."""

    def __init__(self):
        self.packets = 0
        self.holes = 0
        self.next_seq = None
        self._target = None
        self._done = None
        self._loop = None

    def __call__(self, batch) -> None:
        first = batch[0].seq_num
        if self.next_seq is not None and first != self.next_seq:
            self.holes += 1
        self.next_seq = (batch[-1].seq_num + 1) & 0xFFFFFF
        self.packets += len(batch)
        if self._target is not None and self.packets >= self._target:
            self._target = None
            self._loop.call_soon_threadsafe(self._done.set)

    def expect(self, target: int) -> asyncio.Event:
        self._loop = asyncio.get_running_loop()
        self._done = asyncio.Event()
        self._target = target
        if self.packets >= target:
            self._target = None
            self._done.set()
        return self._done


class WarningCounter(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.count = 0
        self.first = None

    def emit(self, record: logging.LogRecord) -> None:
        self.count += 1
        if self.first is None:
            self.first = f"{record.name}: {record.getMessage()}"


async def sdk_step(cs, handle, feeder: Feeder, sink: Sink, warnings: WarningCounter,
                   rate: float, batches: int, settle: float) -> dict:
    await cs.reset_eeg_loss_stats(handle)
    sent = batches * BATCH
    start_packets, start_holes, start_warnings = sink.packets, sink.holes, warnings.count
    delivered_all = sink.expect(start_packets + sent)
    c0 = cpu_seconds()
    fed = await asyncio.to_thread(feeder.send, batches, rate)
    try:
        await asyncio.wait_for(delivered_all.wait(), settle)
    except asyncio.TimeoutError:
        pass  # lost somewhere: counted below
    cpu = cpu_seconds() - c0
    stats = await cs.get_eeg_loss_stats(handle)
    delivered = sink.packets - start_packets
    step = {
        "rate": rate, "sent": sent, "delivered": delivered,
        "received": stats["total_received"], "lost": stats["total_lost"],
        "holes": sink.holes - start_holes, "warnings": warnings.count - start_warnings,
        "feeder_kept_up": fed["kept_up"], "feeder_rate": sent / fed["elapsed"] if fed["elapsed"] else rate,
        "cpu": cpu, "cpu_per_mpkt": cpu / delivered * 1e6 if delivered else None,
    }
    step["zero_loss"] = (delivered == sent and step["received"] == sent and step["lost"] == 0
                         and step["holes"] == 0 and step["warnings"] == 0)
    step["ok"] = step["zero_loss"] and fed["kept_up"]
    return step


async def python_reader_step(port_path: str, feeder: Feeder, rate: float, batches: int) -> dict:
    sent = batches * BATCH
    proc = await asyncio.create_subprocess_exec(
        sys.executable, os.path.join(HERE, "pyreader.py"), "--port", port_path, "--packets", str(sent),
        stdout=asyncio.subprocess.PIPE, cwd=HERE)
    ready = json.loads(await proc.stdout.readline())
    assert ready.get("ready")
    fed = await asyncio.to_thread(feeder.send, batches, rate)
    result = json.loads(await proc.stdout.readline())
    await proc.wait()
    result.update(rate=rate, sent=sent, feeder_kept_up=fed["kept_up"],
                  cpu_per_mpkt=result["cpu"] / result["packets"] * 1e6 if result["packets"] else None)
    return result


async def run(args, mode: Mode) -> dict:
    import frames as F
    from sim.rig import NamespaceRig
    import corvane_sdk as cs

    warnings = WarningCounter()
    logging.getLogger("corvane_sdk").addHandler(warnings)
    line_pps = F.LINE_PACKETS_PER_S
    results = {
        "quick": mode.quick, "baud": F.BAUD, "line_bytes_per_s": F.LINE_BYTES_PER_S,
        "frame_bytes": F.FRAME_SIZE, "packets_per_frame": F.RECORDS_PER_FRAME,
        "line_packets_per_s": line_pps, "batch_size": BATCH, "steps": [], "cpu": [],
    }
    with NamespaceRig() as rig:
        port = rig.add_corvane("ttyACM0", device=False)
        feeder = Feeder(port.transport.fd)
        try:
            handle = await cs.open_corvane_serial()
            sink = Sink()
            try:
                await cs.subscribe_eeg_data(handle, BATCH, sink)
                # Warm-up: the first batches start the tasks and the pool.
                warm = await sdk_step(cs, handle, feeder, sink, warnings, 5 * line_pps, 4, mode.settle_seconds)
                if not warm["ok"]:
                    raise RuntimeError(f"warm-up lost data: {warm}")

                best = None
                for multiple in mode.ladder:
                    rate = multiple * line_pps
                    batches = batches_for(rate, mode.step_seconds, mode.step_max_packets)
                    step = await sdk_step(cs, handle, feeder, sink, warnings, rate, batches, mode.settle_seconds)
                    step["multiple"] = multiple
                    results["steps"].append(step)
                    print_step(step)
                    if not step["ok"]:
                        if warnings.first:
                            print(f"      first SDK warning: {warnings.first}")
                        break
                    best = step
                results["best"] = best

                for multiple in mode.cpu_multiples:
                    rate = multiple * line_pps
                    step = await sdk_step(cs, handle, feeder, sink, warnings, rate,
                                          batches_for(rate, mode.cpu_seconds, 10**9), mode.settle_seconds)
                    results["cpu"].append({"multiple": multiple, "rate": rate, "sdk": step})
                await cs.unsubscribe_eeg_data(handle)
            finally:
                await cs.close_device(handle)
            # The same stream at the same rates, read by the pure-Python reader.
            for entry in results["cpu"]:
                entry["python"] = await python_reader_step(port.path, feeder, entry["rate"],
                                                           entry["sdk"]["sent"] // BATCH)
                sdk, py = entry["sdk"]["cpu_per_mpkt"], entry["python"]["cpu_per_mpkt"]
                entry["ratio"] = py / sdk if sdk and py else None
        finally:
            feeder.close()
    return results


def print_step(s: dict) -> None:
    verdict = "ok" if s["ok"] else ("feeder behind" if s["zero_loss"] else "LOSS")
    cpu = f"{s['cpu_per_mpkt']:.2f}" if s["cpu_per_mpkt"] is not None else "-"
    print(f"  {s['multiple']:>5}x {s['rate']:>11,.0f} {s['feeder_rate']:>11,.0f} {s['sent']:>10,} "
          f"{s['delivered']:>10,} {s['lost']:>6} {s['holes']:>5} {s['warnings']:>5} {cpu:>9}  {verdict}",
          flush=True)


def summarise(r: dict) -> bool:
    line = r["line_packets_per_s"]
    print()
    print(f"line rate: {r['baud']} baud = {r['line_bytes_per_s']:,} B/s; EEG frame {r['frame_bytes']} B "
          f"per {r['packets_per_frame']} packets -> {line:,.1f} packets/s")
    best = r.get("best")
    top = best["rate"] / line if best else 0.0
    r["best_multiple"] = top
    rows = [("highest zero-loss rate",
             f"{best['rate']:,.0f} packets/s = {top:.0f}x line rate" if best else "none",
             f">= {GOAL_LINE_MULTIPLE:.0f}x")]
    for e in r["cpu"]:
        sdk, py = e["sdk"], e["python"]
        rows.append((f"CPU s per 1M packets @ {e['multiple']}x ({e['rate']:,.0f}/s)",
                     f"SDK {sdk['cpu_per_mpkt']:.2f} (zero loss: {sdk['zero_loss']}), "
                     f"pure Python {py['cpu_per_mpkt']:.2f} (kept up: {py['feeder_kept_up']}, "
                     f"CRC errors {py['crc_errors']}, gaps {py['seq_gaps']}) -> {e['ratio']:.1f}x less",
                     f">= {GOAL_CPU_RATIO:.0f}x" if e is r["cpu"][0] else ""))
    w = max(len(a) for a, _, _ in rows)
    for a, b, c in rows:
        print(f"{a:<{w}}  {b}" + (f"   (goal {c})" if c else ""))
    ratio = r["cpu"][0]["ratio"] if r["cpu"] else None
    r["cpu_ratio"] = ratio
    met = bool(best) and top >= GOAL_LINE_MULTIPLE and bool(ratio) and ratio >= GOAL_CPU_RATIO
    r["goals_met"] = met
    print(f"goals {'met' if met else 'NOT met'}")
    return met


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="short run for a smoke test (under 20 s)")
    ap.add_argument("--json", metavar="PATH", help="also write the results as JSON")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("bench_e2e needs root: the serial rig mounts a fake /dev and /sys in a private mount namespace",
              file=sys.stderr)
        return 2
    # Before anything starts a thread (importing the module starts its runtime).
    ns.ensure_namespace()
    mode = Mode(args.quick)
    t0 = time.monotonic()
    print(f"  {'step':>6} {'target/s':>11} {'fed/s':>11} {'sent':>10} {'delivered':>10} {'lost':>6} "
          f"{'holes':>5} {'warn':>5} {'cpu s/M':>9}  result", flush=True)
    results = asyncio.run(run(args, mode))
    met = summarise(results)
    results["seconds"] = time.monotonic() - t0
    print(f"({results['seconds']:.1f} s)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0 if met or args.quick else 1


if __name__ == "__main__":
    sys.exit(main())
