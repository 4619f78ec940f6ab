"""Self-test of the simulator: codec, device model, and the namespace rig
seen from the host side exactly as the SDK will use it."""

from __future__ import annotations

import errno
import fcntl
import os
import select
import shutil
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from sim import protocol as P
from sim import namespace as ns
from sim.device import (NEVER, Numbered, Reply, SimDevice, answer, answer_cut, answer_late,
                        answer_short, counter_records, eeg_records)
from sim.hostside import find_family_ports, list_usb_ports, open_port, read_available, read_frames
from sim.rig import CURRENT_PID, CURRENT_VID, LEGACY_PID, LEGACY_VID, NamespaceRig
from sim.transport import PtyTransport

# --------------------------------------------------------------------------
# codec


def test_crc8_check_value():
    assert P.crc8(b"123456789") == 0xF4


@pytest.mark.parametrize("msg_type,payload,v2,swapped,wire", [
    (0xA6, b"", True, False, "AA 56 03 00 A6 00 00 F5"),
    (0xA1, b"", True, False, "AA 56 03 00 A1 00 00 E3"),
    (0x14, b"\x00", True, False, "AA 56 04 00 14 01 00 00 C5"),
    (0xA1, b"", False, False, "AA 55 02 00 A1 00 FC"),
])
def test_encode_frame_vectors(msg_type, payload, v2, swapped, wire):
    data = P.encode_frame(msg_type, payload, v2=v2, swapped=swapped)
    assert data == bytes.fromhex(wire)
    # swapped: only the header bytes reverse, the CRC covers the new order
    sw = P.encode_frame(msg_type, payload, v2=v2, swapped=True)
    assert sw[:2] == data[1::-1] and sw[2:-1] == data[2:-1]
    assert sw[-1] == P.crc8(sw[:-1])
    assert P.FrameDecoder().decode(sw) == [P.Frame(msg_type, payload, v2, True)]


@pytest.mark.parametrize("v2,size,text", [
    (True, 65536, "V2 TLV payload length must not exceed 65535 bytes (got 65536)"),
    (False, 256, "V1 TLV payload length must not exceed 255 bytes (got 256)"),
])
def test_encode_frame_too_long(v2, size, text):
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        P.encode_frame(0x10, bytes(size), v2=v2)


def test_encode_frame_refuses_area_over_16_bits():
    with pytest.raises(ValueError):
        P.encode_frame(0x10, bytes(65533))


GOOD = P.encode_frame(0xA7, b"\x01\x02")


@pytest.mark.parametrize("name,chunks,frames,crc_errors", [
    ("noise before", [b"\x01\x02\x03" + GOOD], [P.Frame(0xA7, b"\x01\x02")], 0),
    ("byte by byte", [bytes([b]) for b in GOOD], [P.Frame(0xA7, b"\x01\x02")], 0),
    ("bad crc then good", [P.with_bad_crc(GOOD) + GOOD], [P.Frame(0xA7, b"\x01\x02")], 1),
    ("two in one chunk", [GOOD + P.encode_frame(0x1F, b"x")],
     [P.Frame(0xA7, b"\x01\x02"), P.Frame(0x1F, b"x")], 0),
    ("header byte kept across chunks", [b"\x00" * 6 + GOOD[:1], GOOD[1:]],
     [P.Frame(0xA7, b"\x01\x02")], 0),
    ("v1 frame with L=1 is consumed", [P.frame_from_area(b"\x10", v2=False) + b"\x00"], [], 0),
    ("multi-TLV area is the payload",
     [P.encode_frame_tlvs([(0x34, b"\x02"), (0x35, b"\x03")])],
     [P.Frame(0x34, bytes.fromhex("3401000235010003"))], 0),
], ids=lambda v: v if isinstance(v, str) else "")
def test_decoder(name, chunks, frames, crc_errors):
    dec = P.FrameDecoder()
    got = []
    for c in chunks:
        got += dec.decode(c)
    assert got == frames
    assert dec.crc_errors == crc_errors


