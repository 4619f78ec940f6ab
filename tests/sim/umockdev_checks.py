"""Checks of the umockdev rig. They need the preload from process start, so
test_sim_selftest.py runs this file under umockdev-wrapper in a subprocess
(the name keeps it out of ordinary collection)."""

from __future__ import annotations

import ctypes
import errno
import os
import termios
import threading

import pytest

from sim import protocol as P
from sim import umockdev_rig as um
from sim.device import eeg_records
from sim.hostside import find_family_ports, list_usb_ports, open_port, read_frames


def test_discovery_and_attributes(umockdev_rig):
    umockdev_rig.add_corvane("ttyACM0")
    umockdev_rig.add_corvane("ttyACM1", legacy=True)
    umockdev_rig.add_usb_serial("ttyUSB0", vid=0x1234, pid=0x5678)
    umockdev_rig.add_usb_serial("ttyACM2", vid=0x5243, pid=0x4012)
    umockdev_rig.add_corvane("cu.usbmodem2", aliases=["tty.usbmodem2"])
    umockdev_rig.add_tty("ttyS4")
    umockdev_rig.add_tty("ttyS5", kind="pci")
    umockdev_rig.add_tty("rfcomm0", kind="virtual")
    # listing order of the testbed is unspecified: compare as sets
    assert set(list_usb_ports()) == {
        ("/dev/ttyACM0", 0x5243, 0x0008), ("/dev/ttyACM1", 0xCAFE, 0x4012),
        ("/dev/ttyUSB0", 0x1234, 0x5678), ("/dev/ttyACM2", 0x5243, 0x4012),
        ("/dev/cu.usbmodem2", 0x5243, 0x0008), ("/dev/tty.usbmodem2", 0x5243, 0x0008)}
    assert set(find_family_ports()) == {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/cu.usbmodem2",
                                        "/dev/tty.usbmodem2"}
    assert {"ttyS4", "ttyS5", "rfcomm0"} <= set(os.listdir("/sys/class/tty"))
    with open(os.path.join(umockdev_rig.ports[1].usb_dir, "idVendor")) as f:
        assert f.read() == "cafe\n"


def test_open_like_the_sdk_and_ask_firmware(umockdev_port, umockdev_rig):
    fd = open_port(umockdev_port.path)
    try:
        assert termios.tcgetattr(fd)[4] == termios.B921600
        os.write(fd, P.encode_frame(P.CMD_FIRMWARE_VERSION))
        assert read_frames(fd, 1) == [P.Frame(0xA7, umockdev_port.device.firmware)]
        assert umockdev_port.device.wait_for_commands(0xA6)
        reqs = umockdev_rig.ioctl_requests()
        assert reqs[-2:] == [termios.TIOCEXCL, termios.TIOCNXCL]
    finally:
        os.close(fd)


def test_alias_shares_the_line(umockdev_rig):
    umockdev_rig.add_corvane("cu.usbmodem4", aliases=["tty.usbmodem4"])
    fd = open_port("/dev/tty.usbmodem4")
    os.write(fd, P.encode_frame(0xA6))
    assert read_frames(fd, 1)[0].msg_type == 0xA7
    os.close(fd)


def test_ioctl_with_interpreter_lock_held(umockdev_port):
    """A native caller that keeps the Python lock across ioctl() (as a
    binding might) must not hang the handler."""
    if um._Lib.get().native is None:
        pytest.skip("ctypes handler needs the interpreter lock: this would hang")
    fd = open_port(umockdev_port.path, exclusive_then_shared=False)
    libc = ctypes.PyDLL(None)   # PyDLL: the call keeps the lock
    libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong]
    assert libc.ioctl(fd, termios.TIOCEXCL) == 0
    assert libc.ioctl(fd, termios.TIOCNXCL) == 0
    os.close(fd)


def test_failing_ioctl_injection(umockdev_port, umockdev_rig):
    umockdev_rig.fail_ioctl(termios.TIOCNXCL, errno.EBUSY)
    with pytest.raises(OSError) as e:
        open_port(umockdev_port.path)
    assert e.value.errno == errno.EBUSY


def test_stream_unplug_and_replug(umockdev_rig):
    port = umockdev_rig.add_corvane("ttyACM0")
    fd = open_port(port.path)
    port.device.stream(P.EEG, eeg_records(), rate=200)
    assert len(read_frames(fd, 5)) == 5
    port.unplug()
    while True:
        chunk = os.read(fd, 65536)   # drain, then end of data
        if not chunk:
            break
    with pytest.raises(OSError):
        os.write(fd, b"x")
    os.close(fd)
    assert not os.path.exists("/dev/ttyACM0")
    assert "ttyACM0" not in os.listdir("/sys/class/tty")
    with pytest.raises(FileExistsError):
        umockdev_rig.add_corvane("ttyACM0")
    again = umockdev_rig.add_corvane("ttyACM1")
    fd = open_port(again.path)
    os.write(fd, P.encode_frame(0xA6))
    assert read_frames(fd, 1)[0].msg_type == 0xA7
    os.close(fd)


def test_close_restores_real_sys():
    real = set(os.listdir("/sys/class/tty"))
    with um.UMockdevRig() as rig:
        rig.add_corvane("ttyACM0").device.stream(P.EEG, eeg_records(), rate=500)
        assert set(os.listdir("/sys/class/tty")) == {"ttyACM0"}
    assert set(os.listdir("/sys/class/tty")) == real
    assert not [t for t in threading.enumerate() if t.name.startswith("sim-")]


def test_empty_testbed_lists_no_ports(umockdev_rig):
    assert os.listdir("/sys/class/tty") == []
    assert list_usb_ports() == []
