"""Firmware update end to end against the simulator's firmware-update model:
the raw OTA commands on the wire, whole updates in real time with their
progress reports, the failures, and the pace of a 1 MiB update."""

import asyncio
import contextlib
import hashlib
import json
import logging
import math
import mmap
import os
import random
import re
import sys
import textwrap
import threading
import time

import pytest

import corvane_sdk as cs
from sim import ota as O
from sim import protocol as P
from stream_helpers import opened, wait_until

logging.getLogger("corvane_sdk").setLevel(logging.DEBUG)

DFU_LOG = "corvane_sdk.python.dfu_manager_py"
FIXED_WAITS = 0.5 + 5.0 + 2.0   # after the start, while processing, before the reboot


def raises_exact(exc_type, text):
    return pytest.raises(exc_type, match="^" + re.escape(text) + "$")


def image_bytes(n, seed=1):
    return random.Random(seed).randbytes(n)


def write_image(tmp_path, data, name="fw.bin"):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


class Progress:
    """The reports a callback received, as plain tuples."""

    def __init__(self, fail=False):
        self.reports = []
        self.fail = fail

    def __call__(self, *args, **kwargs):
        assert not kwargs and len(args) == 1
        p = args[0]
        assert type(p) is cs.PyDfuProgress
        assert p.speed_kbps == 0.0 and p.eta_secs == 0.0
        assert p.percentage == (p.uploaded_bytes / p.total_bytes * 100 if p.total_bytes else 0.0)
        self.reports.append((int(p.state), p.total_bytes, p.uploaded_bytes, p.message))
        if self.fail:
            raise ValueError("boom")


def expected_reports(path, data, asked, segment_count, finish=O.VERIFYING):
    """The reports of an update whose device asked for `asked` (offsets in
    order, one per status reply) before finishing."""
    n = len(data)
    md5 = hashlib.md5(data).hexdigest()
    out = [(1, 0, 0, f"Loading firmware: {path}"), (2, 0, 0, "Calculating MD5 checksum"),
           (3, n, 0, f"Starting OTA (size: {n} bytes, MD5: {md5})"), (4, n, 0, f"Uploading {segment_count} segments")]
    sent = 0
    for off in asked:
        # Every tenth segment sent, and the end.
        if sent % 10 == 0 or off >= n:
            out.append((4, n, off, f"Uploading: {off / n * 100:.1f}% ({sent}/{segment_count} segments)"))
        sent += off < n
    out.append((4, n, n, f"Uploading: 100.0% ({sent}/{segment_count} segments)"))
    if finish == O.VERIFYING:
        out.append((4, n, n, f"Upload complete: 100% ({n} bytes)"))
    return out + [(5, n, n, "Waiting for device to verify and flash firmware"),
                  (6, n, n, "Device will reboot automatically"), (7, n, n, "Firmware update completed successfully")]


def check_delivered(dev, data, segment_size):
    ota = dev.ota
    assert ota.verified is True and bytes(ota.image) == data
    assert [s.seq for s in ota.segments] == [i % 256 for i in range(len(ota.segments))]
    for s in ota.segments:
        assert s.length == len(s.data) == min(segment_size, len(data) - s.offset)


async def answers_normally(h):
    info = await cs.get_firmware_version(h)
    assert info["sw_version"] == "v1.2.1.0"


# ---- raw commands ------------------------------------------------------------------

MD5 = "0123456789abcdef0123456789abcdef"