def test_decoder_leaves_incomplete_v2_frame_buffered():
    dec = P.FrameDecoder()
    frame = P.encode_frame(0xA6)
    assert dec.decode(frame[:7]) == []
    assert bytes(dec.buffer) == frame[:7]
    assert dec.decode(frame[7:]) == [P.Frame(0xA6)]


def test_parse_tlvs():
    assert P.parse_tlvs(bytes.fromhex("3401000235010003")) == [(0x34, b"\x02"), (0x35, b"\x03")]
    assert P.parse_tlvs(bytes.fromhex("010500AABB")) == []
    assert P.parse_tlvs(bytes.fromhex("01000002")) == [(1, b"")]
    assert P.parse_tlvs(bytes.fromhex("0101AA0200"), is_v2=False) == [(1, b"\xAA"), (2, b"")]


# --------------------------------------------------------------------------
# records


@pytest.mark.parametrize("record,wire", [
    (P.imu_record(16384, -16384, 32767, -32768, 1, -1), "0040 00C0 FF7F 0080 0100 FFFF"),
    (P.mag_record(1, -1, 32767), "0100 FFFF FF7F"),
    (P.adc_record(4095, 2048, 0, 65535, 1), "FF0F 0008 0000 FFFF 0100"),
    (P.battery_status_record(85, 3600, -10, 1000, 2), "55 100E F6FF E803 02"),
    (P.ces_subpacket(1, [10, 11, 12, 13]) + P.ces_subpacket(2, []),
     "0100 02 0A000B000C000D00 0200 00"),
    (P.ces_subpacket(1, [10, 11], sample_count=2), "0100 02 0A000B00"),
    (P.electrode_status_record(3, 1, 0x0102, 2, 3, 0xFFFF), "03 01 0201 0200 0300 FFFF"),
    (P.contact_test_status_record(1, 3, 2, 3, 10, 20, 30, 40), "01 03 02 03 0A00 1400 1E00 2800"),
    (P.contact_test_progress_record(1, 3, 0, 50), "01 03 00 32"),
    (P.contact_test_measurement_record(3, 0, 100, 200, 1, 2, 3, 4, 10000, 0xFFFFFFFF),
     "03 00 6400 C800 0100 0200 0300 0400 10270000 FFFFFFFF"),
    (P.eeg_record(0xFFFFFF, 35, 1, P.LEADOFF_OFF, 0xFF,
                  [8388607, -8388608, -1, 1, 0, 0, 0, 0x123456]),
     "FFFFFF 000023 01 FF FF 7FFFFF 800000 FFFFFF 000001 000000 000000 000000 123456"),
])
def test_record_bytes(record, wire):
    assert record == bytes.fromhex(wire)


@pytest.mark.parametrize("msg_type,record", [
    (P.EEG, P.eeg_record(0, 0)),
    (P.IMU, P.imu_record(0, 0, 0, 0, 0, 0)),
    (P.MAG, P.mag_record(0, 0, 0)),
    (P.ADC, P.adc_record(0, 0, 0, 0, 0)),
    (P.ELECTRODE_STATUS, P.electrode_status_record(0, 0, 0, 0, 0, 0)),
    (P.CONTACT_TEST_STATUS, P.contact_test_status_record(0, 0, 0, 0, 0, 0, 0, 0)),
    (P.CONTACT_TEST_PROGRESS, P.contact_test_progress_record(0, 0, 0, 0)),
    (P.CONTACT_TEST_MEASUREMENT, P.contact_test_measurement_record(*[0] * 10)),
    (P.BATTERY_STATUS, P.battery_status_record(0, 0, 0, 0, 0)),
])
def test_record_sizes(msg_type, record):
    assert len(record) == P.RECORD_SIZE[msg_type]


