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
     and for a C reader that only polls and reads the port (the floor), with
     the ratios; the SDK's voluntary context switches per frame, thread by
     thread, and its reads per frame;
  4. the latency from the feeder's last byte of a batch to the callback
     being entered (1x), and the time get_firmware_version takes while EEG
     streams at 20x.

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
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests")
sys.path[:0] = [HERE, TESTS]

from sim import namespace as ns  # noqa: E402

FRAME_BYTES = 338
GOAL_LINE_MULTIPLE = 20.0
GOAL_CPU_RATIO = 5.0          # pure Python / SDK at 20x
GOAL_FLOOR_RATIO = 2.5        # SDK / floor at the device rates (0.37x, 1x)
GOAL_SWITCHES_PER_FRAME = 1.3  # at the device rates
GOAL_LATENCY_P99 = 0.001      # batch to callback at 1x; firmware version at 20x
BATCH = 250
FRAMES_PER_BATCH = BATCH // 10
# An 8-channel device at 1 kHz: 1,000 packets/s on a line that carries 2,726.6.
DEVICE_MULTIPLE = 0.37
LOW_RATES = (DEVICE_MULTIPLE, 1)


class CpuRun:
    """One rate of the CPU comparison."""

    def __init__(self, multiple: float, seconds: float, piece: int = 0):
        self.multiple, self.seconds, self.piece = multiple, seconds, piece

    @property
    def label(self) -> str:
        m = f"{self.multiple:g}x"
        return f"{m} {self.piece} B" if self.piece else m


class Mode:
    def __init__(self, quick: bool):
        self.quick = quick
        self.ladder = [5, 20] if quick else [5, 10, 20, 40, 80, 160, 320, 640]
        self.step_seconds = 0.75 if quick else 3.0
        self.step_max_packets = 250_000 if quick else 1_500_000
        # The CPU comparison: the device rates (long steps: a frame every few
        # ms), the same in 64-byte pieces as USB ACM may deliver them, the
        # goal rate and a faster one. The 1x step also gives the latency.
        if quick:
            self.cpu_runs = [CpuRun(1, 1.5), CpuRun(20, 1.0)]
        else:
            self.cpu_runs = [CpuRun(DEVICE_MULTIPLE, 6.0), CpuRun(1, 6.0), CpuRun(1, 6.0, piece=64),
                             CpuRun(20, 4.0), CpuRun(50, 4.0)]
        # A shared machine's other work only ever adds CPU time, and it comes
        # and goes by the second: every reader runs the comparison this many
        # times, the rounds interleaved, and the lowest figure of each counts.
        self.rounds = 1 if quick else 3
        self.firmware_seconds = 1.0 if quick else 4.0
        self.settle_seconds = 2.0


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