@pytest.mark.timeout(20)
async def test_raw_commands_on_the_wire(sim_device):
    async with opened() as h:
        assert await cs.start_ota(h, 0x01020304, MD5) is None
        assert await cs.start_ota(h, 2**32 - 1, "abc") is None
        assert await cs.send_ota_segment(h, 512, 3, 7, b"\x01\x02\x03") is None
        assert await cs.send_ota_segment(h, 0, 100, 0, bytearray(b"xyz")) is None
        assert await cs.send_ota_segment(h, 2**32 - 1, 2**32 - 1, 255, []) is None
        assert await cs.send_ota_segment(h, 1, 2, 3, [0, 255]) is None
        starts = await asyncio.to_thread(sim_device.wait_for_commands, O.CMD_START_OTA, 2)
        segments = await asyncio.to_thread(sim_device.wait_for_commands, O.CMD_OTA_SEGMENT, 4)
        await answers_normally(h)
    assert [c.payload for c in starts] == [
        bytes.fromhex("04030201") + MD5.encode() + b"\0",
        bytes.fromhex("FFFFFFFF") + b"abc" + bytes(30),
    ]
    assert [c.payload for c in segments] == [
        bytes.fromhex("00020000 03000000 07 010203"),
        bytes.fromhex("00000000 64000000 00") + b"xyz",
        bytes.fromhex("FFFFFFFF FFFFFFFF FF"),
        bytes.fromhex("01000000 02000000 03 00FF"),
    ]
    # Each went out as one version 2 frame with one TLV.
    assert bytes(sim_device.received).startswith(P.encode_frame(O.CMD_START_OTA, starts[0].payload))


@pytest.mark.timeout(20)
async def test_raw_commands_refused(sim_device):
    async with opened() as h:
        for text in ["a" * 33, "€" * 11]:
            with raises_exact(RuntimeError, "MD5 string too long: 33 (max 32)"):
                await cs.start_ota(h, 10, text)
        with raises_exact(RuntimeError, "V2 TLV payload length must not exceed 65532 bytes (got 65533)"):
            await cs.send_ota_segment(h, 0, 0, 0, bytes(65524))
        for call, exc in [
            (lambda: cs.start_ota(h, 2**32, MD5), OverflowError),
            (lambda: cs.start_ota(h, -1, MD5), OverflowError),
            (lambda: cs.start_ota(h, 1, b"abc"), TypeError),
            (lambda: cs.send_ota_segment(h, 2**32, 0, 0, b""), OverflowError),
            (lambda: cs.send_ota_segment(h, 0, 0, 256, b""), OverflowError),
            (lambda: cs.send_ota_segment(h, 0, 0, 0, [1, 2, 256]), OverflowError),
            (lambda: cs.send_ota_segment(h, 0, 0, 0, "abc"), TypeError),
            (lambda: cs.send_ota_segment(h, 0, 0, 0, 5), TypeError),
        ]:
            with pytest.raises(exc):
                call()
        with raises_exact(ValueError, "Invalid device handle"):
            await cs.start_ota(h + 1000, 1, MD5)
        await answers_normally(h)
    assert not sim_device.commands_of(O.CMD_START_OTA)
    assert not sim_device.commands_of(O.CMD_OTA_SEGMENT)


def test_abort_dfu():
    with raises_exact(NotImplementedError, "abort_dfu is not yet implemented"):
        cs.abort_dfu(7)
    with raises_exact(NotImplementedError, "abort_dfu is not yet implemented"):
        cs.abort_dfu(_handle=7)
    with pytest.raises(OverflowError):
        cs.abort_dfu(-1)
    with pytest.raises(TypeError, match="^argument '_handle': "):
        cs.abort_dfu("7")


# ---- whole updates -------------------------------------------------------------------

@pytest.mark.timeout(60)
@pytest.mark.parametrize("size", [1, 1000, 513 * 256 + 7])
async def test_update_delivers_the_image(sim_device, tmp_path, caplog, size):
    data = image_bytes(size)
    path = write_image(tmp_path, data)
    # The one-byte update's callback raises at every report: logged, ignored.
    progress = Progress(fail=size == 1)
    async with opened() as h:
        assert await cs.start_dfu(h, path, None, progress) is None
        await answers_normally(h)
    check_delivered(sim_device, data, 512)
    count = math.ceil(size / 512)
    assert len(sim_device.ota.segments) == count
    assert progress.reports == expected_reports(path, data, [512 * k for k in range(count)], count)
    # The update's only records are the callback's warnings: none from its
    # own code or under a firmware-update logger.
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records
               if "dfu" in r.name or "/dfu/" in r.pathname.replace(os.sep, "/")]
    assert records == ([(DFU_LOG, logging.WARNING, "Error calling progress callback: ValueError: boom")]
                       * len(progress.reports) if progress.fail else [])


