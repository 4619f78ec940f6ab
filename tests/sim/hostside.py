"""Host-side helpers: open and read a port the way the SDK does, and the
SDK's discovery rule. Used by the rig self-tests and handy in SDK tests that
need a second, independent view of the wire."""

from __future__ import annotations

import fcntl
import os
import select
import termios
import time

from . import protocol as P

BAUD = 921600


def open_port(path: str, *, exclusive_then_shared: bool = True) -> int:
    """O_RDWR|O_NOCTTY|O_NONBLOCK, raw 8N1 at 921600 without flow control,
    buffers flushed, TIOCEXCL then TIOCNXCL, flock(LOCK_SH|LOCK_NB)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attrs = termios.tcgetattr(fd)
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = attrs
        iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP
                   | termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON
                   | termios.IXOFF | termios.IXANY)
        oflag &= ~termios.OPOST
        lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG
                   | termios.IEXTEN)
        cflag &= ~(termios.CSIZE | termios.PARENB | termios.CSTOPB | termios.CRTSCTS)
        cflag |= termios.CS8 | termios.CREAD | termios.CLOCAL
        cc[termios.VMIN] = 0
        cc[termios.VTIME] = 0
        termios.tcsetattr(fd, termios.TCSANOW,
                          [iflag, oflag, cflag, lflag, termios.B921600, termios.B921600, cc])
        termios.tcflush(fd, termios.TCIOFLUSH)
        if exclusive_then_shared:
            fcntl.ioctl(fd, termios.TIOCEXCL)
            fcntl.ioctl(fd, termios.TIOCNXCL)
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_available(fd: int, timeout: float, want: int | None = None,
                   grace: float = 0.05) -> bytes:
    """Everything that arrives within `timeout` seconds; with `want`, returns
    early once that many bytes came and nothing more follows for `grace`."""
    p = select.poll()
    p.register(fd, select.POLLIN)
    out = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if want is not None and len(out) >= want:
            left = min(left, grace)
        if left <= 0 or not p.poll(int(left * 1000)):
            return bytes(out)
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            continue
        if not chunk:
            return bytes(out)
        out += chunk


def read_frames(fd: int, count: int, timeout: float = 2.0,
                decoder: P.FrameDecoder | None = None) -> list[P.Frame]:
    """Reads until `count` frames were decoded or the time is up."""
    dec = decoder or P.FrameDecoder()
    frames: list[P.Frame] = []
    p = select.poll()
    p.register(fd, select.POLLIN)
    deadline = time.monotonic() + timeout
    while len(frames) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not p.poll(int(left * 1000)):
            break
        try:
            chunk = os.read(fd, 4096)
        except BlockingIOError:
            continue
        if not chunk:
            break
        frames += dec.decode(chunk)
    return frames


def _read_hex(path: str) -> int | None:
    try:
        with open(path) as f:
            return int(f.read().strip(), 16)
    except (OSError, ValueError):
        return None


def list_usb_ports(sys_class_tty: str = "/sys/class/tty") -> list[tuple[str, int, int]]:
    """(device path, vid, pid) of every tty whose resolved sysfs dir has an
    ancestor with idVendor and idProduct, in directory order."""
    out = []
    for name in os.listdir(sys_class_tty):
        d = os.path.realpath(os.path.join(sys_class_tty, name))
        while d.startswith("/sys/devices/"):
            vid = _read_hex(os.path.join(d, "idVendor"))
            pid = _read_hex(os.path.join(d, "idProduct"))
            if vid is not None and pid is not None:
                out.append(("/dev/" + name, vid, pid))
                break
            d = os.path.dirname(d)
    return out


FAMILY = {(0x5243, 0x0008), (0xCAFE, 0x4012)}


def find_family_ports() -> list[str]:
    return [path for path, vid, pid in list_usb_ports() if (vid, pid) in FAMILY]