@pytest.mark.parametrize("call", [
    lambda: P.eeg_record(0x1000000, 0),
    lambda: P.eeg_record(0, 0, adc_values=[0x800000] + [0] * 7),
    lambda: P.eeg_record(0, 0, adc_values=[0] * 7),
    lambda: P.imu_record(32768, 0, 0, 0, 0, 0),
    lambda: P.battery_status_record(256, 0, 0, 0, 0),
    lambda: P.ces_subpacket(0, [1, 2, 3]),
    lambda: P.firmware_version_payload(device_type="x" * 13),
])
def test_record_out_of_range(call):
    with pytest.raises((ValueError, struct.error)):
        call()


def test_firmware_payload():
    fw = P.firmware_version_payload(1, 2, "ABC")
    assert fw == bytes.fromhex("01000000 02000000") + b"ABC" + b"\0" * 9
    assert P.firmware_version_payload((1, 2, 1, 0))[:4] == bytes.fromhex("00010201")
    assert P.version_text((1, 2, 1, 0)) == "v1.2.1.0" == P.version_text(0x01020100)
    assert len(P.firmware_version_payload(extra=b"12345")) == 25


# --------------------------------------------------------------------------
# device model over a bare pty (host side = the slave, as the SDK has it)


@pytest.fixture
def pty_device():
    tr = PtyTransport()
    dev = SimDevice(tr, name="bare")
    fd = open_port(tr.slave_name)
    yield dev, fd
    os.close(fd)
    dev.close()
    tr.close()


def request(fd, msg_type=P.CMD_FIRMWARE_VERSION, payload=b""):
    os.write(fd, P.encode_frame(msg_type, payload))


def test_firmware_request_is_answered_and_recorded(pty_device):
    dev, fd = pty_device
    t0 = time.monotonic()
    request(fd)
    frames = read_frames(fd, 1)
    assert frames == [P.Frame(P.REPLY_FIRMWARE_VERSION, dev.firmware)]
    cmds = dev.wait_for_commands(P.CMD_FIRMWARE_VERSION)
    assert [c.frame for c in cmds] == [P.Frame(0xA6)]
    assert t0 <= cmds[0].time <= time.monotonic()


def test_firmware_payload_is_configurable():
    tr = PtyTransport()
    custom = P.firmware_version_payload((2, 0, 0, 7), (1, 1, 0, 0), "ZZ")
    with SimDevice(tr, firmware=custom) as dev:
        fd = open_port(tr.slave_name)
        request(fd)
        assert read_frames(fd, 1) == [P.Frame(0xA7, custom)]
        assert dev.firmware == custom
        os.close(fd)
    tr.close()


FW = P.firmware_version_payload()


@pytest.mark.parametrize("name,replies,expect_wire,min_delay", [
    ("never", NEVER, b"", 0.0),
    ("late", (answer_late(0xA7, FW, delay=0.3),), P.encode_frame(0xA7, FW), 0.3),
    ("short payload", (answer_short(0xA7, FW, 7),), P.encode_frame(0xA7, FW[:7]), 0.0),
    ("cut frame", (answer_cut(0xA7, FW, 10),), P.encode_frame(0xA7, FW)[:10], 0.0),
    ("two replies", (answer(0x10, b"a"), answer(0x11, b"b")),
     P.encode_frame(0x10, b"a") + P.encode_frame(0x11, b"b"), 0.0),
    ("swapped", (answer(0xA7, FW, swapped=True),), P.encode_frame(0xA7, FW, swapped=True), 0.0),
    ("bad crc", (answer(0xA7, FW, bad_crc=True),), P.with_bad_crc(P.encode_frame(0xA7, FW)),
     0.0),
    ("raw bytes", (Reply(raw=b"\x01\x02\x03"),), b"\x01\x02\x03", 0.0),
], ids=lambda v: v if isinstance(v, str) else "")
def test_reply_table(pty_device, name, replies, expect_wire, min_delay):
    dev, fd = pty_device
    dev.on(P.CMD_FIRMWARE_VERSION, *replies)
    t0 = time.monotonic()
    request(fd)
    got = (read_available(fd, 1.0 + min_delay, want=len(expect_wire), grace=0.1)
           if expect_wire else read_available(fd, 0.3))
    assert got == expect_wire
    if expect_wire:
        assert time.monotonic() - t0 >= min_delay
    assert len(dev.commands_of(P.CMD_FIRMWARE_VERSION)) == 1


