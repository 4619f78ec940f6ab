"""Serial devices end to end: open, line settings and locking, firmware
version, reboot, close, unplug, leaks and wire robustness, against the
simulator's devices behind pseudo-terminals."""

import asyncio
import contextlib
import errno
import fcntl
import json
import logging
import os
import re
import struct
import subprocess
import sys
import termios
import textwrap
import time
from pathlib import Path

import pytest

import corvane_sdk as cs
from model_helpers import device_text_samples
from sim import namespace as ns
from sim import protocol as P
from sim.device import Reply
from sim.plugin import namespace_skip_reason
from serial_helpers import fd_count, port_fds, run_in_fresh_namespace, settle, thread_count, waiting_to_write
from stream_helpers import quiet

# The logging bridge learns each target's levels at its first record.
logging.getLogger("corvane_sdk").setLevel(logging.DEBUG)

TESTS_DIR = Path(__file__).resolve().parents[1]
SERIAL = "corvane_sdk.serial"
DEVICE_API = "corvane_sdk.python.device_api_py"
NO_DEVICE = ("Failed to open Corvane device: No Corvane device found "
             "(checked VID/PID: 5243/0008 and CAFE/4012)")
TIOCGEXCL = 0x80045440


@contextlib.asynccontextmanager
async def opened():
    h = await cs.open_corvane_serial()
    try:
        yield h
    finally:
        await cs.close_device(h)


def messages(caplog, *names):
    return [r.getMessage() for r in caplog.records if not names or r.name in names]


def fw_dict(device_type, sw, hw):
    return {"device_type": device_type, "sw_version": sw, "hw_version": hw}


def raises_exact(exc_type, text):
    return pytest.raises(exc_type, match="^" + re.escape(text) + "$")


# ---- handles -----------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import asyncio, json, sys
    sys.path.insert(0, {tests!r})
    from sim.rig import NamespaceRig
    import corvane_sdk as cs

    async def main(rig):
        out = []
        if {fail_first!r}:
            try:
                await cs.open_corvane_serial()
            except OSError as e:
                out.append(str(e))
        rig.add_corvane("ttyACM0")
        rig.add_corvane("ttyACM1")
        a = await cs.open_corvane_serial()
        b = await cs.open_corvane_serial()
        await cs.close_device(a)
        await cs.close_device(b)
        return out + [a, b]

    with NamespaceRig() as rig:
        print(json.dumps(asyncio.run(main(rig))))
