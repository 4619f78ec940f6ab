"""Wire format of the device: frames, TLVs, CRC-8 and the data records.

Everything here is pure computation on bytes. The encoders are the inverse of
the SDK's parsers: they take field values and give the bytes the device sends.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Iterable, Sequence

# --- message types -------------------------------------------------------

CMD_REBOOT = 0xA1
CMD_FIRMWARE_VERSION = 0xA6
REPLY_FIRMWARE_VERSION = 0xA7

EEG = 0x1F
IMU = 0x2F
MAG = 0x3F
ADC = 0x52
CES_STREAM = 0x53
ELECTRODE_STATUS = 0x54
CONTACT_TEST_STATUS = 0x57
CONTACT_TEST_PROGRESS = 0x58
CONTACT_TEST_MEASUREMENT = 0x5A
BATTERY_STATUS = 0x5B

# Record sizes of the fixed-size streams.
RECORD_SIZE = {
    EEG: 33,
    IMU: 12,
    MAG: 6,
    ADC: 10,
    ELECTRODE_STATUS: 10,
    CONTACT_TEST_STATUS: 12,
    CONTACT_TEST_PROGRESS: 4,
    CONTACT_TEST_MEASUREMENT: 22,
    BATTERY_STATUS: 8,
}

# --- headers -------------------------------------------------------------

HEADER_V1 = b"\xAA\x55"
HEADER_V2 = b"\xAA\x56"
HEADER_V1_SWAPPED = b"\x55\xAA"
HEADER_V2_SWAPPED = b"\x56\xAA"

# little-endian 16-bit value of the two header bytes -> (is_v2, swapped)
_HEADERS = {
    0x55AA: (False, False),
    0x56AA: (True, False),
    0xAA55: (False, True),
    0xAA56: (True, True),
}

MAX_TLV_AREA = 0xFFFF


def header_bytes(v2: bool = True, swapped: bool = False) -> bytes:
    if v2:
        return HEADER_V2_SWAPPED if swapped else HEADER_V2
    return HEADER_V1_SWAPPED if swapped else HEADER_V1


# --- CRC-8/SMBUS ---------------------------------------------------------


def _make_crc_table() -> tuple[int, ...]:
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = ((c << 1) ^ 0x07) & 0xFF if c & 0x80 else (c << 1) & 0xFF
        table.append(c)
    return tuple(table)


CRC8_TABLE = _make_crc_table()


def crc8(data: bytes | bytearray | memoryview) -> int:
    """CRC-8/SMBUS: poly 0x07, init 0, no reflection, no final XOR."""
    crc = 0
    t = CRC8_TABLE
    for b in bytes(data):
        crc = t[crc ^ b]
    return crc


# --- TLVs and frames -----------------------------------------------------


def build_tlv(tag: int, value: bytes = b"", v2: bool = True) -> bytes:
    value = bytes(value)
    if not 0 <= tag <= 0xFF:
        raise ValueError(f"TLV tag out of range: {tag}")
    if v2:
        if len(value) > 0xFFFF:
            raise ValueError(
                f"V2 TLV payload length must not exceed 65535 bytes (got {len(value)})")
        return struct.pack("<BH", tag, len(value)) + value
    if len(value) > 0xFF:
        raise ValueError(
            f"V1 TLV payload length must not exceed 255 bytes (got {len(value)})")
    return struct.pack("<BB", tag, len(value)) + value


def build_tlvs(items: Iterable[tuple[int, bytes]], v2: bool = True) -> bytes:
    return b"".join(build_tlv(tag, value, v2) for tag, value in items)


def frame_from_area(area: bytes, v2: bool = True, swapped: bool = False,
                    *, length: int | None = None, crc: int | None = None) -> bytes:
    """Wraps a TLV area in header, length and CRC.

    `length` overrides the length field and `crc` the CRC byte, to build
    malformed frames; by default both are correct.
    """
    area = bytes(area)
    if length is None:
        if len(area) > MAX_TLV_AREA:
            raise ValueError(f"TLV area of {len(area)} bytes does not fit a frame")
        length = len(area)
    body = header_bytes(v2, swapped) + struct.pack("<H", length) + area
    return body + bytes([crc8(body) if crc is None else crc & 0xFF])


def encode_frame(msg_type: int, payload: bytes = b"", *, v2: bool = True,
                 swapped: bool = False) -> bytes:
    """One frame with a single TLV (tag `msg_type`, value `payload`)."""
    return frame_from_area(build_tlv(msg_type, payload, v2), v2, swapped)


def encode_frame_tlvs(items: Iterable[tuple[int, bytes]], *, v2: bool = True,
                      swapped: bool = False) -> bytes:
    """One frame whose TLV area holds several TLVs."""
    return frame_from_area(build_tlvs(items, v2), v2, swapped)


def with_bad_crc(frame: bytes) -> bytes:
    """The same frame with its CRC byte wrong."""
    return bytes(frame[:-1]) + bytes([frame[-1] ^ 0xFF])


def swap_header(frame: bytes) -> bytes:
    """The same frame with its header bytes reversed and the CRC recomputed."""
    body = bytes(frame[1::-1]) + bytes(frame[2:-1])
    return body + bytes([crc8(body)])


@dataclass(frozen=True)
class Frame:
    msg_type: int
    payload: bytes = b""
    is_v2: bool = True
    swapped: bool = False

    def encode(self) -> bytes:
        return encode_frame(self.msg_type, self.payload, v2=self.is_v2, swapped=self.swapped)


def parse_tlvs(data: bytes, is_v2: bool = True) -> list[tuple[int, bytes]]:
    """Splits a TLV area; stops at a TLV that overruns the data."""
    out: list[tuple[int, bytes]] = []
    hdr = 3 if is_v2 else 2
    pos = 0
    while len(data) - pos >= hdr:
        tag = data[pos]
        n = struct.unpack_from("<H", data, pos + 1)[0] if is_v2 else data[pos + 1]
        start = pos + hdr
        if start + n > len(data):
            break
        out.append((tag, bytes(data[start:start + n])))
        pos = start + n
    return out


@dataclass
class FrameDecoder:
    """Incremental decoder with resynchronisation, same rules as the SDK's."""

    buffer: bytearray = field(default_factory=bytearray)
    discarded_bytes: int = 0
    crc_errors: int = 0
    empty_frames: int = 0  # good CRC but no usable first TLV

    def decode(self, chunk: bytes = b"") -> list[Frame]:
        buf = self.buffer
        buf += chunk
        frames: list[Frame] = []
        while len(buf) >= 7:
            i = _find_header(buf)
            if i < 0:
                self.discarded_bytes += len(buf) - 1
                del buf[:-1]
                break
            if i > 0:
                self.discarded_bytes += i
                del buf[:i]
                if len(buf) < 7:
                    break
            is_v2, swapped = _HEADERS[buf[0] | (buf[1] << 8)]
            if is_v2 and len(buf) < 8:
                break
            length = buf[2] | (buf[3] << 8)
            if len(buf) < length + 5:
                break
            if crc8(buf[:4 + length]) != buf[4 + length]:
                self.crc_errors += 1
                del buf[:1]
                continue
            area = bytes(buf[4:4 + length])
            del buf[:length + 5]
            hdr = 3 if is_v2 else 2
            if length < hdr:
                self.empty_frames += 1
                continue
            tlen = struct.unpack_from("<H", area, 1)[0] if is_v2 else area[1]
            if hdr + tlen > length:
                self.empty_frames += 1
                continue
            payload = area[hdr:hdr + tlen] if hdr + tlen == length else area
            frames.append(Frame(area[0], payload, is_v2, swapped))
        return frames