def test_handler_once_and_unknown_codes(pty_device):
    dev, fd = pty_device
    dev.on(0x30, lambda f, d: answer(0x31, f.payload[::-1]))
    dev.once(0x30, answer(0x32, b"first"))
    for p in (b"ab", b"cd"):
        request(fd, 0x30, p)
    request(fd, 0x77)  # no entry: recorded, not answered
    frames = read_frames(fd, 2)
    assert frames == [P.Frame(0x32, b"first"), P.Frame(0x31, b"dc")]
    assert read_available(fd, 0.2) == b""
    assert [c.msg_type for c in dev.wait_for_commands(count=3)] == [0x30, 0x30, 0x77]


def test_late_reply_does_not_hold_back_others(pty_device):
    dev, fd = pty_device
    dev.on(0x40, answer_late(0x41, b"", delay=0.4))
    dev.on(0x50, answer(0x51))
    request(fd, 0x40)
    request(fd, 0x50)
    assert [f.msg_type for f in read_frames(fd, 2, timeout=1.5)] == [0x51, 0x41]


def test_numbered_replies_tell_requests_apart_in_order(pty_device):
    # Request 1 answered late, 2 lost, 3 at once: 3's reply still comes
    # after 1's, and each carries its request's number.
    dev, fd = pty_device
    numbered = Numbered(lambda n: answer(0x41, bytes([n])), delay={1: 0.3}, lost={2})
    dev.on(0x40, numbered)
    t0 = time.monotonic()
    for _ in range(3):
        request(fd, 0x40)
    assert read_frames(fd, 2, timeout=1.5) == [P.Frame(0x41, b"\x01"), P.Frame(0x41, b"\x03")]
    assert time.monotonic() - t0 >= 0.3
    assert read_available(fd, 0.2) == b""
    assert numbered.count == 3
    assert t0 <= numbered.came[1] <= numbered.came[2] <= numbered.came[3] <= time.monotonic()


def test_split_write_arrives_in_pieces(pty_device):
    dev, fd = pty_device
    frame = P.encode_frame(0xA7, FW)
    dev.on(P.CMD_FIRMWARE_VERSION, answer(0xA7, FW, split=[5, 10], pause=0.25))
    request(fd)
    first = read_available(fd, 0.15)
    assert first == frame[:5]
    rest = read_available(fd, 1.0, want=len(frame) - 5)
    assert first + rest == frame


def test_send_split_and_noise(pty_device):
    dev, fd = pty_device
    noise = dev.inject_noise(20, seed=1)
    assert len(noise) == 20 and 0xAA not in noise
    frame = P.encode_frame(0x1F, P.eeg_record(1, 2))
    t0 = time.monotonic()
    dev.send_split(frame, 3, pause=0.1)
    assert time.monotonic() - t0 >= 0.2
    wire = read_available(fd, 1.0, want=len(noise + frame))
    assert wire == noise + frame
    dec = P.FrameDecoder()
    assert [f.msg_type for f in dec.decode(wire)] == [0x1F]
    assert dec.discarded_bytes == 20


def test_crc_broken_and_swapped_frames_on_wire(pty_device):
    dev, fd = pty_device
    bad = dev.send_frame(0x2F, P.imu_record(1, 2, 3, 4, 5, 6), bad_crc=True)
    sw = dev.send_frame(0x3F, P.mag_record(1, 2, 3), swapped=True, v2=False)
    wire = read_available(fd, 1.0, want=len(bad + sw))
    assert wire == bad + sw
    assert bad[-1] != P.crc8(bad[:-1]) and sw[:2] == b"\x55\xAA"
    dec = P.FrameDecoder()
    assert dec.decode(wire) == [P.Frame(0x3F, P.mag_record(1, 2, 3), False, True)]
    assert dec.crc_errors == 1