""")


@pytest.mark.timeout(40)
@pytest.mark.parametrize("fail_first,expected", [
    (False, [0, 1]),
    (True, [NO_DEVICE, 1, 2]),     # the failed open spent handle 0
])
def test_handles_in_fresh_process(fail_first, expected):
    reason = namespace_skip_reason()
    if reason:
        pytest.skip(reason)
    r = run_in_fresh_namespace(CHILD.format(tests=str(TESTS_DIR), fail_first=fail_first))
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.strip().splitlines()[-1]) == expected


@pytest.mark.timeout(20)
async def test_handles_count_up_and_failures_spend_one(sim_rig):
    ports = [sim_rig.add_corvane("ttyACM0"), sim_rig.add_corvane("ttyACM1")]
    h1 = await cs.open_corvane_serial()
    h2 = await cs.open_corvane_serial()          # the other port: one reader per port
    assert h2 == h1 + 1
    await cs.close_device(h1)
    await cs.close_device(h2)
    for port in ports:
        port.unplug()
    with raises_exact(OSError, NO_DEVICE):
        await cs.open_corvane_serial()
    sim_rig.add_corvane("ttyACM1", legacy=True)
    async with opened() as h3:
        assert h3 == h2 + 2


# ---- line settings and access --------------------------------------------------------

def _line(path):
    return os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)


@pytest.mark.timeout(20)
async def test_line_settings_and_shared_access(sim_port):
    path = sim_port.path
    # Leave the line cooked, slow and odd first, so that every setting checked
    # below must come from the open.
    fd = _line(path)
    try:
        iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(fd)
        iflag |= termios.ICRNL | termios.IXON | termios.IXOFF | termios.INLCR
        oflag |= termios.OPOST | termios.ONLCR
        lflag |= termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN
        cflag = (cflag & ~termios.CSIZE) | termios.CS7 | termios.PARENB | termios.CSTOPB | termios.CRTSCTS
        termios.tcsetattr(fd, termios.TCSANOW, [iflag, oflag, cflag, lflag, termios.B9600, termios.B9600, cc])
        before = termios.tcgetattr(fd)
    finally:
        os.close(fd)
    assert before[4] == termios.B9600 and before[3] & termios.ICANON

    async with opened() as h:
        assert len(port_fds(path)) >= 1
        fd = _line(path)          # exclusive mode is cleared: another open works
        try:
            excl = struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, struct.pack("i", 0)))[0]
            assert excl == 0
            iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
            assert ispeed == ospeed == termios.B921600
            assert cflag & termios.CSIZE == termios.CS8
            assert not cflag & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS)
            assert cflag & termios.CREAD and cflag & termios.CLOCAL
            assert not iflag & (termios.IXON | termios.IXOFF | termios.IXANY | termios.ICRNL
                                | termios.INLCR | termios.IGNCR | termios.ISTRIP)
            assert not oflag & termios.OPOST
            assert not lflag & (termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN)
            # A shared lock is held: an exclusive one cannot be had, a shared one can.
            with pytest.raises(BlockingIOError):
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            # An idle line is not end of data: the device still answers.
            await asyncio.sleep(0.2)
            assert (await cs.get_firmware_version(h))["sw_version"] == "v1.2.1.0"
        finally:
            os.close(fd)
    assert await settle(lambda: port_fds(path), lambda v: not v) == []
    fd = _line(path)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)   # the close released the port
    finally:
        os.close(fd)


HOLD_LOCK = ("import fcntl, os, sys\n"
             "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
             "fcntl.flock(fd, fcntl.LOCK_EX)\n"
             "print('locked', flush=True)\n"
             "sys.stdin.read()\n")


@pytest.mark.timeout(20)
async def test_port_locked_by_another_process(sim_port):
    path = sim_port.path
    async with opened() as h0:
        pass
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        base = fd_count()
        with pytest.raises(OSError) as err:
            await cs.open_corvane_serial()
        text = str(err.value)
        assert text.startswith("Failed to open Corvane device: ")
        assert "Failed to open serial port" not in text
        assert os.strerror(errno.EWOULDBLOCK) in text
        assert port_fds(path) == []
        assert await settle(fd_count, lambda v: v <= base) <= base
    finally:
        holder.stdin.close()
        holder.wait(5)
    async with opened() as h:
        assert h == h0 + 2


@pytest.mark.timeout(20)
async def test_listed_port_without_node(sim_port):
    ns.umount(sim_port.path)
    os.unlink(sim_port.path)
    with pytest.raises(OSError) as err:
        await cs.open_corvane_serial()
    assert str(err.value).startswith("Failed to open Corvane device: Failed to open serial port: ")


# ---- firmware version and reboot ---------------------------------------------------------

FIRMWARE_CASES = [
    pytest.param(b"\x01\0\0\0\x02\0\0\0ABC" + b"\0" * 9, fw_dict("ABC", "v0.0.0.1", "v0.0.0.2"), id="abc"),
    pytest.param(P.firmware_version_payload(), fw_dict("CV-EEG8", "v1.2.1.0", "v1.0.0.0"), id="default"),
    pytest.param(bytes([0, 1, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF]) + b"\0" * 12, fw_dict("", "v1.2.1.0", "v255.255.255.255"),
                 id="empty-type"),
    pytest.param(P.firmware_version_payload(device_type="CV-EEG8-1234", extra=b"\x01\x02\x03\x04\x05"),
                 fw_dict("CV-EEG8-1234", "v1.2.1.0", "v1.0.0.0"), id="25-bytes"),
    pytest.param(P.firmware_version_payload(device_type=b"A\xffB\xe2\x82"), fw_dict("A\ufffdB\ufffd", "v1.2.1.0", "v1.0.0.0"),
                 id="invalid-utf8"),
    pytest.param(P.firmware_version_payload(device_type=b"\0AB\0C"), fw_dict("\0AB\0C", "v1.2.1.0", "v1.0.0.0"),
                 id="inner-nuls"),
    pytest.param(P.firmware_version_payload(device_type="Ωµ"), fw_dict("Ωµ", "v1.2.1.0", "v1.0.0.0"), id="utf8"),
]


@pytest.mark.timeout(20)
@pytest.mark.parametrize("payload,expected", FIRMWARE_CASES)
async def test_firmware_version(sim_device, payload, expected):
    sim_device.firmware = payload
    async with opened() as h:
        info = await cs.get_firmware_version(h)
    assert type(info) is dict
    assert list(info) == ["device_type", "sw_version", "hw_version"]
    assert info == expected
    cmds = sim_device.commands_of(0xA6)
    assert len(cmds) == 1 and cmds[0].payload == b""


@pytest.mark.timeout(60)
async def test_device_type_is_decoded_as_pythons_decoder_does(sim_device):
    # One U+FFFD per maximal ill-formed subpart, cut sequences at the field's
    # end included; then the NULs at the end go.
    fields = device_text_samples(seed=25, count=300, size=12)
    got = []
    async with opened() as h:
        for field in fields:
            sim_device.firmware = P.firmware_version_payload(device_type=field)
            got.append((await cs.get_firmware_version(h))["device_type"])
    want = [f.ljust(12, b"\0").decode("utf-8", "replace").rstrip("\0") for f in fields]
    assert [(f, g, w) for f, g, w in zip(fields, got, want, strict=True) if g != w] == []


@pytest.mark.timeout(20)
@pytest.mark.parametrize("length", [0, 7, 19])
async def test_firmware_version_too_short(sim_device, length):
    sim_device.firmware = P.firmware_version_payload()[:length]
    async with opened() as h:
        with raises_exact(RuntimeError, f"Firmware version data too short: {length} bytes (expected 20)"):
            await cs.get_firmware_version(h)


@pytest.mark.timeout(20)
async def test_firmware_version_silence(sim_device):
    sim_device.on(0xA6)
    async with opened() as h:
        t0 = time.monotonic()
        with raises_exact(RuntimeError, "Failed to get firmware version"):
            await cs.get_firmware_version(h)
        elapsed = time.monotonic() - t0
    assert 1.9 <= elapsed < 3.0
    assert len(sim_device.commands_of(0xA6)) == 1


@pytest.mark.timeout(20)
async def test_reboot_on_the_wire(sim_device):
    async with opened() as h:
        assert await cs.reboot_device(h) is None
        got = await asyncio.to_thread(sim_device.wait_for_commands, 0xA1, 1, 2.0)
        # A request after it: whatever the reboot wrote came before that one.
        await cs.get_firmware_version(h)
    assert len(got) == 1
    assert bytes(sim_device.received) == bytes.fromhex("AA560300A10000E3") + P.encode_frame(0xA6)


# ---- close -----------------------------------------------------------------------------

CLOSE_RECORDS = [
    (SERIAL, logging.INFO, "Shutting down serial transport for device: Corvane"),
    (DEVICE_API, logging.INFO, "Successfully closed and removed serial device for handle: {}"),
    (SERIAL, logging.DEBUG, "Auto-dropping SerialTransport for device: Corvane"),
    (DEVICE_API, logging.DEBUG, "Removing all Python callbacks for handle: {}"),
]


def close_records(caplog, h):
    wanted = {(name, level, text.format(h)) for name, level, text in CLOSE_RECORDS}
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records
            if (r.name, r.levelno, r.getMessage()) in wanted]


@pytest.mark.timeout(20)
async def test_close(sim_port, caplog):
    h = await cs.open_corvane_serial()
    caplog.clear()
    assert await cs.close_device(h) is None
    assert close_records(caplog, h) == [(n, lv, t.format(h)) for n, lv, t in CLOSE_RECORDS]
    # The frame task is stopped by the close: no end record (an unplug has one).
    assert "Frame processing task ended" not in messages(caplog, SERIAL)
    assert await settle(lambda: port_fds(sim_port.path), lambda v: not v) == []

    with raises_exact(ValueError, f"Invalid or already closed device handle: {h}"):
        await cs.close_device(h)
    for fn in (cs.get_firmware_version, cs.reboot_device, cs.get_eeg_loss_stats, cs.reset_eeg_loss_stats):
        with raises_exact(ValueError, "Invalid device handle"):
            await fn(h)
    assert not sim_port.device.commands

    caplog.clear()
    with raises_exact(ValueError, "Invalid or already closed device handle: 424242"):
        await cs.close_device(424242)
    assert not [r for r in caplog.records if r.name == DEVICE_API]


@pytest.mark.timeout(20)
async def test_eeg_loss_stats(sim_device):
    async with opened() as h:
        stats = await cs.get_eeg_loss_stats(h)
        assert list(stats.items()) == [("total_received", 0), ("total_lost", 0), ("loss_rate", 0.0)]
        assert type(stats["loss_rate"]) is float and type(stats["total_received"]) is int
        assert await cs.reset_eeg_loss_stats(h) is None
        assert await cs.get_eeg_loss_stats(h) == stats
    for fn in (cs.get_eeg_loss_stats, cs.reset_eeg_loss_stats):
        with raises_exact(ValueError, "Invalid device handle"):
            await fn(987654)


# ---- unplug and leaks ------------------------------------------------------------------

def reader_end(caplog):
    msgs = messages(caplog, SERIAL)
    return msgs if "Frame processing task ended" in msgs else None


@pytest.mark.timeout(20)
@pytest.mark.parametrize("remove", [True, False], ids=["removed", "hung-up"])
async def test_unplug_during_use(sim_port, caplog, remove):
    h = await cs.open_corvane_serial()
    assert (await cs.get_firmware_version(h))["device_type"] == "CV-EEG8"
    caplog.clear()
    sim_port.unplug(remove=remove)
    msgs = await settle(lambda: reader_end(caplog), lambda v: v is not None, timeout=3.0)
    assert msgs is not None, messages(caplog)
    ends = [m for m in msgs if m.startswith(("Serial port closed for device", "Error reading from serial",
                                             "Serial read task ended", "Frame processing task ended"))]
    assert len(ends) == 3, ends
    assert ends[0] == "Serial port closed for device: Corvane" or \
        ends[0].startswith("Error reading from serial for device Corvane: ")
    assert ends[1:] == ["Serial read task ended for device: Corvane", "Frame processing task ended"]

    # Still registered; commands fail at the write.
    with raises_exact(RuntimeError, "Failed to get firmware version"):
        await cs.get_firmware_version(h)
    with raises_exact(RuntimeError, os.strerror(errno.EIO)):
        await cs.reboot_device(h)
    assert (await cs.get_eeg_loss_stats(h))["total_lost"] == 0
    caplog.clear()
    assert await cs.close_device(h) is None
    assert close_records(caplog, h) == [(n, lv, t.format(h)) for n, lv, t in CLOSE_RECORDS]
    assert await settle(lambda: port_fds(sim_port.path), lambda v: not v) == []


async def _cycle():
    h = await cs.open_corvane_serial()
    await cs.get_firmware_version(h)
    await cs.reboot_device(h)
    await cs.close_device(h)


@pytest.mark.timeout(30)
async def test_no_leaks_across_cycles(sim_port, caplog):
    await _cycle()
    await _cycle()
    base_fds, base_threads = fd_count(), thread_count()
    for _ in range(6):
        await _cycle()
    assert await settle(fd_count, lambda v: v <= base_fds) <= base_fds
    # An idle blocking-pool thread the cycles needed more ends after 10 s.
    assert await settle(thread_count, lambda v: v <= base_threads, timeout=15) <= base_threads
    # A device that goes away while open leaves nothing behind either.
    h = await cs.open_corvane_serial()
    caplog.clear()
    sim_port.unplug(remove=False)
    assert await settle(lambda: reader_end(caplog), lambda v: v is not None, timeout=3.0)
    await cs.close_device(h)
    assert await settle(lambda: port_fds(sim_port.path), lambda v: not v) == []
    assert await settle(fd_count, lambda v: v <= base_fds) <= base_fds
    assert await settle(thread_count, lambda v: v <= base_threads, timeout=15) <= base_threads


# ---- wire robustness ----------------------------------------------------------------------

GOOD = P.firmware_version_payload(sw_version=(3, 1, 4, 1), device_type="ROBUST")
GOOD_DICT = fw_dict("ROBUST", "v3.1.4.1", "v1.0.0.0")
NEXT = P.firmware_version_payload(sw_version=(9, 9, 9, 9), device_type="NEXT")
NEXT_DICT = fw_dict("NEXT", "v9.9.9.9", "v1.0.0.0")
# Noise that can neither hold nor, with a following 0xAA, form a frame header.
NOISE = bytes(b for b in range(256) if b not in (0xAA, 0x55, 0x56)) * 2
GOOD_FRAME = P.encode_frame(0xA7, GOOD)

REPLY_SHAPES = [
    pytest.param([Reply(0xA7, GOOD, split=len(GOOD_FRAME), pause=0.003)], id="byte-by-byte"),
    pytest.param([Reply(0xA7, GOOD, split=[1, 3, 1, 5], pause=0.02)], id="uneven-pieces"),
    pytest.param([Reply(raw=NOISE), Reply(0xA7, GOOD)], id="noise-before"),
    pytest.param([Reply(raw=NOISE[:37] + GOOD_FRAME + NOISE[:11], split=9, pause=0.005)], id="noise-around-split"),
    pytest.param([Reply(0xA7, NEXT, bad_crc=True), Reply(0xA7, GOOD)], id="bad-crc-first"),
    pytest.param([Reply(0xA7, GOOD, swapped=True)], id="swapped-header"),
    pytest.param([Reply(0x99, b"\x01\x02"), Reply(0xA7, GOOD)], id="other-frame-first"),
]


@pytest.mark.timeout(20)
@pytest.mark.parametrize("replies", REPLY_SHAPES)
async def test_reply_shapes_answer_once(sim_device, caplog, replies):
    sim_device.once(0xA6, *replies)
    sim_device.once(0xA6, Reply(0xA7, NEXT))
    async with opened() as h:
        caplog.clear()
        assert await cs.get_firmware_version(h) == GOOD_DICT
        # Nothing stale is left for the next request; its reply comes after
        # every byte of the first one, so by then those are all decoded.
        assert await cs.get_firmware_version(h) == NEXT_DICT
        decoded = [m for m in messages(caplog, SERIAL) if m.startswith("↩ decoded frame: msg_type=0xA7")]
        assert decoded == ["↩ decoded frame: msg_type=0xA7 len=20"] * 2


@pytest.mark.timeout(20)
async def test_concurrent_requests_both_answer(sim_device):
    sim_device.once(0xA6, Reply(0xA7, GOOD, delay=0.05))
    sim_device.once(0xA6, Reply(0xA7, NEXT, delay=0.05))
    async with opened() as h:
        got = await asyncio.gather(cs.get_firmware_version(h), cs.get_firmware_version(h))
    assert sorted(d["device_type"] for d in got) == ["NEXT", "ROBUST"]
    assert len(sim_device.commands_of(0xA6)) == 2


@contextlib.contextmanager
def output_stopped(path):
    """Suspends the host's output on the line (as XOFF would): writes wait."""
    fd = _line(path)
    termios.tcflow(fd, termios.TCOOFF)
    try:
        yield fd
    finally:
        termios.tcflow(fd, termios.TCOON)
        os.close(fd)


