"""The serial road under hostile but realistic use: opens whose caller gives
up, interpreter exit and fork with work in flight, a port opened twice,
false frame headers, close racing subscribe, long id lists, and a run of
random operations that must leave nothing behind."""

import asyncio
import contextlib
import gc
import json
import logging
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from pathlib import Path

import pytest

import corvane_sdk as cs
from serial_helpers import port_fds, run_in_fresh_namespace, settle, thread_count
from sim import protocol as P
from sim.device import eeg_records
from sim.namespace import ENV_MARK, ENV_PARENT, mount_ns_id, namespace_command
from sim.plugin import namespace_skip_reason
from stream_helpers import opened, wait_until

TESTS_DIR = Path(__file__).resolve().parents[1]
EEG = 0x1F
DEVICE_API = "corvane_sdk.python.device_api_py"

# The logging bridge learns each target's levels at its first record.
if logging.getLogger(DEVICE_API).getEffectiveLevel() > logging.DEBUG:
    logging.getLogger(DEVICE_API).setLevel(logging.DEBUG)


async def released(refs, timeout=10.0):
    """The callables of `refs` still alive once all have gone or the time is
    up: the SDK lets go of them on its own threads."""
    def alive():
        gc.collect()
        return [r for r in refs if r() is not None]

    return await settle(alive, lambda v: not v, timeout)


def fresh_process_or_skip():
    reason = namespace_skip_reason()
    if reason:
        pytest.skip(reason)


def already_open(path, handle):
    return f"Failed to open Corvane device: Serial port {path} is already open in this process (handle {handle})"


async def firmware_ok(h, times=1):
    for _ in range(times):
        assert (await cs.get_firmware_version(h))["device_type"]


async def invalid_handle(h):
    with pytest.raises(ValueError, match="^Invalid device handle$"):
        await cs.get_firmware_version(h)


# ---- opens whose outcome never reaches the caller --------------------------------------

@pytest.mark.timeout(90)
async def test_timed_out_opens_leave_no_device_and_a_retry_works(sim_port):
    path = sim_port.path
    async with opened() as first:
        pass
    timed_out = 0
    # At least 60 rounds, and on until more than 10 opens timed out (how many
    # of 1-6 ms do depends on the machine's speed).
    for i in range(400):
        if i >= 60 and timed_out > 10:
            break
        try:
            h = await asyncio.wait_for(cs.open_corvane_serial(), (1 + i % 6) / 1000)
        except asyncio.TimeoutError:
            timed_out += 1
            # At once, without waiting for the abandoned open to close: the
            # retry waits for the port instead of finding it held.
            h = await cs.open_corvane_serial()
        await firmware_ok(h)
        await cs.close_device(h)
    assert timed_out > 10
    assert await settle(lambda: port_fds(path), lambda v: not v, timeout=3) == []
    async with opened() as last:
        await firmware_ok(last, 20)
        # Handles drawn by opens nobody received are registered nowhere.
        received = set()
        for h in range(first, last):
            try:
                await cs.get_firmware_version(h)
                received.add(h)
            except ValueError:
                pass
        assert not received


@pytest.mark.timeout(60)
async def test_reopen_at_once_after_a_cancelled_open_is_not_refused(sim_port):
    # The cancelled open's handle never reached anyone: its claim on the port
    # goes shortly, and the retry waits for it instead of being refused, also
    # when the caller keeps the loop busy for a moment after starting it (the
    # cancellation is only heard of on a later turn of the loop).
    refused = []
    delivered = 0
    t0 = time.monotonic()
    for i in range(300):
        f = cs.open_corvane_serial()
        await asyncio.sleep((i % 4) / 1000)
        if not f.cancel():
            delivered += 1           # it had completed: the handle is ours
            await cs.close_device(f.result())
        retry = cs.open_corvane_serial()
        if i % 2:
            time.sleep(0.003)
        try:
            h = await retry
        except OSError as e:
            refused.append(str(e))
            continue
        await cs.close_device(h)
    assert refused == []
    assert delivered < 300
    assert time.monotonic() - t0 < 30
    # A claim behind a handle that reached its caller still refuses, also
    # for an open that was waiting while the other one was in flight.
    both = await asyncio.gather(cs.open_corvane_serial(), cs.open_corvane_serial(), return_exceptions=True)
    [h] = [r for r in both if isinstance(r, int)]
    try:
        [e] = [r for r in both if isinstance(r, OSError)]
        assert str(e) == already_open(sim_port.path, h)
        t1 = time.monotonic()
        with pytest.raises(OSError, match="^" + re.escape(already_open(sim_port.path, h)) + "$"):
            await cs.open_corvane_serial()
        assert time.monotonic() - t1 < 0.5
    finally:
        await cs.close_device(h)