def test_silence_mutes_replies_and_streams(pty_device):
    dev, fd = pty_device
    dev.silence()
    request(fd)
    s = dev.stream(P.MAG, lambda i: P.mag_record(i, 0, 0), rate=100, frames=10)
    assert s.join(2.0)
    assert read_available(fd, 0.3) == b""
    assert s.frames_dropped == 10 and s.frames_sent == 0
    assert len(dev.wait_for_commands(P.CMD_FIRMWARE_VERSION)) == 1
    dev.resume()
    request(fd)
    assert read_frames(fd, 1) == [P.Frame(0xA7, FW)]


@pytest.mark.parametrize("rate,records_per_frame,frames", [(200, 1, 60), (50, 10, 15)])
def test_stream_rate_and_content(pty_device, rate, records_per_frame, frames):
    dev, fd = pty_device
    t0 = time.monotonic()
    s = dev.stream(P.EEG, eeg_records(start_seq=100), rate=rate,
                   records_per_frame=records_per_frame, frames=frames)
    got = read_frames(fd, frames, timeout=3.0)
    elapsed = time.monotonic() - t0
    assert s.join(1.0)
    assert len(got) == frames == s.frames_sent
    # frame k is due at k/rate: the last at (frames-1)/rate
    assert elapsed >= (frames - 1) / rate * 0.9
    assert elapsed < (frames - 1) / rate + 1.0
    seqs = []
    for f in got:
        assert f.msg_type == P.EEG and len(f.payload) == 33 * records_per_frame
        seqs += [int.from_bytes(f.payload[i:i + 3], "big")
                 for i in range(0, len(f.payload), 33)]
    assert seqs == list(range(100, 100 + frames * records_per_frame))


def test_stream_ends_with_records_and_on_stop(pty_device):
    dev, fd = pty_device
    finite = dev.stream(P.ADC, [P.adc_record(i, 0, 0, 0, 0) for i in range(5)],
                        rate=None, records_per_frame=2)
    assert finite.join(1.0)
    assert [len(f.payload) for f in read_frames(fd, 3)] == [20, 20, 10]
    endless = dev.stream(P.IMU, counter_records(12), rate=100)
    deadline = time.monotonic() + 5
    while endless.frames_sent == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    endless.stop()
    assert not endless.running
    n = endless.frames_sent
    time.sleep(0.1)
    assert endless.frames_sent == n > 0


def test_stream_mutate_corrupts_chosen_frames(pty_device):
    dev, fd = pty_device
    s = dev.stream(P.MAG, lambda i: P.mag_record(i, 0, 0), rate=None, frames=6,
                   mutate=lambda i, data: P.with_bad_crc(data) if i % 2 else data)
    assert s.join(1.0)
    dec = P.FrameDecoder()
    frames = read_frames(fd, 3, decoder=dec)
    assert [int.from_bytes(f.payload[:2], "little") for f in frames] == [0, 2, 4]
    assert read_available(fd, 0.1) == b"" and dec.crc_errors == 3


def test_unplug_hangs_up_the_host_side(pty_device):
    dev, fd = pty_device
    s = dev.stream(P.EEG, eeg_records(), rate=200)
    assert read_frames(fd, 2)
    dev.unplug()
    assert not s.running
    p = select.poll()
    p.register(fd, select.POLLIN)
    (_, ev), = p.poll(1000)
    assert ev & select.POLLHUP
    # drain what was in flight, then end of data
    deadline = time.monotonic() + 1.0
    while os.read(fd, 65536) and time.monotonic() < deadline:
        pass
    assert os.read(fd, 10) == b""
    with pytest.raises(OSError) as e:
        os.write(fd, P.encode_frame(0xA6))
    assert e.value.errno == errno.EIO