class ThreadCounters:
    """Voluntary context switches and read calls of each thread of this
    process (/proc/self/task), to be compared between two snapshots."""

    def __init__(self):
        self.by_tid = {}
        main = os.getpid()
        for tid in os.listdir("/proc/self/task"):
            base = f"/proc/self/task/{tid}"
            try:
                with open(f"{base}/comm") as f:
                    name = f.read().strip()
                with open(f"{base}/status") as f:
                    vol = next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches"))
                with open(f"{base}/io") as f:
                    reads = next(int(l.split()[1]) for l in f if l.startswith("syscr"))
                with open(f"{base}/schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(f"{base}/stat") as f:
                    faults = int(f.read().rsplit(")", 1)[1].split()[7])  # minflt
            except (OSError, StopIteration):
                continue  # gone meanwhile
            self.by_tid[tid] = ("main" if int(tid) == main else name, vol, reads, ns, faults)

    def since(self, before: "ThreadCounters", frames: int) -> dict:
        """Per thread name: switches per frame; and the totals."""
        names, cpu_us, faults, switches, reads = {}, {}, {}, 0, 0
        for tid, (name, vol, rd, ns, flt) in self.by_tid.items():
            _, vol0, rd0, ns0, flt0 = before.by_tid.get(tid, (name, 0, 0, 0, 0))
            names[name] = names.get(name, 0) + vol - vol0
            cpu_us[name] = cpu_us.get(name, 0) + (ns - ns0) / 1e3
            faults[name] = faults.get(name, 0) + flt - flt0
            switches += vol - vol0
            reads += rd - rd0
        batches = frames / FRAMES_PER_BATCH
        return {"switches_per_frame": switches / frames, "reads_per_frame": reads / frames,
                "switches_per_read": switches / reads if reads else None,
                "threads": {n: v / frames for n, v in sorted(names.items()) if v},
                "cpu_us_per_frame": {n: v / frames for n, v in sorted(cpu_us.items()) if v},
                "faults_per_batch": {n: v / batches for n, v in sorted(faults.items()) if v}}


def percentile(values: list, q: float):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(q / 100 * (len(v) - 1))))]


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

    def send(self, batches: int, rate: float, piece: int = 0, stamps: bool = False, on_start=None) -> dict:
        """Sends a step's frames; `on_start` is called (on this thread) once
        the feeder's clock starts, after it has encoded the frames."""
        frames = batches * FRAMES_PER_BATCH
        msg = {"cmd": "send", "first_seq": self.next_seq, "frames": frames, "rate": rate,
               "piece": piece, "stamps": stamps, "announce": on_start is not None}
        self.next_seq = (self.next_seq + frames * 10) & 0xFFFFFF
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        if on_start is not None:
            self._read_line()
            on_start()
        return self._read_line()

    def _read_line(self) -> dict:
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
        self.stamps = None  # callback entry times, while a step asks for them

    def __call__(self, batch) -> None:
        if self.stamps is not None:
            self.stamps.append(time.perf_counter())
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


async def poll_firmware(cs, handle, started: asyncio.Event, stop: asyncio.Event, times: list,
                        first: list) -> None:
    """get_firmware_version, timed, every few ms from the feeder's start
    until told to stop. The feeder answers nothing while it encodes a step's
    frames (0.1-0.2 s for a 4 s step at 20x): a call made then would time
    the feeder, not the SDK."""
    await started.wait()
    while not stop.is_set():
        t0 = time.perf_counter()
        if not first:
            first.append(t0)
        await cs.get_firmware_version(handle)
        times.append(time.perf_counter() - t0)
        await asyncio.sleep(0.005)