@pytest.mark.timeout(20)
async def test_concurrent_commands_never_interleave(sim_port):
    dev = sim_port.device
    async with opened() as h:
        with output_stopped(sim_port.path):
            calls = [cs.reboot_device(h) if i % 2 else cs.get_firmware_version(h) for i in range(120)]
            assert await settle(lambda: waiting_to_write(sim_port.path), bool, timeout=5)
            assert not dev.commands           # everything waits behind the stopped line
        results = await asyncio.gather(*calls)
    assert all(r is None for r in results[1::2])
    assert all(r["sw_version"] == "v1.2.1.0" for r in results[0::2])
    cmds = dev.commands
    assert len(cmds) == 120
    assert dev.decoder.crc_errors == 0 and dev.decoder.discarded_bytes == 0
    assert bytes(dev.received) == b"".join(c.frame.encode() for c in cmds)
    assert sorted(c.msg_type for c in cmds) == [0xA1] * 60 + [0xA6] * 60


# ---- a close and the commands still on their way --------------------------------------------

STALLED = "Write timeout: the port took no bytes for 2 s"
CLOSED = "Device is closed: the command was not sent"


def _stim_params(h, current_ua):
    return cs.set_stimulation_params(h, 0, 3, 0, current_ua, 30000, 1200000, 30000, 1)