@pytest.mark.timeout(60)
async def test_update_follows_the_device(sim_device, tmp_path):
    # The device asks for 512 twice, goes back from 1024 to 0, asks for the
    # end once and then reports Success.
    ota = sim_device.ota
    ota.repeat, ota.back, ota.ask_end, ota.finish = {512}, {1024: 0}, True, O.SUCCESS
    data = image_bytes(1300)
    path = write_image(tmp_path, data)
    progress = Progress()
    async with opened() as h:
        await cs.start_dfu(h, path, {"segment_size": 256, "segment_delay_ms": 0}, progress)
    offsets = [s.offset for s in ota.segments]
    assert offsets == [0, 256, 512, 512, 768, 1024, 0, 1280]
    check_delivered(sim_device, data, 256)
    asked = offsets + [1300]
    assert progress.reports == expected_reports(path, data, asked, 6, finish=O.SUCCESS)
    assert ota.statuses[-2:] == [(O.DOWNLOADING, 1300), (O.SUCCESS, 1300)]


@pytest.mark.timeout(60)
async def test_update_pace_of_1_mib(sim_device, tmp_path, record_property, capsys):
    data = image_bytes(1 << 20)
    path = write_image(tmp_path, data)
    progress = Progress()
    async with opened() as h:
        t0 = time.monotonic()
        await cs.start_dfu(h, path, None, progress)
        elapsed = time.monotonic() - t0
    check_delivered(sim_device, data, 512)
    assert len(sim_device.ota.segments) == 2048
    assert progress.reports == expected_reports(path, data, [512 * k for k in range(2048)], 2048)
    # 4 before the upload, 205 of segments 0, 10, .., 2040, the end, then 4 after it.
    assert len(progress.reports) == 214
    paced = 2048 * 0.010 + FIXED_WAITS
    record_property("dfu_1mib_seconds", round(elapsed, 2))
    with capsys.disabled():
        print(f"\n1 MiB update: {elapsed:.2f} s (pacing {paced:.2f} s, bound {paced * 1.25:.2f} s)")
    assert paced <= elapsed <= paced * 1.25


# ---- configuration ---------------------------------------------------------------------

async def first_segments(dev, h, path, config, n=3):
    """Starts an update, waits for its first `n` segments, cancels it."""
    fut = cs.start_dfu(h, path, config, None)
    got = await asyncio.to_thread(dev.wait_for_commands, O.CMD_OTA_SEGMENT, n, 5.0)
    fut.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await fut
    return got


@pytest.mark.timeout(60)
@pytest.mark.parametrize("config,segment_size,delay", [
    (None, 512, 0.010),
    ({}, 512, 0.010),
    ([], 512, 0.010),
    (42, 512, 0.010),
    ({"segment_size": "x", "segment_delay_ms": -5}, 512, 0.010),
    ({"segment_size": 256}, 256, 0.010),
    ({"segment_size": 100, "segment_delay_ms": 60, "other": object()}, 100, 0.060),
])
async def test_configuration(sim_device, tmp_path, config, segment_size, delay):
    path = write_image(tmp_path, image_bytes(4096))
    async with opened() as h:
        got = await first_segments(sim_device, h, path, config, n=5)
        await answers_normally(h)
    assert [len(c.payload) - 9 for c in got] == [segment_size] * 5
    gaps = [b.time - a.time for a, b in zip(got, got[1:])]
    # Every pause is kept; a loaded machine stretches some, not all of them.
    assert all(delay * 0.8 <= g for g in gaps) and min(gaps) <= delay + 0.05, gaps


@pytest.mark.timeout(20)
@pytest.mark.parametrize("value", [0, 65524, 2**64 - 1])
async def test_segment_size_out_of_range(sim_device, tmp_path, value):
    path = write_image(tmp_path, b"x")
    async with opened() as h:
        with raises_exact(ValueError, f"segment_size must be between 1 and 65523 (got {value})"):
            cs.start_dfu(h, path, {"segment_size": value}, None)
        got = await first_segments(sim_device, h, write_image(tmp_path, image_bytes(65524 * 2), "big.bin"),
                                   {"segment_size": 65523}, n=1)
    assert len(got[0].payload) == 9 + 65523
    assert len(sim_device.commands_of(O.CMD_START_OTA)) == 1