def test_close_stops_every_thread():
    tr = PtyTransport()
    dev = SimDevice(tr, name="stopme")
    dev.on(0x60, answer_late(0x61, b"", delay=30))
    fd = open_port(tr.slave_name)
    request(fd, 0x60)
    dev.wait_for_commands(0x60)
    dev.stream(P.EEG, eeg_records(), rate=1000)
    dev.stream(P.IMU, counter_records(12), rate=None)  # host never reads: blocks on a full pty
    time.sleep(0.2)
    t0 = time.monotonic()
    dev.close()
    assert time.monotonic() - t0 < 1.0
    assert not [t for t in threading.enumerate() if t.name.startswith("sim-stopme")
                or (t.name.startswith("sim-stream") and t.is_alive())]
    os.close(fd)
    tr.close()


def test_line_rate_paces_output():
    tr = PtyTransport()
    with SimDevice(tr, line_rate=20000) as dev:   # 2000 bytes/s
        fd = open_port(tr.slave_name)
        t0 = time.monotonic()
        dev.send_raw(bytes(100))
        dev.send_raw(bytes(300))
        assert len(read_available(fd, 2.0, want=400)) == 400
        assert time.monotonic() - t0 >= 0.18   # 400 bytes * 10 bits / 20000 baud
        os.close(fd)
    tr.close()


def test_bad_frames_from_the_host_are_counted_not_answered(pty_device):
    dev, fd = pty_device
    os.write(fd, P.with_bad_crc(P.encode_frame(0xA6)) + b"\x00\x01")
    request(fd)
    assert read_frames(fd, 1) == [P.Frame(0xA7, FW)]
    assert len(dev.commands) == 1 and dev.decoder.crc_errors == 1
    assert bytes(dev.received).startswith(P.with_bad_crc(P.encode_frame(0xA6)))


def test_handler_errors_are_kept(pty_device):
    dev, fd = pty_device
    dev.on(0x70, lambda f, d: 1 / 0)
    request(fd, 0x70)
    request(fd)
    assert read_frames(fd, 1) == [P.Frame(0xA7, FW)]  # the device keeps working
    assert len(dev.errors) == 1 and isinstance(dev.errors[0], ZeroDivisionError)


# --------------------------------------------------------------------------
# namespace rig


def test_session_is_in_a_private_namespace(sim_rig):
    assert ns.in_private_namespace()
    with open("/proc/self/mountinfo") as f:
        root = [l.split() for l in f if l.split()[4] == "/"]
    # no "shared:N" optional field on /: nothing propagates to the host
    assert root and not any(field.startswith("shared:") for line in root for field in line[6:])