def _currents(dev):
    return [struct.unpack_from("<H", c.payload, 4)[0] for c in dev.commands_of(0x43)]


@pytest.mark.timeout(30)
async def test_nothing_of_a_closed_handle_reaches_the_device(sim_port):
    dev = sim_port.device
    dev.once(0x43, lambda frame, device: None)  # the first reply is lost
    h = await cs.open_corvane_serial()
    first = asyncio.ensure_future(_stim_params(h, 1000))
    await settle(lambda: _currents(dev), lambda v: v == [1000], timeout=5)
    # Both wait for their turn behind the first, which waits for its reply.
    waiting = [asyncio.ensure_future(_stim_params(h, ua)) for ua in (1500, 2000)]
    # Their look-ups run on the SDK's threads; then they wait for their turn.
    await asyncio.sleep(0.3)
    assert not any(c.done() for c in [first, *waiting])
    await cs.close_device(h)
    async with opened() as h2:
        await _stim_params(h2, 500)
        with raises_exact(RuntimeError, "Request timeout"):
            await first
        # Never written: the close called them off.
        for call in waiting:
            with raises_exact(RuntimeError, "Request timeout: the command was not sent"):
                await call
        assert await cs.get_firmware_version(h2)
    assert _currents(dev) == [1000, 500]


