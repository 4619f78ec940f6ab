"""Firmware-update model of the simulated device.

The device answers the start command (0xA3) and every segment (0xA5) at
once with one status frame (0xA4: status byte, little-endian offset, one
TLV), asking for the offset it wants next; it reassembles the image and,
once it has every byte, checks the size and MD5 announced by the start and
answers Verifying (or Success), or Failed when they do not match.

Scenarios, set before the update:

    ota.repeat = {512}          # after the segment at 512, ask for 512 again (once)
    ota.back = {1024: 0}        # after the segment at 1024, ask for 0 (once)
    ota.ask_end = True          # ask for the end offset once, then finish 0.1 s later
    ota.finish = SUCCESS        # instead of VERIFYING
    ota.after_finish = [(0.3, FAILED)]   # statuses sent unprompted after the finish
    ota.fault("start", "silent")         # or an offset of a received segment;
    ota.fault(512, "failed")             # kinds: silent, failed, short, ("state", n)
"""

from __future__ import annotations

import hashlib
import struct
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING

from . import protocol as P

if TYPE_CHECKING:
    from .device import Reply, SimDevice

CMD_START_OTA = 0xA3
REPLY_OTA_STATUS = 0xA4
CMD_OTA_SEGMENT = 0xA5

IDLE, DOWNLOADING, VERIFYING, SUCCESS, FAILED, DFU_REBOOTING = range(6)

# Larger announced images are not reassembled (raw commands with any size).
MAX_IMAGE = 64 << 20


def status_payload(status: int, offset: int) -> bytes:
    return struct.pack("<BI", status, offset)


@dataclass(frozen=True)
class Segment:
    offset: int
    length: int     # the length field as sent
    seq: int
    data: bytes


class OtaModel:
    def __init__(self, device: "SimDevice"):
        self.device = device
        self._lock = threading.Lock()
        self.repeat: set[int] = set()
        self.back: dict[int, int] = {}
        self.ask_end = False
        self.finish = VERIFYING
        self.after_finish: list[tuple[float, int]] = []
        self._faults: dict[object, object] = {}
        self.reset()
        device.on(CMD_START_OTA, self._on_start)
        device.on(CMD_OTA_SEGMENT, self._on_segment)

    def reset(self) -> None:
        """Forgets the image and what was received (scenarios stay)."""
        with self._lock:
            self.size = 0
            self.md5 = ""
            self.image = bytearray()
            self._have = bytearray()
            self.segments: list[Segment] = []
            self.starts = 0
            self.statuses: list[tuple[int, int]] = []   # (status, offset) sent
            self.verified: bool | None = None
            self._repeated: set[int] = set()
            self._went_back: set[int] = set()
            self._asked_end = False

    def fault(self, at: object, kind: object) -> None:
        """At the start ("start") or the segment at offset `at`: answer
        Failed, a short status, an unknown state, or nothing."""
        self._faults[at] = kind

    # --- the device's side ---------------------------------------------------

    def _status(self, status: int, offset: int, delay: float = 0.0) -> "Reply":
        from .device import Reply
        self.statuses.append((status, offset))
        return Reply(REPLY_OTA_STATUS, status_payload(status, offset), delay=delay)

    def _faulted(self, at: object, offset: int) -> list["Reply"] | None:
        from .device import Reply
        kind = self._faults.pop(at, None)
        if kind is None:
            return None
        if kind == "silent":
            return []
        if kind == "failed":
            return [self._status(FAILED, offset)]
        if kind == "short":
            return [Reply(REPLY_OTA_STATUS, status_payload(DOWNLOADING, offset)[:4])]
        if isinstance(kind, tuple) and kind[0] == "state":
            return [self._status(kind[1], offset)]
        raise ValueError(f"unknown OTA fault {kind!r}")

    def _on_start(self, frame: P.Frame, device: "SimDevice"):
        p = frame.payload
        with self._lock:
            self.starts += 1
            self.size = struct.unpack_from("<I", p)[0] if len(p) >= 4 else 0
            self.md5 = p[4:37].rstrip(b"\0").decode("latin-1")
            kept = self.size if self.size <= MAX_IMAGE else 0
            self.image = bytearray(kept)
            self._have = bytearray(kept)
            self.segments.clear()
            self.verified = None
            self._repeated.clear()
            self._went_back.clear()
            self._asked_end = False
            faulted = self._faulted("start", 0)
            if faulted is not None:
                return faulted
            return [self._status(DOWNLOADING, 0)]

    def _on_segment(self, frame: P.Frame, device: "SimDevice"):
        p = frame.payload
        offset, length, seq = struct.unpack_from("<IIB", p)
        data = bytes(p[9:])
        with self._lock:
            self.segments.append(Segment(offset, length, seq, data))
            end = min(offset + len(data), len(self.image))
            if offset < end:
                self.image[offset:end] = data[:end - offset]
                self._have[offset:end] = b"\1" * (end - offset)
            faulted = self._faulted(offset, offset)
            if faulted is not None:
                return faulted
            if offset in self.repeat and offset not in self._repeated:
                self._repeated.add(offset)
                return [self._status(DOWNLOADING, offset)]
            if offset in self.back and offset not in self._went_back:
                self._went_back.add(offset)
                return [self._status(DOWNLOADING, self.back[offset])]
            if len(self.image) != self.size:
                return [self._status(DOWNLOADING, offset + len(data))]
            missing = self._have.find(0, max(end, 0))
            if missing < 0:
                missing = self._have.find(0)
            if missing >= 0:
                return [self._status(DOWNLOADING, missing)]
            return self._finish()

    def _finish(self) -> list["Reply"]:
        self.verified = (len(self.image) == self.size
                         and hashlib.md5(bytes(self.image)).hexdigest() == self.md5)
        replies = []
        delay = 0.0
        if self.ask_end and not self._asked_end:
            self._asked_end = True
            replies.append(self._status(DOWNLOADING, self.size))
            delay = 0.1
        replies.append(self._status(self.finish if self.verified else FAILED, self.size, delay))
        if self.verified:
            replies += [self._status(s, self.size, delay + d) for d, s in self.after_finish]
        return replies
