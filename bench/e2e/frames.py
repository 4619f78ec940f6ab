"""EEG frames for the end-to-end benchmark, and the line-rate arithmetic.

Every frame is a version 2 frame of type 0x1F carrying ten 33-byte EEG
records with consecutive sequence numbers. Frames are built from one
template made with the simulator's encoders (tests/sim/protocol.py); only
the sequence-number bytes change from frame to frame, and since CRC-8/SMBUS
(init 0, no final XOR) is linear, the CRC of a frame is the template's CRC
XOR one table entry per changed byte. That makes encoding a few hundred
thousand frames take a second instead of tens of seconds, and `check_against_sim`
proves the result byte-identical to `protocol.encode_frame`.
"""

from __future__ import annotations

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests")
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

from sim import protocol as P  # noqa: E402

RECORDS_PER_FRAME = 10
RECORD_SIZE = P.RECORD_SIZE[P.EEG]            # 33
BATCH = 250                                   # packets per callback batch
FRAMES_PER_BATCH = BATCH // RECORDS_PER_FRAME
BAUD = 921600
LINE_BYTES_PER_S = BAUD // 10                 # 8N1: 10 bits on the wire per byte
DELTA_TIME = 25                               # 250 us between samples, as at 4 kHz
ADC = (1000, -1000, 2000, -2000, 3000, -3000, 4000, -4000)

# Header (2) + length (2) + TLV tag (1) + TLV length (2) before the records.
_PREFIX = 7


def _template() -> bytes:
    payload = b"".join(P.eeg_record(0, DELTA_TIME, adc_values=ADC) for _ in range(RECORDS_PER_FRAME))
    return P.encode_frame(P.EEG, payload, v2=True)


TEMPLATE = _template()
FRAME_SIZE = len(TEMPLATE)                    # 338
LINE_PACKETS_PER_S = LINE_BYTES_PER_S * RECORDS_PER_FRAME / FRAME_SIZE


def _crc_tables() -> list[list[int]]:
    """For each sequence-number byte of the frame, the CRC contribution of
    each of its 256 values (the value followed by the rest of the body as
    zeros)."""
    body_len = FRAME_SIZE - 1
    positions = [_PREFIX + r * RECORD_SIZE + k for r in range(RECORDS_PER_FRAME) for k in range(3)]
    tables = [[0] * 256 for _ in positions]
    t = P.CRC8_TABLE
    for v in range(256):
        # CRC of [v] then n zero bytes: one table step per zero byte.
        after = [0] * body_len
        c = t[v]
        after[0] = c
        for n in range(1, body_len):
            c = t[c]
            after[n] = c
        for i, pos in enumerate(positions):
            tables[i][v] = after[body_len - 1 - pos]
    return tables


_TABLES = _crc_tables()
_BASE_CRC = TEMPLATE[-1]
_HEAD = TEMPLATE[:_PREFIX]
_REST = TEMPLATE[_PREFIX + 3:_PREFIX + RECORD_SIZE]   # a record without its sequence number


def encode_frames(first_seq: int, count: int) -> bytes:
    """`count` frames whose records are numbered first_seq, first_seq + 1, ..."""
    out = bytearray()
    head, rest, tables = _HEAD, _REST, _TABLES
    seq = first_seq
    for _ in range(count):
        crc = _BASE_CRC
        parts = [head]
        i = 0
        for _r in range(RECORDS_PER_FRAME):
            s = seq & 0xFFFFFF
            b0, b1, b2 = s >> 16, (s >> 8) & 0xFF, s & 0xFF
            crc ^= tables[i][b0] ^ tables[i + 1][b1] ^ tables[i + 2][b2]
            parts.append(bytes((b0, b1, b2)))
            parts.append(rest)
            i += 3
            seq += 1
        parts.append(bytes((crc,)))
        out += b"".join(parts)
    return bytes(out)


def check_against_sim() -> None:
    """The fast encoder gives exactly what the simulator's encoder gives."""
    for first in (0, 10, 0xFFFF0, 0xFFFFF6, 1234567):
        payload = b"".join(P.eeg_record((first + i) & 0xFFFFFF, DELTA_TIME, adc_values=ADC)
                           for i in range(RECORDS_PER_FRAME))
        want = P.encode_frame(P.EEG, payload, v2=True)
        got = encode_frames(first, 1)
        if got != want:
            raise AssertionError(f"fast encoder differs from protocol.encode_frame at seq {first}")
