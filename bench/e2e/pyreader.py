"""The comparison reader: the same EEG stream read in pure Python.

It reads the port, finds frame headers (resynchronising past noise), checks
each frame's CRC-8, parses the ten 33-byte records of an EEG frame with
struct and builds one object per packet, as a plain Python reader of this
device would. It prints {"ready": true} once the port is open, then reads
until it has `--packets` packets (or the line stays silent for `--idle`
seconds) and prints one JSON line: packets, CPU seconds of this process
spent from ready to the end, wall time, CRC errors, sequence gaps.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import select
import struct
import sys
import time
import tty

CRC8 = []
for _i in range(256):
    _c = _i
    for _ in range(8):
        _c = ((_c << 1) ^ 0x07) & 0xFF if _c & 0x80 else (_c << 1) & 0xFF
    CRC8.append(_c)
CRC8 = tuple(CRC8)

HEADERS = (b"\xAA\x55", b"\xAA\x56", b"\x55\xAA", b"\x56\xAA")
V2_HEADERS = (0x56AA, 0xAA56)   # little-endian value of the two header bytes
EEG = 0x1F
RECORD = struct.Struct(">BHBHBBB" + "bH" * 8)   # 24-bit fields as (high, low 16)
RECORD_SIZE = 33


class EegPacket:
    __slots__ = ("seq_num", "delta_time", "trig_in_status", "leadoff_status", "stim_label_idx", "adc_values")

    def __init__(self, seq_num, delta_time, trig, leadoff, stim, adc):
        self.seq_num = seq_num
        self.delta_time = delta_time
        self.trig_in_status = trig
        self.leadoff_status = leadoff
        self.stim_label_idx = stim
        self.adc_values = adc


def parse_eeg(payload: bytes) -> list[EegPacket]:
    out = []
    unpack = RECORD.unpack_from
    for off in range(0, len(payload) - RECORD_SIZE + 1, RECORD_SIZE):
        v = unpack(payload, off)
        adc = [(v[i] << 16) | v[i + 1] for i in range(7, 23, 2)]
        out.append(EegPacket((v[0] << 16) | v[1], (v[2] << 16) | v[3], v[4], v[5], v[6], adc))
    return out


class Decoder:
    def __init__(self):
        self.buf = bytearray()
        self.crc_errors = 0

    def _find_header(self) -> int:
        best = -1
        for h in HEADERS:
            i = self.buf.find(h)
            if i >= 0 and (best < 0 or i < best):
                best = i
        return best

    def decode(self, chunk: bytes) -> list[tuple[int, bytes]]:
        buf = self.buf
        buf += chunk
        frames = []
        t = CRC8
        while len(buf) >= 7:
            i = self._find_header()
            if i < 0:
                del buf[:-1]
                break
            if i:
                del buf[:i]
                if len(buf) < 7:
                    break
            v2 = (buf[0] | (buf[1] << 8)) in V2_HEADERS
            length = buf[2] | (buf[3] << 8)
            if len(buf) < length + 5:
                break
            crc = 0
            for b in buf[:4 + length]:
                crc = t[crc ^ b]
            if crc != buf[4 + length]:
                self.crc_errors += 1
                del buf[:1]
                continue
            hdr = 3 if v2 else 2
            if length >= hdr:
                tlen = (buf[5] | (buf[6] << 8)) if v2 else buf[5]
                if hdr + tlen <= length:
                    frames.append((buf[4], bytes(buf[4 + hdr:4 + hdr + tlen])))
            del buf[:length + 5]
        return frames


def cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", required=True)
    ap.add_argument("--packets", type=int, required=True)
    ap.add_argument("--idle", type=float, default=5.0)
    args = ap.parse_args()

    fd = os.open(args.port, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    dec = Decoder()
    packets = []
    count = gaps = 0
    expected = None
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    print(json.dumps({"ready": True}), flush=True)
    c0, t0 = cpu(), time.perf_counter()
    while count < args.packets:
        if not poller.poll(int(args.idle * 1000)):
            break
        data = os.read(fd, 65536)
        if not data:
            break
        for msg_type, payload in dec.decode(data):
            if msg_type != EEG:
                continue
            batch = parse_eeg(payload)
            for p in batch:
                if expected is not None and p.seq_num != expected:
                    gaps += 1
                expected = (p.seq_num + 1) & 0xFFFFFF
            count += len(batch)
            packets.extend(batch)
            if len(packets) >= 250:   # hand on in batches, like the SDK's callback
                packets = []
    result = {"packets": count, "cpu": cpu() - c0, "wall": time.perf_counter() - t0,
              "crc_errors": dec.crc_errors, "seq_gaps": gaps}
    print(json.dumps(result), flush=True)
    os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