async def _fill_until_a_write_waits(h, path):
    """Writes firmware segments until one waits for room on the port."""
    chunk = bytes(4096)
    writes = []
    while not waiting_to_write(path):
        writes.append(asyncio.ensure_future(cs.send_ota_segment(h, 0, len(chunk), 0, chunk)))
        await asyncio.sleep(0.005)
        assert len(writes) < 200, "the port never filled"
    return writes


@pytest.mark.timeout(40)
async def test_a_device_that_stops_reading_never_holds_up_a_write_or_a_close(sim_port):
    dev, path = sim_port.device, sim_port.path
    h = await cs.open_corvane_serial()
    dev.stop_reading()
    # A write the port takes nothing of fails after 2 s, its bytes dropped.
    writes = await _fill_until_a_write_waits(h, path)
    t0 = time.monotonic()
    outcomes = await asyncio.gather(*writes, return_exceptions=True)
    assert 1.9 <= time.monotonic() - t0 < 3.5
    assert [str(o) for o in outcomes if isinstance(o, BaseException)] == [STALLED]
    # The port takes bytes again (flushed): the next write goes out.
    assert await cs.set_eeg_gain(h, cs.EegGain.Gain12) is None

    # A close behind a write that waits: the close ends within a few seconds;
    # the commands called before it are written (the flushed port has room
    # again) or refused as the stalled port refuses them, never waited for
    # longer than their write bound; nothing called after it is written.
    writes = await _fill_until_a_write_waits(h, path)
    setter = cs.set_eeg_gain(h, cs.EegGain.Gain24)
    stop = cs.stop_stimulation(h)
    t0 = time.monotonic()
    close = cs.close_device(h)
    after = cs.set_eeg_leadoff_channel_mask(h, 0x5A)
    await close
    assert time.monotonic() - t0 < 5
    outcomes = await asyncio.gather(*writes, return_exceptions=True)
    assert STALLED in [str(o) for o in outcomes if isinstance(o, BaseException)]
    assert {str(o) for o in outcomes if isinstance(o, BaseException)} == {STALLED}
    setter, stop, after = await asyncio.gather(setter, stop, after, return_exceptions=True)
    assert setter is None or str(setter) == STALLED
    assert str(stop) in ("Request timeout", STALLED)
    assert (type(after), str(after)) in [(RuntimeError, CLOSED), (ValueError, "Invalid device handle")]
    # The device reads again; what the flushes left of the old frames is a
    # frame cut short, which it drops after a pause.
    dev.stop_reading(False)
    await quiet(lambda: len(dev.received), hold=0.2)
    dev.decoder = P.FrameDecoder()
    async with opened() as h2:
        assert (await cs.get_firmware_version(h2))["device_type"]
    assert dev.commands_of(0x19) == []