async def sdk_step(cs, handle, feeder: Feeder, sink: Sink, warnings: WarningCounter,
                   rate: float, batches: int, settle: float, *, piece: int = 0,
                   latency: bool = False, firmware: bool = False) -> dict:
    await cs.reset_eeg_loss_stats(handle)
    sent = batches * BATCH
    start_packets, start_holes, start_warnings = sink.packets, sink.holes, warnings.count
    delivered_all = sink.expect(start_packets + sent)
    sink.stamps = [] if latency else None
    stop, started, fw_times, fw_first = asyncio.Event(), asyncio.Event(), [], []
    prober, on_start = None, None
    if firmware:
        prober = asyncio.create_task(poll_firmware(cs, handle, started, stop, fw_times, fw_first))
        loop = asyncio.get_running_loop()
        on_start = lambda: loop.call_soon_threadsafe(started.set)  # noqa: E731
    threads0 = ThreadCounters()
    c0 = cpu_seconds()
    fed = await asyncio.to_thread(feeder.send, batches, rate, piece, latency, on_start)
    stop.set()
    if prober:
        await prober
    try:
        await asyncio.wait_for(delivered_all.wait(), settle)
    except asyncio.TimeoutError:
        pass  # lost somewhere: counted below
    cpu = cpu_seconds() - c0
    threads = ThreadCounters().since(threads0, sent // 10)
    stamps, sink.stamps = sink.stamps, None
    stats = await cs.get_eeg_loss_stats(handle)
    delivered = sink.packets - start_packets
    step = {
        "rate": rate, "sent": sent, "delivered": delivered,
        "received": stats["total_received"], "lost": stats["total_lost"],
        "holes": sink.holes - start_holes, "warnings": warnings.count - start_warnings,
        "feeder_kept_up": fed["kept_up"], "feeder_rate": sent / fed["elapsed"] if fed["elapsed"] else rate,
        "cpu": cpu, "cpu_per_mpkt": cpu / delivered * 1e6 if delivered else None,
        "threads": threads,
    }
    if latency:
        lat = [t - d for t, d in zip(stamps, fed["batch_done"])]
        step["latency"] = {"batches": len(lat), "p50": percentile(lat, 50), "p99": percentile(lat, 99),
                           "max": max(lat) if lat else None}
    if firmware:
        step["firmware"] = {"calls": len(fw_times), "p50": percentile(fw_times, 50),
                            "p99": percentile(fw_times, 99), "max": max(fw_times) if fw_times else None,
                            "first_after_start": fw_first[0] - fed["started"] if fw_first else None}
    step["zero_loss"] = (delivered == sent and step["received"] == sent and step["lost"] == 0
                         and step["holes"] == 0 and step["warnings"] == 0)
    step["ok"] = step["zero_loss"] and fed["kept_up"]
    return step


async def floor_reader_step(floor_exe: str, port_path: str, feeder: Feeder, rate: float, batches: int,
                            piece: int) -> dict:
    sent = batches * BATCH
    proc = await asyncio.create_subprocess_exec(
        floor_exe, port_path, str(batches * FRAMES_PER_BATCH * FRAME_BYTES), stdout=asyncio.subprocess.PIPE)
    ready = json.loads(await proc.stdout.readline())
    assert ready.get("ready")
    fed = await asyncio.to_thread(feeder.send, batches, rate, piece)
    result = json.loads(await proc.stdout.readline())
    await proc.wait()
    frames = result["bytes"] / FRAME_BYTES
    result.update(rate=rate, sent=sent, feeder_kept_up=fed["kept_up"],
                  cpu_per_mpkt=result["cpu"] / (frames * 10) * 1e6 if frames else None,
                  switches_per_frame=result["voluntary_switches"] / frames if frames else None,
                  reads_per_frame=result["reads"] / frames if frames else None)
    return result


def build_floor_reader(workdir: str):
    """Compiles floor.c; None when there is no C compiler."""
    exe = os.path.join(workdir, "floor")
    try:
        subprocess.run(["cc", "-O2", "-o", exe, os.path.join(HERE, "floor.c")], check=True,
                       capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"floor reader not built: {e}", file=sys.stderr)
        return None
    return exe


async def python_reader_step(port_path: str, feeder: Feeder, rate: float, batches: int, piece: int = 0) -> dict:
    sent = batches * BATCH
    proc = await asyncio.create_subprocess_exec(
        sys.executable, os.path.join(HERE, "pyreader.py"), "--port", port_path, "--packets", str(sent),
        stdout=asyncio.subprocess.PIPE, cwd=HERE)
    ready = json.loads(await proc.stdout.readline())
    assert ready.get("ready")
    fed = await asyncio.to_thread(feeder.send, batches, rate, piece)
    result = json.loads(await proc.stdout.readline())
    await proc.wait()
    result.update(rate=rate, sent=sent, feeder_kept_up=fed["kept_up"],
                  cpu_per_mpkt=result["cpu"] / result["packets"] * 1e6 if result["packets"] else None)
    return result


def lowest(rounds: list) -> dict:
    """The round with the least CPU per packet (a round that measured nothing counts last)."""
    return min(rounds, key=lambda r: r["cpu_per_mpkt"] if r["cpu_per_mpkt"] is not None else float("inf"))


async def sdk_round(cs, feeder: Feeder, warnings: WarningCounter, mode: Mode, results: dict, entries: list,
                    first: bool) -> None:
    """Opens the device, runs the SDK's steps and closes it again, so that the
    other readers can have the port in between. The first round also climbs
    the zero-loss ladder and measures both latencies."""
    line_pps = results["line_packets_per_s"]
    handle = await cs.open_corvane_serial()
    sink = Sink()
    try:
        await cs.subscribe_eeg_data(handle, BATCH, sink)
        # Warm-up: the first batches start the tasks and the pool.
        warm = await sdk_step(cs, handle, feeder, sink, warnings, 5 * line_pps, 4, mode.settle_seconds)
        if not warm["ok"]:
            raise RuntimeError(f"warm-up lost data: {warm}")
        if first:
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
        for run_, entry in zip(mode.cpu_runs, entries):
            latency = first and run_.multiple == 1 and not run_.piece
            step = await sdk_step(cs, handle, feeder, sink, warnings, entry["rate"],
                                  batches_for(entry["rate"], run_.seconds, 10**9), mode.settle_seconds,
                                  piece=run_.piece, latency=latency)
            entry["rounds"]["sdk"].append(step)
            if latency:
                results["batch_latency"] = step["latency"]
        if first:
            rate = 20 * line_pps
            fw = await sdk_step(cs, handle, feeder, sink, warnings, rate,
                                batches_for(rate, mode.firmware_seconds, 10**9), mode.settle_seconds,
                                firmware=True)
            results["firmware"] = dict(fw["firmware"], zero_loss=fw["zero_loss"])
        await cs.unsubscribe_eeg_data(handle)
    finally:
        await cs.close_device(handle)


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
    entries = [{"multiple": run_.multiple, "piece": run_.piece, "label": run_.label,
                "rate": run_.multiple * line_pps, "rounds": {"sdk": [], "python": [], "floor": []}}
               for run_ in mode.cpu_runs]
    with NamespaceRig() as rig:
        port = rig.add_corvane("ttyACM0", device=False)
        feeder = Feeder(port.transport.fd)
        try:
            with tempfile.TemporaryDirectory() as tmp:
                floor_exe = build_floor_reader(tmp)
                for round_ in range(mode.rounds):
                    await sdk_round(cs, feeder, warnings, mode, results, entries, first=round_ == 0)
                    # The same stream at the same rates, read by the
                    # pure-Python reader and by the floor reader.
                    for run_, entry in zip(mode.cpu_runs, entries):
                        batches = entry["rounds"]["sdk"][-1]["sent"] // BATCH
                        entry["rounds"]["python"].append(
                            await python_reader_step(port.path, feeder, entry["rate"], batches, run_.piece))
                        if floor_exe:
                            entry["rounds"]["floor"].append(
                                await floor_reader_step(floor_exe, port.path, feeder, entry["rate"], batches,
                                                        run_.piece))
        finally:
            feeder.close()
    for entry in entries:
        rounds = entry.pop("rounds")
        entry["rounds"] = mode.rounds
        entry["sdk"] = lowest(rounds["sdk"])
        entry["sdk"]["zero_loss"] = all(r["zero_loss"] for r in rounds["sdk"])
        entry["python"] = lowest(rounds["python"])
        entry["python_lost"] = any(r["crc_errors"] or r["seq_gaps"] or r["packets"] != r["sent"]
                                   for r in rounds["python"])
        sdk, py = entry["sdk"]["cpu_per_mpkt"], entry["python"]["cpu_per_mpkt"]
        entry["ratio"] = py / sdk if sdk and py else None
        if rounds["floor"]:
            entry["floor"] = lowest(rounds["floor"])
            fl = entry["floor"]["cpu_per_mpkt"]
            entry["floor_ratio"] = sdk / fl if sdk and fl else None
        results["cpu"].append(entry)
    return results


STEP_LINES: list[str] = []


def print_line(text: str) -> None:
    STEP_LINES.append(text)
    print(text, flush=True)


def print_step(s: dict) -> None:
    verdict = "ok" if s["ok"] else ("feeder behind" if s["zero_loss"] else "LOSS")
    cpu = f"{s['cpu_per_mpkt']:.2f}" if s["cpu_per_mpkt"] is not None else "-"
    print_line(f"  {s['multiple']:>5}x {s['rate']:>11,.0f} {s['feeder_rate']:>11,.0f} {s['sent']:>10,} "
          f"{s['delivered']:>10,} {s['lost']:>6} {s['holes']:>5} {s['warnings']:>5} {cpu:>9}  {verdict}")


def fmt_num(v, style: str = ".2f") -> str:
    return "-" if v is None else format(v, style)


def ms(v) -> str:
    return "-" if v is None else f"{v * 1e3:.2f}"


def summarise(r: dict) -> tuple[bool, list[str]]:
    """Prints the summary and the goals; returns whether all are met and the lines."""
    out = []
    line = r["line_packets_per_s"]
    out.append(f"line rate: {r['baud']} baud = {r['line_bytes_per_s']:,} B/s; EEG frame {r['frame_bytes']} B "
               f"per {r['packets_per_frame']} packets -> {line:,.1f} packets/s")
    best = r.get("best")
    top = best["rate"] / line if best else 0.0
    r["best_multiple"] = top
    out.append(f"highest zero-loss rate: "
               + (f"{best['rate']:,.0f} packets/s = {top:.0f}x line rate" if best else "none")
               + f"   (goal >= {GOAL_LINE_MULTIPLE:.0f}x)")
    out.append("")
    rounds = r["cpu"][0]["rounds"] if r["cpu"] else 1
    out.append("CPU s per 1M packets" + (f" (each reader's lowest of {rounds} interleaved rounds)" if rounds > 1 else "")
               + "; SDK voluntary context switches and reads per frame:")
    out.append(f"  {'rate':>9} {'packets/s':>10} {'SDK':>6} {'floor':>6} {'Python':>6} {'SDK/floor':>9} "
               f"{'Py/SDK':>6} {'sw/frame':>8} {'reads/fr':>8} {'sw/read':>7}  switches per frame by thread")
    goals = []
    for e in r["cpu"]:
        sdk, py, fl = e["sdk"], e["python"], e.get("floor")
        th = sdk["threads"]
        by_thread = ", ".join(f"{n} {v:.2f}" for n, v in th["threads"].items() if v >= 0.005)
        cpu_by_thread = ", ".join(f"{n} {v:.1f}" for n, v in th["cpu_us_per_frame"].items() if v >= 0.05)
        out.append(f"  {e['label']:>9} {e['rate']:>10,.0f} {fmt_num(sdk['cpu_per_mpkt']):>6} "
                   f"{fmt_num(fl and fl['cpu_per_mpkt']):>6} {fmt_num(py['cpu_per_mpkt']):>6} "
                   f"{fmt_num(e.get('floor_ratio'), '.1f'):>8}x {fmt_num(e['ratio'], '.1f'):>5}x "
                   f"{th['switches_per_frame']:>8.2f} {th['reads_per_frame']:>8.2f} "
                   f"{fmt_num(th['switches_per_read']):>7}  {by_thread}")
        bad = [] if sdk["zero_loss"] else ["SDK lost data"]
        if e["python_lost"]:
            bad.append("pure-Python reader lost data")
        if bad:
            out.append(f"            ({'; '.join(bad)})")
        goals.append(not bad)
        if e["multiple"] in LOW_RATES and not e["piece"]:
            goals.append(th["switches_per_frame"] <= GOAL_SWITCHES_PER_FRAME)
            if e.get("floor_ratio") is not None:
                goals.append(e["floor_ratio"] <= GOAL_FLOOR_RATIO)
        if e["multiple"] == 20 and not e["piece"]:
            r["cpu_ratio"] = e["ratio"]
            goals.append(bool(e["ratio"]) and e["ratio"] >= GOAL_CPU_RATIO)
        out.append(f"  {'':>9} {'':>10} SDK CPU per frame by thread, us: {cpu_by_thread}")
        if fl:
            out.append(f"  {'':>9} {'':>10} floor reader: {fl['switches_per_frame']:.2f} switches and "
                       f"{fl['reads_per_frame']:.2f} reads per frame, "
                       f"{fl['cpu'] / (fl['bytes'] / FRAME_BYTES) * 1e6:.1f} us CPU per frame")
    out.append(f"  goals: at {', '.join(f'{m:g}x' for m in LOW_RATES)} at most {GOAL_SWITCHES_PER_FRAME} switches "
               f"per frame and SDK/floor <= {GOAL_FLOOR_RATIO}x; at 20x Py/SDK >= {GOAL_CPU_RATIO:.0f}x")
    lat, fw = r.get("batch_latency"), r.get("firmware")
    out.append("")
    if lat:
        out.append(f"batch latency @ 1x, last byte written -> callback entered ({lat['batches']} batches): "
                   f"p50 {ms(lat['p50'])} ms, p99 {ms(lat['p99'])} ms, max {ms(lat['max'])} ms   "
                   f"(goal p99 <= {GOAL_LATENCY_P99 * 1e3:.0f} ms)")
        goals.append(lat["p99"] is not None and lat["p99"] <= GOAL_LATENCY_P99)
    if fw:
        out.append(f"get_firmware_version while EEG streams @ 20x ({fw['calls']} calls): "
                   f"p50 {ms(fw['p50'])} ms, p99 {ms(fw['p99'])} ms, max {ms(fw['max'])} ms   "
                   f"(goal p99 <= {GOAL_LATENCY_P99 * 1e3:.0f} ms)")
        goals.append(fw["p99"] is not None and fw["p99"] <= GOAL_LATENCY_P99 and fw["zero_loss"])
    met = bool(best) and top >= GOAL_LINE_MULTIPLE and all(goals)
    r["goals_met"] = met
    out.append(f"goals {'met' if met else 'NOT met'}")
    print()
    for l in out:
        print(l)
    return met, out


README_BEGIN = "<!-- results: regenerated by a full run -->"
README_END = "<!-- end of results -->"


def update_readme(step_lines: list[str], summary: list[str]) -> None:
    path = os.path.join(HERE, "README.md")
    with open(path) as f:
        text = f.read()
    if README_BEGIN not in text or README_END not in text:
        return
    head, rest = text.split(README_BEGIN, 1)
    _, tail = rest.split(README_END, 1)
    block = "\n".join(["```", *step_lines, "", *summary, "```"])
    with open(path, "w") as f:
        f.write(f"{head}{README_BEGIN}\n{block}\n{README_END}{tail}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="short run for a smoke test (under 20 s)")
    ap.add_argument("--json", metavar="PATH", help="also write the results as JSON")
    ap.add_argument("--no-readme", action="store_true", help="a full run leaves README.md's results as they are")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("bench_e2e needs root: the serial rig mounts a fake /dev and /sys in a private mount namespace",
              file=sys.stderr)
        return 2
    # Before anything starts a thread (importing the module starts its runtime).
    ns.ensure_namespace()
    mode = Mode(args.quick)
    t0 = time.monotonic()
    print_line(f"  {'step':>6} {'target/s':>11} {'fed/s':>11} {'sent':>10} {'delivered':>10} {'lost':>6} "
               f"{'holes':>5} {'warn':>5} {'cpu s/M':>9}  result")
    results = asyncio.run(run(args, mode))
    met, summary = summarise(results)
    if not args.quick and not args.no_readme:
        update_readme(STEP_LINES, summary)
    results["seconds"] = time.monotonic() - t0
    print(f"({results['seconds']:.1f} s)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0 if met or args.quick else 1


if __name__ == "__main__":
    sys.exit(main())