def abandoned_closes(caplog):
    return sum(r.name == DEVICE_API and r.getMessage().startswith("Closing the device of an open nobody received")
               for r in caplog.records)


@pytest.mark.timeout(30)
@pytest.mark.parametrize("when", ["before_the_open_ends", "completion_queued_unrun"])
def test_open_on_a_closed_loop_closes_what_it_built(sim_port, caplog, when):
    path = sim_port.path

    async def start():
        return cs.open_corvane_serial()

    loop = asyncio.new_event_loop()
    fut = loop.run_until_complete(start())
    if when == "completion_queued_unrun":
        # The open finishes and posts its completion; the loop never runs it.
        deadline = time.monotonic() + 10
        while not loop._ready and time.monotonic() < deadline:
            time.sleep(0.01)
        assert loop._ready, "the open's completion was posted"
    loop.close()
    assert not fut.done()
    # The open, still running after the close or its completion dropped with
    # the loop, closes what it built.
    deadline = time.monotonic() + 10
    while not abandoned_closes(caplog) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert abandoned_closes(caplog) == 1
    while port_fds(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert port_fds(path) == []

    async def check():
        async with opened() as h:
            await firmware_ok(h, 5)
            await invalid_handle(h - 1)

    asyncio.run(check())


# ---- one reader per port ---------------------------------------------------------------

@pytest.mark.timeout(30)
async def test_a_port_open_here_is_not_opened_twice(sim_rig):
    a = sim_rig.add_corvane("ttyACM0")
    h1 = await cs.open_corvane_serial()
    with pytest.raises(OSError, match="^" + re.escape(already_open(a.path, h1)) + "$"):
        await cs.open_corvane_serial()
    # The older handle keeps every byte: its requests and its stream work.
    a.device.stream(EEG, eeg_records(), rate=100, records_per_frame=10, frames=50)
    await firmware_ok(h1, 10)

    # With a second device attached, the next open takes it.
    b = sim_rig.add_corvane("ttyACM1")
    h2 = await cs.open_corvane_serial()
    assert len(port_fds(a.path)) == 2 and len(port_fds(b.path)) == 2
    await firmware_ok(h1)
    await firmware_ok(h2)
    assert b.device.commands_of(0xA6) and len(a.device.commands_of(0xA6)) == 11
    await wait_until(lambda: not a.device.streams[-1].running, 5)
    await firmware_ok(h1)  # its reply comes after every record the device sent
    stats = await cs.get_eeg_loss_stats(h1)
    assert stats["total_received"] == 500 and stats["total_lost"] == 0

    # Two opens at once with one free port: one device, one refusal.
    await cs.close_device(h2)
    got = await asyncio.gather(cs.open_corvane_serial(), cs.open_corvane_serial(), return_exceptions=True)
    handles = [g for g in got if isinstance(g, int)]
    errors = [g for g in got if isinstance(g, OSError)]
    assert len(handles) == 1 and len(errors) == 1
    assert str(errors[0]).startswith("Failed to open Corvane device: Serial port /dev/ttyACM")
    await cs.close_device(handles[0])

    # An unplug ends the reader, so the port comes back free though the
    # handle stays registered until it is closed.
    a.unplug()
    await wait_until(lambda: not port_fds(a.path), 3)
    sim_rig.add_corvane("ttyACM0")
    h3 = await cs.open_corvane_serial()
    await firmware_ok(h3)
    await cs.close_device(h3)
    await cs.close_device(h1)


# ---- false frame headers ---------------------------------------------------------------

@pytest.mark.timeout(30)
@pytest.mark.parametrize("false_header", [
    b"\xAA\x56\xFF\xFF",          # the largest claim
    b"\x56\xAA\xF0\xFF",          # byte-swapped
    b"\xAA\x55\x10\x27",          # version 1, 10,000 bytes
], ids=["v2-max", "v2-swapped", "v1"])
async def test_false_header_on_a_quiet_line(sim_device, false_header):
    async with opened() as h:
        sim_device.send_raw(b"\x01\x02" + false_header + b"\x03")
        t0 = time.monotonic()
        # The reply comes behind the false header and still arrives.
        await firmware_ok(h)
        assert time.monotonic() - t0 < 1.9
        t0 = time.monotonic()
        await firmware_ok(h, 3)
        assert time.monotonic() - t0 < 0.5


@pytest.mark.timeout(40)
async def test_corrupted_frame_holding_a_false_header_mid_stream(sim_device):
    def corrupt(index, data):
        if index != 20:
            return data
        # A frame whose payload reads as a header claiming 0xFFF0 bytes, its CRC broken.
        return data[:40] + b"\xAA\x56\xF0\xFF" + data[44:-1] + bytes([data[-1] ^ 0xFF])

    got = []
    async with opened() as h:
        await cs.subscribe_eeg_data(h, 250, lambda batch: got.extend(p.seq_num for p in batch))
        stream = sim_device.stream(EEG, eeg_records(), rate=25, records_per_frame=10, frames=100, mutate=corrupt)
        await wait_until(lambda: stream.frames_sent > 22, 3)
        # Inside the false header's window: the frames after it are held.
        for _ in range(100):
            received = (await cs.get_eeg_loss_stats(h))["total_received"]
            if received >= 200:
                break
            await asyncio.sleep(0.01)
        assert received == 200
        t0 = time.monotonic()
        await firmware_ok(h, 3)
        assert time.monotonic() - t0 < 2.0
        await wait_until(lambda: not stream.running, 10)
        await wait_until(lambda: len(got) >= 750, 5)
        stats = await cs.get_eeg_loss_stats(h)
        # Only the corrupted frame's ten records are lost; the frames held
        # behind the false header are all delivered, in order.
        assert stats["total_lost"] == 10
        assert got[:750] == [s for s in range(1000) if not 200 <= s < 210][:750]


def ten_false_headers(data):
    """An EEG frame of ten records, each holding a header that claims 0xFFF0
    bytes, its CRC broken."""
    b = bytearray(data)
    for k in range(10):
        at = 7 + 33 * k + 10
        b[at:at + 4] = b"\xAA\x56\xF0\xFF"
    b[-1] ^= 0xFF
    return bytes(b)


async def eeg_through_false_headers(h, dev, caplog, logger):
    """Streams 250 records/s with the 20th frame holding ten false headers,
    calling get_firmware_version all the while. Returns the failed calls and
    the EEG gap (how much later than the others a batch came, at most)."""
    batches = []
    await cs.subscribe_eeg_data(h, 250, lambda b: batches.append((time.monotonic(), b[-1].seq_num)))
    caplog.clear()
    stream = dev.stream(EEG, eeg_records(), rate=25, records_per_frame=10, frames=150,
                        mutate=lambda i, d: ten_false_headers(d) if i == 20 else d)
    failed = []
    while stream.running:
        try:
            await cs.get_firmware_version(h)
        except RuntimeError as e:
            failed.append(str(e))
        await asyncio.sleep(0.05)
    await wait_until(lambda: len(batches) >= 5, 5)
    # A frame k is due k/25 s after the start; a batch counts from its last frame.
    late = [t - (stream.started_at + (seq // 10) / 25) for t, seq in batches]
    gave_up = [r.getMessage() for r in caplog.records
               if r.name == logger and r.getMessage().startswith("⚠️ Incomplete frame given up after its deadline")]
    return failed, max(late) - min(late), gave_up


@pytest.mark.timeout(60)
async def test_ten_false_headers_in_one_corrupted_frame_cost_one_deadline(sim_device, caplog):
    # Each candidate's deadline counts from its own header's arrival: all ten
    # came with one frame, so they go together once the first one's 1.32 s
    # have passed.
    async with opened() as h:
        failed, gap, gave_up = await eeg_through_false_headers(h, sim_device, caplog, "corvane_sdk.serial")
        stats = await cs.get_eeg_loss_stats(h)
    assert failed == []
    assert gap < 1.5
    assert len(gave_up) == 10
    assert stats["total_lost"] == 10


@pytest.mark.timeout(30)
async def test_genuine_long_frame_arriving_slowly_is_kept(sim_device):
    got = []
    async with opened() as h:
        await cs.subscribe_eeg_data(h, 250, lambda batch: got.append([p.seq_num for p in batch]))
        records = b"".join(r for r, _ in zip(eeg_records(), range(250)))
        frame = P.encode_frame(EEG, records)
        # 8 KiB in ten pieces over 0.27 s: within its 0.38 s budget.
        sim_device.send_split(frame, 10, pause=0.03)
        await wait_until(lambda: got, 3)
        assert got == [list(range(250))]


# ---- close racing subscribe ------------------------------------------------------------

@pytest.mark.timeout(90)
@pytest.mark.parametrize("stream", ["eeg_data", "imu_data"])
async def test_close_racing_subscribe_leaves_no_callable(sim_port, stream):
    subscribe = getattr(cs, f"subscribe_{stream}")
    rng = random.Random(7)
    refs = []
    for round_ in range(60):
        h = await cs.open_corvane_serial()

        def first(batch):
            pass

        def second(batch):
            pass

        refs += [weakref.ref(first), weakref.ref(second)]
        await subscribe(h, 250, first)
        delay = rng.random() * 0.004
        calls = [subscribe(h, 250, second), cs.close_device(h)]
        if round_ % 2:
            calls.reverse()
        await asyncio.sleep(delay)
        outcomes = await asyncio.gather(*calls, return_exceptions=True)
        assert all(o is None or isinstance(o, ValueError) for o in outcomes), outcomes
        del first, second
    assert await released(refs) == []


# ---- long id lists ---------------------------------------------------------------------

@pytest.mark.timeout(30)
async def test_long_id_lists_filter_in_linear_time(sim_rig):
    port = sim_rig.add_corvane("ttyACM0")
    for vids, pids in [(range(0x10000), range(0x10000)), (list(range(0x10000)) * 2, list(range(0x10000)) * 2)]:
        t0 = time.monotonic()
        assert cs.list_serial_ports(vids, pids) == [port.path]
        assert time.monotonic() - t0 < 1.0


# ---- interpreter exit with a callback in flight ----------------------------------------

EXIT_CHILD = textwrap.dedent("""
    import asyncio, atexit, queue, signal, sys, threading, time
    # Ctrl-C raises KeyboardInterrupt, as in a program started from a shell;
    # a test run started in the background would have the child ignore it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, {tests!r})
    from sim.rig import NamespaceRig
    from sim.device import eeg_records

    def late_call():
        # Registered before the import, so it runs after the SDK's exit hook.
        async def call():
            try:
                await cs.get_firmware_version(0)
                print("late: completed", flush=True)
            except RuntimeError as e:
                print("late:", e, flush=True)
        asyncio.run(call())

    atexit.register(late_call)
    import corvane_sdk as cs

    MODE = {mode!r}
    if {ctrl_c_in_write!r}:
        class CtrlCInWrite:  # gets a Ctrl-C while the exit hook writes its waiting line
            def __init__(self, inner):
                self.inner = inner
            def write(self, text):
                n = self.inner.write(text)
                if text.startswith("corvane_sdk: waiting"):
                    signal.raise_signal(signal.SIGINT)
                return n
            def flush(self):
                self.inner.flush()
        sys.stderr = CtrlCInWrite(sys.stderr)
    rig = NamespaceRig().start()
    port = rig.add_corvane("ttyACM0")
    in_flight = threading.Event()  # a call that will not return before the exit hook gives up
    wake = threading.Event()
    q = queue.Queue(maxsize=1)

    def on_batch(batch):
        if MODE == "wakes_during_finalisation":
            in_flight.set()
            wake.wait()        # until finalisation, after the exit hook gave up
        elif q.full():
            in_flight.set()
            q.put(len(batch))  # blocks for good
        else:
            q.put(len(batch))

    class SlowTeardown:
        def __init__(self, wake):
            self.wake = wake
        def __del__(self):
            self.wake.set()
            time.sleep(1.5)    # finalisation goes on while the callback wakes

    if MODE == "wakes_during_finalisation":
        keeper = SlowTeardown(wake)

    async def main():
        h = await cs.open_corvane_serial()
        await cs.subscribe_eeg_data(h, 250, on_batch)
        port.device.stream(0x1F, eeg_records(), rate=250, records_per_frame=10)
        while not in_flight.is_set():
            await asyncio.sleep(0.02)
        print("main done", flush=True)

    asyncio.run(main())
    sys.exit(3)
""")


def start_fresh(code):
    env = dict(os.environ)
    env.pop("PYTHONUNBUFFERED", None)  # the child's stderr buffered, as a user's is
    env.pop(ENV_MARK, None)
    env[ENV_PARENT] = str(mount_ns_id())
    return subprocess.Popen(namespace_command([sys.executable, "-c", code]), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


# Ctrl-C: none, sent once the hook says it waits, or come while the hook
# writes that line (the stream's flush runs the signal handlers then).
@pytest.mark.timeout(60)
@pytest.mark.parametrize("mode,interrupt", [
    ("blocked_for_good", None),
    ("blocked_for_good", "after_the_line"),
    ("blocked_for_good", "while_writing_the_line"),
    ("wakes_during_finalisation", None),
])
def test_exit_with_a_blocked_callback(mode, interrupt):
    fresh_process_or_skip()
    proc = start_fresh(EXIT_CHILD.format(tests=str(TESTS_DIR), mode=mode,
                                         ctrl_c_in_write=interrupt == "while_writing_the_line"))
    waiting = "corvane_sdk: waiting up to 3 s at exit for 1 stream callback (Ctrl-C stops waiting)\n"
    err_lines, hook_waits = [], threading.Event()

    def read_stderr():
        for line in proc.stderr:
            err_lines.append(line)
            if line == waiting:
                hook_waits.set()

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    try:
        line = proc.stdout.readline()
        assert line == "main done\n", "".join(err_lines) if proc.poll() is not None else line
        t0 = time.monotonic()
        if interrupt == "after_the_line":
            # Ctrl-C while the exit hook waits, not before it does.
            assert hook_waits.wait(20), "".join(err_lines)
            proc.send_signal(signal.SIGINT)
        out = proc.stdout.read()
        proc.wait(20)
        elapsed = time.monotonic() - t0
        reader.join(20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    err = "".join(err_lines)
    assert proc.returncode == 3, err
    assert err_lines.count(waiting) == 1, err
    if interrupt:
        assert "stopped waiting at exit: 1 stream callback still running" in err
        assert "exiting without them" not in err
    else:
        assert "exiting without them: 1 stream callback still running" in err
    assert elapsed < 8
    assert "Fatal Python error" not in err
    assert out == "late: corvane_sdk: the interpreter is exiting; no device call can start any more\n"


# ---- fork ------------------------------------------------------------------------------

FORK_CHILD = textwrap.dedent("""
    import asyncio, json, multiprocessing, os, sys, threading, time
    sys.path.insert(0, {tests!r})
    from sim.rig import NamespaceRig
    from sim.device import eeg_records
    import corvane_sdk as cs

    def rate():
        return cs.get_eeg_sample_rate_value(cs.EegSampleRate.Hz500)

    def child_report():
        out = {{}}
        async def call():
            try:
                await cs.get_firmware_version(0)
                out["call"] = "completed"
            except RuntimeError as e:
                out["call"] = str(e)
        asyncio.run(call())
        out["sync"] = [cs.list_serial_ports(), repr(cs.EegGain.Gain24), rate()]
        return out

    rig = NamespaceRig().start()
    port = rig.add_corvane("ttyACM0")
    MODE = {mode!r}
    result = {{}}
    if MODE == "imported_only":
        pid = os.fork()
        if pid == 0:
            async def use():
                h = await cs.open_corvane_serial()
                fw = await cs.get_firmware_version(h)
                await cs.close_device(h)
                return fw["sw_version"]
            print(json.dumps({{"child": asyncio.run(use())}}), flush=True)
            sys.exit(0)
    else:
        entered, release = threading.Event(), threading.Event()
        def on_batch(batch):
            entered.set()
            release.wait(10)
        async def setup():
            h = await cs.open_corvane_serial()
            await cs.subscribe_eeg_data(h, 250, on_batch)
            port.device.stream(0x1F, eeg_records(), rate=250, records_per_frame=10)
            while not entered.is_set():
                await asyncio.sleep(0.02)
            return h
        h = asyncio.run(setup())
        pid = os.fork()   # a callback in flight
        if pid == 0:
            t0 = time.monotonic()
            report = child_report()
            report["took"] = time.monotonic() - t0
            print(json.dumps(report), flush=True)
            sys.exit(0)   # a normal exit: must not wait for the parent's callback
        release.set()
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        status = -1
    result["child_status"] = status
    if MODE != "imported_only":
        async def after():
            fw = await cs.get_firmware_version(h)
            await cs.close_device(h)
            return fw["sw_version"]
        result["parent"] = asyncio.run(after())
        with multiprocessing.get_context("fork").Pool(1) as pool:
            result["pool"] = pool.apply(rate)
    print(json.dumps(result), flush=True)
""")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("mode", ["callback_in_flight", "imported_only"])
def test_fork(mode):
    fresh_process_or_skip()
    r = run_in_fresh_namespace(FORK_CHILD.format(tests=str(TESTS_DIR), mode=mode), timeout=40)
    assert r.returncode == 0, r.stderr
    lines = [json.loads(x) for x in r.stdout.strip().splitlines()]
    child, parent = lines[0], lines[-1]
    assert parent["child_status"] == 0
    if mode == "imported_only":
        assert child == {"child": "v1.2.1.0"}
        return
    assert child["call"] == ("corvane_sdk cannot be used in a process forked after it started its threads; "
                             "use the 'spawn' or 'forkserver' start method")
    assert child["sync"] == [["/dev/ttyACM0"], "EegGain.Gain24", 500]
    assert child["took"] < 2
    assert parent["parent"] == "v1.2.1.0" and parent["pool"] == 500
    assert "Fatal Python error" not in r.stderr


# ---- random operations -----------------------------------------------------------------

STREAMS = ["eeg_data", "imu_data", "mag_data", "adc_data", "ces_stream", "adc_battery_status"]


@pytest.mark.timeout(240)
def test_random_operations_leave_nothing_behind(sim_rig):
    ports = [sim_rig.add_corvane("ttyACM0"), sim_rig.add_corvane("ttyACM1")]
    rng = random.Random(20261216)
    held = []           # handles this program received and has not closed
    refs = []           # every callable ever subscribed
    drawn = []
    counts = {"ok": 0, "raised": 0}
    base_threads = thread_count()

    def new_callable():
        def cb(batch):
            pass
        refs.append(weakref.ref(cb))
        return cb

    async def one_op(op):
        if op == "open":
            h = await cs.open_corvane_serial()
            held.append(h)
            drawn.append(h)
        elif op == "cancelled_open":
            fut = cs.open_corvane_serial()
            await asyncio.sleep(rng.random() * 0.006)
            fut.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                h = await fut
                held.append(h)
        elif op == "close" and held:
            await cs.close_device(held.pop(rng.randrange(len(held))))
        elif op == "subscribe" and held:
            name = rng.choice(STREAMS)
            await getattr(cs, f"subscribe_{name}")(rng.choice(held), 250, new_callable())
        elif op == "unsubscribe" and held:
            await getattr(cs, f"unsubscribe_{rng.choice(STREAMS)}")(rng.choice(held))
        elif op == "firmware" and held:
            await cs.get_firmware_version(rng.choice(held))
        elif op == "stale_handle":
            await cs.get_firmware_version(rng.randrange(0, max(drawn, default=0) + 2))

    async def run(op):
        try:
            await asyncio.wait_for(one_op(op), 5)
            counts["ok"] += 1
        except asyncio.TimeoutError:
            raise AssertionError(f"{op} hung")
        except (OSError, ValueError, RuntimeError, asyncio.CancelledError):
            counts["raised"] += 1

    ops = ["open", "cancelled_open", "close", "subscribe", "unsubscribe", "firmware", "stale_handle"]
    weights = [3, 3, 3, 5, 3, 5, 1]

    async def batch(n, abandon_loop):
        tasks = []
        for _ in range(n):
            op = rng.choices(ops, weights)[0]
            if rng.random() < 0.3:
                tasks.append(asyncio.ensure_future(run(op)))
            else:
                await run(op)
        if not abandon_loop:
            await asyncio.gather(*tasks)
        # Otherwise the loop closes with these calls in flight: their outcomes are lost.

    for round_ in range(70):
        loop = asyncio.new_event_loop()
        abandon = round_ % 10 == 9
        loop.run_until_complete(batch(30, abandon))
        loop.close()

    async def finish():
        while held:
            await cs.close_device(held.pop())
        # An open whose result reached its future in the last turn of a loop
        # that then closed never resumed its task: the handle was delivered
        # (the future holds it) but this program never saw it. Such a device
        # is open, not lost: closed here by number, as its holder could.
        for h in range(max(drawn, default=0) + 500):
            with contextlib.suppress(ValueError):
                await cs.close_device(h)
        for p in ports:
            await settle(lambda: port_fds(p.path), lambda v: not v, timeout=5)

    asyncio.run(finish())
    assert counts["ok"] > 1000
    for p in ports:
        assert port_fds(p.path) == []
    assert asyncio.run(released(refs)) == []
    # Runtime workers and idle pool threads may remain; nothing grows with the work done.
    assert thread_count() <= base_threads + 12

    async def nothing_registered():
        for h in range(0, max(drawn) + 1):
            await invalid_handle(h)

    asyncio.run(nothing_registered())