def _find_header(buf: bytearray) -> int:
    best = -1
    for h in (HEADER_V1, HEADER_V2, HEADER_V1_SWAPPED, HEADER_V2_SWAPPED):
        i = buf.find(h)
        if i >= 0 and (best < 0 or i < best):
            best = i
    return best


# --- data records --------------------------------------------------------


def _u24be(v: int, name: str) -> bytes:
    if not 0 <= v <= 0xFFFFFF:
        raise ValueError(f"{name} out of unsigned 24-bit range: {v}")
    return v.to_bytes(3, "big")


def _s24be(v: int, name: str) -> bytes:
    if not -0x800000 <= v <= 0x7FFFFF:
        raise ValueError(f"{name} out of signed 24-bit range: {v}")
    return (v & 0xFFFFFF).to_bytes(3, "big")


LEADOFF_DC = 0
LEADOFF_AC_7P8HZ = 1
LEADOFF_AC_31P2HZ = 2
LEADOFF_OFF = 0xFF
STIM_LABEL_NONE = 0xFF


def eeg_record(seq: int, delta_time: int, trig: int = 0, leadoff: int = LEADOFF_OFF,
               stim_label: int = STIM_LABEL_NONE,
               adc_values: Sequence[int] = (0,) * 8) -> bytes:
    """33-byte EEG sample record (24-bit fields big-endian)."""
    if len(adc_values) != 8:
        raise ValueError(f"need 8 ADC values, got {len(adc_values)}")
    return b"".join([
        _u24be(seq, "seq"),
        _u24be(delta_time, "delta_time"),
        struct.pack("<BBB", trig, leadoff, stim_label),
        *(_s24be(v, f"adc_values[{i}]") for i, v in enumerate(adc_values)),
    ])


def imu_record(accel_x: int, accel_y: int, accel_z: int,
               gyro_x: int, gyro_y: int, gyro_z: int) -> bytes:
    return struct.pack("<6h", accel_x, accel_y, accel_z, gyro_x, gyro_y, gyro_z)