# ---- cancellation of open and close --------------------------------------------------------

async def _stall_close(h, path):
    """Makes close_device(h) wait: a reboot is stuck in its write on the
    stopped line, and the close waits for the commands called before it to
    be written. Returns (reboot future, close future)."""
    reboot = cs.reboot_device(h)
    assert await settle(lambda: waiting_to_write(path), bool, timeout=5), "the reboot waits in its write"
    close = cs.close_device(h)
    # A second close is refused at once: this one has begun.
    with raises_exact(ValueError, f"Invalid or already closed device handle: {h}"):
        await cs.close_device(h)
    assert not reboot.done() and not close.done()
    return reboot, close


@pytest.mark.timeout(20)
async def test_cancelled_open_shuts_device_down(sim_rig, caplog):
    sim_rig.add_corvane("ttyACM0")
    h = await cs.open_corvane_serial()
    second = sim_rig.add_corvane("ttyACM1")        # the one port this process does not hold
    sdk_fds = lambda: port_fds(second.path)  # noqa: E731
    caplog.clear()
    fut = cs.open_corvane_serial()
    # The loop hears nothing until the new port is open (both halves) and the
    # rest of the open runs without a wait: the cancel comes before the
    # handle can reach anyone, whether the open has finished by then or not.
    deadline = time.monotonic() + 5
    while len(sdk_fds()) < 2 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert len(sdk_fds()) == 2
    assert fut.cancel()
    assert fut.cancelled()
    assert await settle(sdk_fds, lambda v: not v) == []
    assert messages(caplog, SERIAL).count("Shutting down serial transport for device: Corvane") == 1
    assert f"Closing the device of an open nobody received, handle: {h + 1}" in messages(caplog, DEVICE_API)
    with raises_exact(ValueError, "Invalid device handle"):
        await cs.get_firmware_version(h + 1)
    assert (await cs.get_firmware_version(h))["device_type"]
    await cs.close_device(h)
    async with opened() as h2:
        assert h2 == h + 2


@pytest.mark.timeout(20)
async def test_cancelled_close_runs_to_its_end(sim_port, caplog):
    path = sim_port.path
    h = await cs.open_corvane_serial()
    with output_stopped(path) as mine:
        reboot, close = await _stall_close(h, path)
        caplog.clear()
        close.cancel()
        with pytest.raises(asyncio.CancelledError):
            await close
        assert len(port_fds(path, exclude=(mine,))) == 2
    assert await reboot is None

    want = [f"Successfully closed and removed serial device for handle: {h}",
            f"Removing all Python callbacks for handle: {h}"]
    assert await settle(lambda: messages(caplog, DEVICE_API), lambda v: v == want) == want
    # Released by whichever of the close and the reboot lets go of it last.
    drop = "Auto-dropping SerialTransport for device: Corvane"
    assert drop in await settle(lambda: messages(caplog, SERIAL), lambda v: drop in v)
    assert await settle(lambda: port_fds(path), lambda v: not v) == []
    with raises_exact(ValueError, "Invalid device handle"):
        await cs.get_firmware_version(h)
    with raises_exact(ValueError, f"Invalid or already closed device handle: {h}"):
        await cs.close_device(h)