@pytest.mark.timeout(20)
async def test_huge_delay_is_clamped_not_wrapped(sim_device, tmp_path):
    # 2**64 - 1 ms, taken as a signed count, was -1 ms: no pause at all.
    path = write_image(tmp_path, image_bytes(2000))
    async with opened() as h:
        fut = cs.start_dfu(h, path, {"segment_delay_ms": 2**64 - 1}, None)
        await asyncio.to_thread(sim_device.wait_for_commands, O.CMD_START_OTA, 1)
        await asyncio.sleep(1.5)
        assert not fut.done()
        fut.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await fut
        await answers_normally(h)
    assert not sim_device.commands_of(O.CMD_OTA_SEGMENT)


# ---- failures ----------------------------------------------------------------------------

def silent_start(ota):
    ota.fault("start", "silent")


FAILURES = [
    pytest.param(silent_start, "Failed to receive OTA response", id="no-status"),
    pytest.param(lambda o: o.fault("start", "short"), "Failed to receive OTA response", id="short-status"),
    pytest.param(lambda o: o.fault(512, "failed"), "Device reported OTA failure", id="failed-uploading"),
    pytest.param(lambda o: setattr(o, "after_finish", [(0.1, O.DOWNLOADING), (0.3, O.FAILED)]),
                 "Device reported OTA failure", id="failed-after-verifying"),
    pytest.param(lambda o: o.fault(0, ("state", 9)), "Unexpected OTA state during upload: Idle", id="state-9"),
    pytest.param(lambda o: o.fault(512, ("state", O.DFU_REBOOTING)),
                 "Unexpected OTA state during upload: DfuRebooting", id="state-5"),
]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("arrange,error", FAILURES)
async def test_device_failures(sim_device, tmp_path, arrange, error):
    arrange(sim_device.ota)
    path = write_image(tmp_path, image_bytes(2000))
    progress = Progress()
    async with opened() as h:
        with raises_exact(RuntimeError, f"DFU failed: {error}"):
            await cs.start_dfu(h, path, None, progress)
        failed_at = time.monotonic()
        await answers_normally(h)
    states = [r[0] for r in progress.reports]
    assert 6 not in states and 8 not in states
    if arrange is silent_start:
        # The status wait begins after the 500 ms sleep: about 5.5 s after the start.
        start = sim_device.commands_of(O.CMD_START_OTA)[0].time
        assert 5.4 <= failed_at - start <= 6.0
        assert progress.reports[-1] == (4, 2000, 0, "Uploading 4 segments")


async def starts_at_once(dev, h, tmp_path):
    """A new update of the device begins at once (its start command goes
    out); it is cancelled then. Returns the announced size."""
    data = image_bytes(700, seed=7)
    path = write_image(tmp_path, data, "good.bin")
    fut = cs.start_dfu(h, path, {"segment_delay_ms": 0}, None)
    got = await asyncio.to_thread(dev.wait_for_commands, O.CMD_START_OTA, 1, 2.0)
    refused = fut.done() and not fut.cancelled() and fut.exception()
    fut.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await fut
    assert not refused, refused
    assert len(got) == 1
    return int.from_bytes(got[0].payload[:4], "little")


@pytest.mark.timeout(20)
@pytest.mark.parametrize("kind,error", [
    ("missing", "Failed to open firmware file: {path}"),
    ("directory", "Failed to read firmware file"),
    ("empty", "Firmware file is empty"),
    # Size 0 by fstat, though its reads give bytes: not read at all.
    ("proc", "Firmware file is empty"),
    ("huge", "Firmware file too large: 4294967296 bytes (max 4294967295)"),
    # Neither a regular file: /dev/zero would be read without end, a FIFO
    # without a writer would block the open or the read for ever.
    ("zero", "Failed to read firmware file"),
    ("fifo", "Failed to read firmware file"),
])
async def test_file_failures(sim_device, tmp_path, kind, error):
    path = str(tmp_path / "fw.bin")
    if kind == "directory":
        os.mkdir(path)
    elif kind == "empty":
        open(path, "wb").close()
    elif kind == "huge":
        with open(path, "wb") as f:
            f.truncate(1 << 32)
    elif kind == "proc":
        path = "/proc/self/status"
    elif kind == "zero":
        path = "/dev/zero"
    elif kind == "fifo":
        os.mkfifo(path)
    progress = Progress()
    async with opened() as h:
        with raises_exact(RuntimeError, "DFU failed: " + error.format(path=path)):
            await asyncio.wait_for(cs.start_dfu(h, path, None, progress), 5)
        await answers_normally(h)
        assert not sim_device.commands_of(O.CMD_START_OTA)
        # The device is free for the next update.
        assert await starts_at_once(sim_device, h, tmp_path) == 700
    assert progress.reports == [(1, 0, 0, f"Loading firmware: {path}")]