def test_open_like_the_sdk_and_ask_firmware(sim_port):
    assert os.path.realpath(sim_port.path) == sim_port.path  # a node, not a link
    fd = open_port(sim_port.path)
    try:
        import termios
        attrs = termios.tcgetattr(fd)
        assert attrs[4] == attrs[5] == termios.B921600
        # shared lock taken; an exclusive one from another descriptor is refused
        other = os.open(sim_port.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        with pytest.raises(BlockingIOError):
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.close(other)
        request(fd)
        assert read_frames(fd, 1) == [P.Frame(0xA7, sim_port.device.firmware)]
        assert sim_port.device.wait_for_commands(0xA6)[0].frame == P.Frame(0xA6)
    finally:
        os.close(fd)


def test_discovery_finds_exactly_the_family(sim_rig):
    ports = {
        "cur": sim_rig.add_corvane("ttyACM0"),
        "leg": sim_rig.add_corvane("ttyACM1", legacy=True),
        "other": sim_rig.add_usb_serial("ttyUSB0", vid=0x1234, pid=0x5678, layout="usb-serial"),
        "mix1": sim_rig.add_usb_serial("ttyACM2", vid=CURRENT_VID, pid=LEGACY_PID),
        "mix2": sim_rig.add_usb_serial("ttyACM3", vid=LEGACY_VID, pid=CURRENT_PID),
        "mac": sim_rig.add_usb_serial("cu.usbmodem10", aliases=["tty.usbmodem10"]),
        "mac2": sim_rig.add_corvane("cu.usbmodem2", aliases=["tty.usbmodem1"], serial=None),
        "pnp": sim_rig.add_tty("ttyS4"),
        "pci": sim_rig.add_tty("ttyS5", kind="pci"),
        "bt": sim_rig.add_tty("rfcomm0", kind="virtual"),
    }
    usb = list_usb_ports()
    assert usb == [
        ("/dev/ttyACM0", 0x5243, 0x0008), ("/dev/ttyACM1", 0xCAFE, 0x4012),
        ("/dev/ttyUSB0", 0x1234, 0x5678), ("/dev/ttyACM2", 0x5243, 0x4012),
        ("/dev/ttyACM3", 0xCAFE, 0x0008),
        ("/dev/cu.usbmodem10", 0x5243, 0x0008), ("/dev/tty.usbmodem10", 0x5243, 0x0008),
        ("/dev/cu.usbmodem2", 0x5243, 0x0008), ("/dev/tty.usbmodem1", 0x5243, 0x0008),
    ]
    assert find_family_ports() == ["/dev/ttyACM0", "/dev/ttyACM1", "/dev/cu.usbmodem10",
                                   "/dev/tty.usbmodem10", "/dev/cu.usbmodem2",
                                   "/dev/tty.usbmodem1"]
    # the host's own non-USB ttys are listed too, and every port has a node
    names = os.listdir("/sys/class/tty")
    assert {"ttyS4", "ttyS5", "rfcomm0", "ttyS0", "tty0"} <= set(names)
    for p in ports.values():
        for path in p.paths:
            assert os.stat(path).st_rdev == os.stat(p.slave_path).st_rdev
    usb_dir = ports["leg"].usb_dir
    for attr, text in [("idVendor", "cafe"), ("idProduct", "4012"), ("serial", "CV0001"),
                       ("manufacturer", "Corvane"), ("product", "Corvane EEG")]:
        with open(os.path.join(usb_dir, attr)) as f:
            assert f.read() == text + "\n"
    assert not os.path.exists(os.path.join(ports["mac2"].usb_dir, "serial"))
    dev_link = os.path.realpath("/sys/class/tty/ttyACM0/device")
    assert os.path.basename(os.path.realpath(os.path.join(dev_link, "subsystem"))) == "usb"
    assert os.path.basename(os.path.realpath(os.path.join(dev_link, "driver"))) == "cdc_acm"
    # one line behind both names of a macOS-style pair
    fd = open_port("/dev/tty.usbmodem10")
    request(fd)
    assert read_frames(fd, 1)[0].msg_type == 0xA7
    os.close(fd)


def test_two_devices_stream_independently(sim_rig):
    a = sim_rig.add_corvane("ttyACM0")
    b = sim_rig.add_corvane("ttyACM1", legacy=True)
    fa, fb = open_port(a.path), open_port(b.path)
    try:
        a.device.stream(P.EEG, eeg_records(), rate=200, frames=20)
        b.device.stream(P.IMU, counter_records(12), rate=200, frames=20)
        ga, gb = read_frames(fa, 20), read_frames(fb, 20)
        assert {f.msg_type for f in ga} == {P.EEG} and len(ga) == 20
        assert {f.msg_type for f in gb} == {P.IMU} and len(gb) == 20
    finally:
        os.close(fa)
        os.close(fb)


def test_unplug_removes_port_and_replug_under_new_name(sim_rig):
    port = sim_rig.add_corvane("ttyACM0")
    fd = open_port(port.path)
    try:
        port.unplug()
        assert os.read(fd, 10) == b""
        assert not os.path.lexists("/dev/ttyACM0")
        assert "ttyACM0" not in os.listdir("/sys/class/tty")
        assert not os.path.exists(port.usb_dir)
        assert find_family_ports() == []
        with pytest.raises(FileNotFoundError):
            open_port("/dev/ttyACM0")
    finally:
        os.close(fd)
    again = sim_rig.add_corvane("ttyACM1")
    assert find_family_ports() == ["/dev/ttyACM1"]
    fd = open_port(again.path)
    request(fd)
    assert read_frames(fd, 1)[0].msg_type == 0xA7
    os.close(fd)


def test_host_can_close_and_reopen(sim_port):
    for _ in range(3):
        fd = open_port(sim_port.path)
        request(fd)
        assert read_frames(fd, 1)[0].msg_type == 0xA7
        os.close(fd)
    assert len(sim_port.device.commands) == 3


def test_port_without_device_leaves_master_to_the_test(sim_rig):
    port = sim_rig.add_usb_serial("ttyACM0", device=False)
    assert port.device is None
    fd = open_port(port.path)
    os.write(fd, b"ping")
    assert port.transport.read(64, 1.0) == b"ping"
    port.transport.write(b"pong")
    assert read_available(fd, 1.0, want=4) == b"pong"
    os.close(fd)


def test_rig_close_restores_sys_and_dev():
    if os.geteuid() != 0 or not ns.in_private_namespace():
        pytest.skip("needs the namespace")
    before_tty = sorted(os.listdir("/sys/class/tty"))
    before_dev = sorted(os.listdir("/dev"))
    with NamespaceRig() as rig:
        rig.add_corvane("ttyACM0").device.stream(P.EEG, eeg_records(), rate=500)
        assert os.path.exists("/dev/ttyACM0")
    assert sorted(os.listdir("/sys/class/tty")) == before_tty
    assert sorted(os.listdir("/dev")) == before_dev
    assert not [t for t in threading.enumerate() if t.name.startswith("sim-")]


def test_reexec_when_threads_already_run(tmp_path):
    """A session that already has threads at configure time is re-executed
    under unshare and ends up in a namespace of its own."""
    if os.geteuid() != 0:
        pytest.skip("needs root")
    (tmp_path / "conftest.py").write_text(textwrap.dedent("""
        import threading, time
        threading.Thread(target=time.sleep, args=(3,), daemon=True).start()
        from sim.plugin import *
    """))
    (tmp_path / "test_inner.py").write_text(textwrap.dedent("""
        import os
        def test_inner(sim_port):
            print("NS", os.stat("/proc/self/ns/mnt").st_ino)
            assert os.path.exists(sim_port.path)
    """))
    env = dict(os.environ)
    env.pop(ns.ENV_MARK, None)
    env.pop(ns.ENV_PARENT, None)
    tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = tests_dir + os.pathsep + env.get("PYTHONPATH", "")
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider",
                        str(tmp_path)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    inner = [l for l in r.stdout.splitlines() if l.startswith("NS ")]
    assert inner and int(inner[0].split()[1]) != ns.mount_ns_id()
    assert "1 passed" in r.stdout


# --------------------------------------------------------------------------
# umockdev rig: its checks need the preload from process start


@pytest.mark.parametrize("handler", ["c", "python"])
def test_umockdev_rig_under_wrapper(handler):
    from sim import umockdev_rig as um
    if not shutil.which("umockdev-wrapper"):
        pytest.skip("umockdev not installed")
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(here) + os.pathsep + env.get("PYTHONPATH", "")
    env["CORVANE_SIM_UMOCKDEV_PYHANDLER"] = "1" if handler == "python" else "0"
    r = subprocess.run(um.wrapper_command([sys.executable, "-m", "pytest", "-q", "-rs",
                                           "-p", "no:cacheprovider",
                                           os.path.join(here, "umockdev_checks.py")]),
                       env=env, capture_output=True, text=True, timeout=60)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    skipped_ok = 1 if handler == "python" else 0   # the interpreter-lock check
    assert f"{8 - skipped_ok} passed" in out, out