def mag_record(mag_x: int, mag_y: int, mag_z: int) -> bytes:
    return struct.pack("<3h", mag_x, mag_y, mag_z)


def adc_record(voltage_reference: int, ces_channel_1: int, ces_channel_2: int,
               battery_voltage: int, battery_temperature: int) -> bytes:
    return struct.pack("<5H", voltage_reference, ces_channel_1, ces_channel_2,
                       battery_voltage, battery_temperature)


def ces_subpacket(seq: int, samples: Sequence[int], sample_count: int | None = None) -> bytes:
    """CES stream sub-packet: seq, N, then 2*N u16 samples (CES1, CES2 interleaved).

    `sample_count` overrides N (e.g. to announce more pairs than carried);
    by default N = len(samples) // 2, and len(samples) must be even.
    """
    if sample_count is None:
        if len(samples) % 2:
            raise ValueError("CES samples come in pairs")
        sample_count = len(samples) // 2
    return struct.pack("<HB", seq, sample_count) + struct.pack(f"<{len(samples)}H", *samples)


def electrode_status_record(status: int, detect_mode: int, ces1_vpp: int, ces2_vpp: int,
                            ces1_dc_offset: int, ces2_dc_offset: int) -> bytes:
    return struct.pack("<BB4H", status, detect_mode, ces1_vpp, ces2_vpp,
                       ces1_dc_offset, ces2_dc_offset)


def contact_test_status_record(state: int, chan_bits: int, status: int, detect_mode: int,
                               ces1_vpp: int, ces2_vpp: int, ces1_dc_offset: int,
                               ces2_dc_offset: int) -> bytes:
    return struct.pack("<4B4H", state, chan_bits, status, detect_mode, ces1_vpp, ces2_vpp,
                       ces1_dc_offset, ces2_dc_offset)


def contact_test_progress_record(state: int, chan_bits: int, status: int,
                                 progress_percent: int) -> bytes:
    return struct.pack("<4B", state, chan_bits, status, progress_percent)


def contact_test_measurement_record(chan_bits: int, status: int, low_current_ua: int,
                                    high_current_ua: int, ces1_low_adc_counts: int,
                                    ces1_high_adc_counts: int, ces2_low_adc_counts: int,
                                    ces2_high_adc_counts: int, ces1_resistance_ohm: int,
                                    ces2_resistance_ohm: int) -> bytes:
    return struct.pack("<BB6H2I", chan_bits, status, low_current_ua, high_current_ua,
                       ces1_low_adc_counts, ces1_high_adc_counts, ces2_low_adc_counts,
                       ces2_high_adc_counts, ces1_resistance_ohm, ces2_resistance_ohm)


def battery_status_record(bat_percent: int, bat_voltage_mv: int, ntc_temp_c: int,
                          ntc_voltage_mv: int, charge_state: int) -> bytes:
    """8 bytes; the 16-bit fields sit at odd offsets, ntc_temp_c is signed."""
    return struct.pack("<BHhHB", bat_percent, bat_voltage_mv, ntc_temp_c, ntc_voltage_mv,
                       charge_state)


def version_u32(v: int | Sequence[int]) -> int:
    """A version as the u32 of the wire; a 4-tuple is (major, minor, patch, build),
    the most significant byte first, as the version text v{a}.{b}.{c}.{d} reads."""
    if isinstance(v, int):
        if not 0 <= v <= 0xFFFFFFFF:
            raise ValueError(f"version out of u32 range: {v}")
        return v
    parts = list(v)
    if len(parts) != 4 or any(not 0 <= p <= 0xFF for p in parts):
        raise ValueError(f"version needs four parts 0..255: {v!r}")
    return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]


def version_text(v: int | Sequence[int]) -> str:
    """The text the SDK makes of a version, e.g. (1, 2, 1, 0) -> 'v1.2.1.0'."""
    u = version_u32(v)
    return "v{}.{}.{}.{}".format(u >> 24, (u >> 16) & 0xFF, (u >> 8) & 0xFF, u & 0xFF)


def firmware_version_payload(sw_version: int | Sequence[int] = (1, 2, 1, 0),
                             hw_version: int | Sequence[int] = (1, 0, 0, 0),
                             device_type: str | bytes = "CV-EEG8",
                             extra: bytes = b"") -> bytes:
    """0xA7 reply payload: sw u32 LE, hw u32 LE, 12-byte NUL-padded device type."""
    dt = device_type.encode("utf-8") if isinstance(device_type, str) else bytes(device_type)
    if len(dt) > 12:
        raise ValueError(f"device type longer than 12 bytes: {dt!r}")
    return (struct.pack("<II", version_u32(sw_version), version_u32(hw_version))
            + dt.ljust(12, b"\0") + bytes(extra))


def join_records(records: Iterable[bytes]) -> bytes:
    return b"".join(records)