def vm_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


def read_position(path):
    """How far this process has read `path` through a descriptor of its
    own, or None while it has none open."""
    path = os.path.realpath(path)
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") != path:
                continue
            with open(f"/proc/self/fdinfo/{fd}") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("pos:"))
        except (OSError, StopIteration):
            continue
    return None


async def fs_clock_past(path, probe):
    """Waits until a file changed now gets a later change time than `path`
    has: the file system's clock ticks coarser than its time stamps."""
    since = os.stat(path).st_ctime_ns
    while True:
        with open(probe, "wb") as f:
            f.write(b"x")
        if os.stat(probe).st_ctime_ns > since:
            return
        await asyncio.sleep(0.001)


def grow(path):
    with open(path, "ab") as f:
        f.write(b"\x01")


def older_mtime(path):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns - 10**9))


def then(change):
    """A change with nothing to arrange before the update opens the file."""
    return lambda path: lambda: change(path)


def rewritten_in_place(path):
    """Maps the file shared and writable and writes each page once, before
    the update opens it; the change then rewrites every byte through the
    mapping, which keeps the size and the time stamps."""
    with open(path, "r+b") as f:
        m = mmap.mmap(f.fileno(), 0)
    for i in range(0, len(m), mmap.PAGESIZE):
        m[i] = m[i]

    def change():
        st = os.stat(path)
        m[:] = bytes(b ^ 0xFF for b in m[:])
        after = os.stat(path)
        m.close()
        assert (after.st_size, after.st_mtime_ns, after.st_ctime_ns) == (st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    return change


CHANGES = [
    pytest.param(then(lambda p: os.truncate(p, os.path.getsize(p) // 2)), id="truncated"),
    pytest.param(then(grow), id="grown"),
    pytest.param(then(older_mtime), id="same-size-new-mtime"),
    pytest.param(then(lambda p: os.chmod(p, 0o600)), id="same-size-new-ctime"),
    pytest.param(rewritten_in_place, id="same-size-same-times-rewritten-in-place"),
]


class HeldProgress(Progress):
    """Records the reports; the first of `state` waits, on the update's
    thread, until `go` is set, after telling the loop through `reached`."""

    def __init__(self, loop, state):
        super().__init__()
        self.loop, self.state = loop, state
        self.reached, self.go = asyncio.Event(), threading.Event()

    def __call__(self, p):
        super().__call__(p)
        if int(p.state) == self.state and not self.reached.is_set():
            self.loop.call_soon_threadsafe(self.reached.set)
            assert self.go.wait(10)


@pytest.mark.timeout(20)
@pytest.mark.parametrize("arrange", CHANGES)
async def test_a_file_that_changes_while_read_is_refused(sim_device, tmp_path, arrange):
    # Changed after the first read, while the update computes the checksum:
    # the second read, before anything is sent, refuses it.
    path = write_image(tmp_path, image_bytes(300_000))
    os.chmod(path, 0o644)
    change = arrange(path)
    await fs_clock_past(path, tmp_path / "probe")
    progress = HeldProgress(asyncio.get_running_loop(), 2)
    async with opened() as h:
        fut = cs.start_dfu(h, path, None, progress)
        await asyncio.wait_for(progress.reached.wait(), 5)
        change()
        progress.go.set()
        with raises_exact(RuntimeError, "DFU failed: Failed to read firmware file: it changed while being read"):
            await asyncio.wait_for(fut, 5)
        await answers_normally(h)
        assert not sim_device.commands_of(O.CMD_START_OTA)
        assert await starts_at_once(sim_device, h, tmp_path) == 700
    assert progress.reports == [(1, 0, 0, f"Loading firmware: {path}"), (2, 0, 0, "Calculating MD5 checksum")]


def sparse_image(tmp_path, size):
    path = str(tmp_path / "large.bin")
    with open(path, "wb") as f:
        f.truncate(size)
    return path


async def cancel_while_read(dev, tmp_path, h, progress):
    # The largest image there can be, all holes: its reading takes seconds.
    path = sparse_image(tmp_path, (1 << 32) - 1)
    fut = cs.start_dfu(h, path, None, progress)
    await wait_until(lambda: (read_position(path) or 0) > 0, timeout=5, what="the read to begin")
    return fut, path


async def cancel_while_checksummed(dev, tmp_path, h, progress):
    path = sparse_image(tmp_path, 256 << 20)
    fut = cs.start_dfu(h, path, None, progress)
    await asyncio.wait_for(progress.reached.wait(), 10)
    return fut, path


async def cancel_while_settling(dev, tmp_path, h, progress):
    path = write_image(tmp_path, image_bytes(2000))
    # The first segment would follow the settle by 2 s.
    fut = cs.start_dfu(h, path, {"segment_delay_ms": 2000}, progress)
    await asyncio.to_thread(dev.wait_for_commands, O.CMD_START_OTA, 1, 5.0)
    return fut, path


async def cancel_while_waiting_for_status(dev, tmp_path, h, progress):
    dev.ota.fault(0, "silent")
    path = write_image(tmp_path, image_bytes(2000))
    fut = cs.start_dfu(h, path, {"segment_delay_ms": 0}, progress)
    await asyncio.to_thread(dev.wait_for_commands, O.CMD_OTA_SEGMENT, 1, 5.0)
    return fut, path


@pytest.mark.timeout(60)
@pytest.mark.parametrize("arrange,large", [
    pytest.param(cancel_while_read, True, id="read"),
    pytest.param(cancel_while_checksummed, True, id="checksum"),
    pytest.param(cancel_while_settling, False, id="settle"),
    pytest.param(cancel_while_waiting_for_status, False, id="status-wait"),
])
async def test_a_cancelled_update_stops_and_the_next_one_begins_at_once(sim_device, tmp_path, arrange, large):
    rss_before = vm_kib("VmRSS")
    good = image_bytes(700, seed=7)
    good_path = write_image(tmp_path, good, "good.bin")
    # The checksum stage holds its report until the cancel has been made.
    progress = HeldProgress(asyncio.get_running_loop(), 2 if arrange is cancel_while_checksummed else -1)
    next_progress = Progress()
    async with opened() as h:
        fut, path = await arrange(sim_device, tmp_path, h, progress)
        fut.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await fut
        cancelled_at = len(sim_device.commands_of())
        # At once: asyncio has not even told the cancelled update yet.
        following = cs.start_dfu(h, good_path, {"segment_delay_ms": 0}, next_progress)
        progress.go.set()
        await following
        if large:
            # The stopped read or checksum let its image go.
            await wait_until(lambda: vm_kib("VmRSS") < rss_before + (64 << 10), timeout=5, what="the memory to go")
        await answers_normally(h)
    check_delivered(sim_device, good, 512)
    assert next_progress.reports[-1] == (7, 700, 700, "Firmware update completed successfully")
    # After the cancel, only the next update's start and segments.
    after = [c for c in sim_device.commands_of()[cancelled_at:] if c.msg_type in (O.CMD_START_OTA, O.CMD_OTA_SEGMENT)]
    assert after[0].msg_type == O.CMD_START_OTA and int.from_bytes(after[0].payload[:4], "little") == 700
    for c in after[1:]:
        assert c.msg_type == O.CMD_OTA_SEGMENT
        offset = int.from_bytes(c.payload[:4], "little")
        assert c.payload[9:] == good[offset:offset + 512]
    states = [r[0] for r in progress.reports]
    assert states == sorted(states) and 5 not in states
    assert progress.reports[0] == (1, 0, 0, f"Loading firmware: {path}")


@pytest.mark.timeout(20)
async def test_path_with_a_nul_is_refused_at_the_call(sim_device, tmp_path):
    path = write_image(tmp_path, image_bytes(100))
    progress = Progress()
    async with opened() as h:
        for bad in (path + "\0junk", "\0" + path):
            with raises_exact(ValueError, "embedded null byte"):
                cs.start_dfu(h, bad, None, progress)
            with raises_exact(ValueError, "embedded null byte"):
                cs.start_dfu(handle=h, firmware_path=bad, config=None, progress_callback=None)
        await answers_normally(h)
    assert progress.reports == []
    assert not sim_device.commands_of(O.CMD_START_OTA)


RSS_CHILD = textwrap.dedent("""
    import asyncio, json, sys
    import corvane_sdk as cs

    def vm_kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    async def main():
        loop = asyncio.get_running_loop()
        h = await cs.open_corvane_serial()
        await cs.get_firmware_version(h)
        # A process that had a large buffer before: the allocator then keeps
        # blocks of up to 32 MiB in its heap, and a growing buffer leaves
        # each of its smaller copies there.
        big = bytearray(24 << 20)
        del big
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")    # the peak starts again from here
        before = vm_kib("VmRSS")
        uploaded = asyncio.Event()

        def on_progress(p):
            if p.state == cs.PyDfuState.Processing:
                loop.call_soon_threadsafe(uploaded.set)

        fut = cs.start_dfu(h, sys.argv[1], {"segment_size": 65523, "segment_delay_ms": 0}, on_progress)
        waiter = asyncio.ensure_future(uploaded.wait())
        await asyncio.wait([fut, waiter], return_when=asyncio.FIRST_COMPLETED)
        if fut.done():
            fut.result()
        peak = vm_kib("VmHWM")
        fut.cancel()
        await cs.close_device(h)
        print(json.dumps({"before": before, "peak": peak}), flush=True)

    asyncio.run(main())
""")


@pytest.mark.timeout(120)
async def test_peak_memory_of_a_64_mib_image(sim_device, tmp_path):
    # The SDK in a process of its own (the simulator here keeps every byte).
    data = image_bytes(64 << 20)
    path = write_image(tmp_path, data)
    child = await asyncio.create_subprocess_exec(sys.executable, "-c", RSS_CHILD, path,
                                                 stdout=asyncio.subprocess.PIPE)
    out, _ = await asyncio.wait_for(child.communicate(), 100)
    assert child.returncode == 0
    rss = json.loads(out)
    assert sim_device.ota.verified is True
    grown_mib = (rss["peak"] - rss["before"]) / 1024
    assert grown_mib <= 64 + 16, f"peak {grown_mib:.1f} MiB above the start"


@pytest.mark.timeout(20)
async def test_unknown_handle(sim_device, tmp_path):
    progress = Progress()
    with raises_exact(ValueError, "Invalid device handle"):
        await cs.start_dfu(123456, write_image(tmp_path, b"x"), None, progress)
    assert progress.reports == []


# ---- its place among the device's calls ---------------------------------------------------

STIM_GO, FIRMWARE = 0x45, 0xA6
# The reports made before the start is written, one held at a time.
PREPARATION = [pytest.param(1, id="loading"), pytest.param(2, id="checksum"), pytest.param(3, id="starting")]


class CallingProgress(Progress):
    """Asks its own device for its version at every report, through an
    event loop of its own, as an update dialog would; 3 s at most."""

    def __init__(self, h):
        super().__init__()
        self.h = h
        self.answers = []

    def __call__(self, p):
        super().__call__(p)

        async def ask():
            return await asyncio.wait_for(cs.get_firmware_version(self.h), 3)
        t0 = time.monotonic()
        try:
            outcome = asyncio.run(ask())["sw_version"]
        except Exception as e:  # noqa: BLE001 - recorded, checked by the test
            outcome = repr(e)
        self.answers.append((int(p.state), outcome, time.monotonic() - t0))


@pytest.mark.timeout(60)
async def test_a_progress_callback_may_call_its_own_device_at_every_report(sim_device, tmp_path):
    data = image_bytes(2000)
    path = write_image(tmp_path, data)
    async with opened() as h:
        asked_before = len(sim_device.commands_of(FIRMWARE))
        progress = CallingProgress(h)
        assert await cs.start_dfu(h, path, {"segment_delay_ms": 0}, progress) is None
        await answers_normally(h)
    check_delivered(sim_device, data, 512)
    assert progress.reports == expected_reports(path, data, [0, 512, 1024, 1536], 4)
    assert [(state, outcome) for state, outcome, _ in progress.answers] == [(r[0], "v1.2.1.0") for r in progress.reports]
    assert len(sim_device.commands_of(FIRMWARE)) - asked_before == len(progress.reports) + 1


@pytest.mark.timeout(30)
@pytest.mark.parametrize("state", PREPARATION)
async def test_a_stop_called_during_the_preparation_is_written_first(sim_device, tmp_path, state):
    data = image_bytes(2000)
    path = write_image(tmp_path, data)
    # The report is held until the stop is read (2 s at most): an update that
    # held its place through it would keep the stop waiting all that time.
    progress = HeldProgress(asyncio.get_running_loop(), state)
    async with opened() as h:
        update = cs.start_dfu(h, path, {"segment_delay_ms": 0}, progress)
        await asyncio.wait_for(progress.reached.wait(), 5)
        called = time.monotonic()
        stop = cs.stop_stimulation(h)
        try:
            await wait_until(lambda: sim_device.commands_of(STIM_GO), timeout=2, what="the stop")
        finally:
            progress.go.set()
        assert await stop is None
        # The update goes on: its start and first segment, after the stop.
        await asyncio.to_thread(sim_device.wait_for_commands, O.CMD_OTA_SEGMENT, 1, 5.0)
        update.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await update
    go = sim_device.commands_of(STIM_GO)
    assert [bytes(c.payload[:2]) for c in go] == [b"\x01\x00"]
    assert go[0].time - called < 0.5
    starts = sim_device.commands_of(O.CMD_START_OTA)
    assert len(starts) == 1 and go[0].time < starts[0].time
    assert sim_device.ota.segments[0].data == data[:512]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("state", PREPARATION)
async def test_a_close_during_the_preparation_does_not_wait_for_it(sim_device, tmp_path, state):
    path = write_image(tmp_path, image_bytes(2000))
    progress = HeldProgress(asyncio.get_running_loop(), state)
    h = await cs.open_corvane_serial()
    update = cs.start_dfu(h, path, None, progress)
    try:
        await asyncio.wait_for(progress.reached.wait(), 5)
        close = asyncio.ensure_future(cs.close_device(h))
        # Ends while the report is still held.
        await asyncio.wait([close], timeout=3)
        closed_while_held = close.done()
    finally:
        progress.go.set()
    assert closed_while_held
    assert await close is None
    # It goes on to its start, which finds the device closed.
    with raises_exact(RuntimeError, "DFU failed: Failed to start OTA"):
        await asyncio.wait_for(update, 10)
    assert [r[0] for r in progress.reports] == [1, 2, 3]
    assert not sim_device.commands_of(O.CMD_START_OTA) and not sim_device.commands_of(O.CMD_OTA_SEGMENT)


@pytest.mark.timeout(60)
async def test_one_update_at_a_time_then_a_cancelled_one_and_a_good_one(sim_device, tmp_path):
    data = image_bytes(3000)
    path = write_image(tmp_path, data)
    sim_device.ota.fault(0, "silent")
    async with opened() as h:
        first = cs.start_dfu(h, path, {"segment_size": 512, "segment_delay_ms": 200}, None)
        await asyncio.to_thread(sim_device.wait_for_commands, O.CMD_START_OTA, 1)
        second = Progress()
        t0 = time.monotonic()
        with raises_exact(RuntimeError, "DFU failed: DFU already in progress"):
            await cs.start_dfu(h, path, None, second)
        # At once, not after the wait for a cancelled update to let go.
        assert time.monotonic() - t0 < 3.0
        assert second.reports == [] and not first.done()
        # Cancelled while its status waiter is registered: the waiter stays,
        # given up, until the next start is written.
        await asyncio.to_thread(sim_device.wait_for_commands, O.CMD_OTA_SEGMENT, 1)
        first.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await first
        sim_device.ota.reset()
        # The cancelled update lets go of the device for the next one.
        progress = Progress()
        await cs.start_dfu(h, path, {"segment_delay_ms": 0}, progress)
        await answers_normally(h)
    assert sim_device.ota.starts == 1
    check_delivered(sim_device, data, 512)
    assert progress.reports[-1][0] == 7
