"""The device's configuration: what it was told, and the replies of its
getters.

`DeviceSettings` installs handlers on a `SimDevice` for every configuration
and stimulation command. Setters change the model and are not answered
(as on the real device); getters answer from the model, so a getter after a
setter returns what was set:

| request | reply | payload |
|---|---|---|
| 0x13 | 0x12 | TLVs 0x14..0x19 (EEG rate, signal types, gains, lead-off type, current, mask) |
| 0x23 | 0x22 | TLVs 0x24..0x26 (IMU rate, range, conversion factor) |
| 0x33 | 0x32 | TLVs 0x34..0x36 (magnetometer rate, range, conversion factor) |
| 0x5C | 0x5B | the 8-byte battery record |
| 0x41 FF | 0x42 | 1 when armed, else 0 (0x41 00/01 disarms/arms, no reply) |
| 0x43 | 0x44 | the 19-byte record now held for that channel (mode 0xFF: a query) |
| 0x45 | 0x46 | the two bytes received (channel mask, action) |

Go replies can be made late, lost or other than an echo by their two bytes:
`go_reply_delays` maps a payload to the seconds before its reply, a go
command whose payload is in `go_replies_dropped` is recorded but never
answered, and `go_reply_payloads` maps a payload to the reply's payload
instead of the echo (the state a device reached, or a short reply).

The three configuration replies come in `reply_shape` "nested" (one TLV of
the reply type whose value holds the setting TLVs) or "flat" (an empty TLV
of the reply type followed by the setting TLVs), as version 2 frames unless
`reply_v2` is False (then every TLV length is one byte).

With `stream_eeg(...)` a transfer-on command (0x11 01) starts an EEG stream
and transfer-off stops it; `numbering` says what the sequence numbers do
across a pause: "resume" (go on from the last one), "restart" (from 0) or
"running" (the device went on counting while paused, at the sample rate).

A test can still override any code with `device.on(code, ...)`.
"""

from __future__ import annotations

import struct
import threading
from dataclasses import dataclass, field

from . import protocol as P
from . import sine_eeg

EEG_TRANSFER, EEG_PARAMS_REPLY, EEG_PARAMS = 0x11, 0x12, 0x13
EEG_SAMPLE_RATE, EEG_SIGNAL_TYPE, EEG_GAIN = 0x14, 0x15, 0x16
EEG_LEADOFF_TYPE, EEG_LEADOFF_CURRENT, EEG_LEADOFF_MASK = 0x17, 0x18, 0x19
IMU_TRANSFER, IMU_PARAMS_REPLY, IMU_PARAMS = 0x21, 0x22, 0x23
IMU_SAMPLE_RATE, IMU_FULLSCALE, IMU_FACTOR = 0x24, 0x25, 0x26
MAG_TRANSFER, MAG_PARAMS_REPLY, MAG_PARAMS = 0x31, 0x32, 0x33
MAG_SAMPLE_RATE, MAG_FULLSCALE, MAG_FACTOR = 0x34, 0x35, 0x36
STIM_ARM, STIM_ARM_REPLY, STIM_PARAMS, STIM_PARAMS_REPLY, STIM_GO, STIM_GO_REPLY = (
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46)
ADC_TRANSFER, ADC_MODE, CONTACT_TEST, BATTERY_REQUEST = 0x51, 0x55, 0x56, 0x5C


@dataclass
class EegStreaming:
    rate: float                # frames per second
    records_per_frame: int
    numbering: str             # "resume" | "restart" | "running"
    next_seq: int = 0
    stopped_at: float | None = None
    streams: list = field(default_factory=list)


class DeviceSettings:
    def __init__(self, device):
        self.device = device
        self.reply_shape = "nested"
        self.reply_v2 = True
        # EEG
        self.eeg_transfer = False
        self.eeg_sample_rate = 0
        self.eeg_signal_types = bytes(8)
        self.eeg_gains = bytes([6] * 8)
        self.eeg_leadoff_type = 0
        self.eeg_leadoff_current = 0
        self.eeg_leadoff_mask = 0
        # IMU and magnetometer
        self.imu_transfer = False
        self.imu_sample_rate = 0
        self.imu_fullscale = 0
        self.imu_conversion_factor = struct.pack("<f", 0.061)
        self.mag_transfer = False
        self.mag_sample_rate = 0
        self.mag_fullscale = 0
        self.mag_conversion_factor = struct.pack("<f", 0.15)
        # ADC side
        self.adc_transfer = False
        self.adc_mode = 0
        self.contact_test: bytes | None = None
        self.battery = P.battery_status_record(75, 3600, -5, 1380, 1)
        # stimulation
        self.armed = False
        self.stim_params = {0: bytes(19), 1: bytes(19)}
        self.stim_go: list[bytes] = []
        self.go_reply_delays: dict[bytes, float] = {}
        self.go_replies_dropped: set[bytes] = set()
        self.go_reply_payloads: dict[bytes, bytes] = {}
        self._eeg: EegStreaming | None = None
        self.electrodes_uv: list[float] | None = None   # lead-off sine peaks (sine_eeg.py)
        self._lock = threading.Lock()
        handlers = {
            EEG_TRANSFER: self._eeg_transfer_cmd,
            EEG_PARAMS: lambda f, d: self._config_reply(EEG_PARAMS_REPLY, self.eeg_items()),
            EEG_SAMPLE_RATE: self._set("eeg_sample_rate", first=True),
            EEG_SIGNAL_TYPE: self._set("eeg_signal_types"),
            EEG_GAIN: self._set("eeg_gains"),
            EEG_LEADOFF_TYPE: self._set("eeg_leadoff_type", first=True),
            EEG_LEADOFF_CURRENT: self._set("eeg_leadoff_current", first=True),
            EEG_LEADOFF_MASK: self._set("eeg_leadoff_mask", first=True),
            IMU_TRANSFER: self._set("imu_transfer", flag=True),
            IMU_PARAMS: lambda f, d: self._config_reply(IMU_PARAMS_REPLY, self.imu_items()),
            IMU_SAMPLE_RATE: self._set("imu_sample_rate", first=True),
            IMU_FULLSCALE: self._set("imu_fullscale", first=True),
            MAG_TRANSFER: self._set("mag_transfer", flag=True),
            MAG_PARAMS: lambda f, d: self._config_reply(MAG_PARAMS_REPLY, self.mag_items()),
            MAG_SAMPLE_RATE: self._set("mag_sample_rate", first=True),
            MAG_FULLSCALE: self._set("mag_fullscale", first=True),
            ADC_TRANSFER: self._set("adc_transfer", flag=True),
            ADC_MODE: self._set("adc_mode", first=True),
            CONTACT_TEST: self._set("contact_test"),
            BATTERY_REQUEST: lambda f, d: self._reply(P.BATTERY_STATUS, self.battery),
            STIM_ARM: self._arm_cmd,
            STIM_PARAMS: self._stim_params_cmd,
            STIM_GO: self._stim_go_cmd,
        }
        for code, handler in handlers.items():
            device.on(code, handler)

    # --- replies ---------------------------------------------------------

    def eeg_items(self) -> list[tuple[int, bytes]]:
        return [(EEG_SAMPLE_RATE, bytes([self.eeg_sample_rate])), (EEG_SIGNAL_TYPE, self.eeg_signal_types),
                (EEG_GAIN, self.eeg_gains), (EEG_LEADOFF_TYPE, bytes([self.eeg_leadoff_type])),
                (EEG_LEADOFF_CURRENT, bytes([self.eeg_leadoff_current])),
                (EEG_LEADOFF_MASK, bytes([self.eeg_leadoff_mask]))]

    def imu_items(self) -> list[tuple[int, bytes]]:
        return [(IMU_SAMPLE_RATE, bytes([self.imu_sample_rate])), (IMU_FULLSCALE, bytes([self.imu_fullscale])),
                (IMU_FACTOR, self.imu_conversion_factor)]

    def mag_items(self) -> list[tuple[int, bytes]]:
        return [(MAG_SAMPLE_RATE, bytes([self.mag_sample_rate])), (MAG_FULLSCALE, bytes([self.mag_fullscale])),
                (MAG_FACTOR, self.mag_conversion_factor)]

    def config_frame(self, reply_type: int, items: list[tuple[int, bytes]]) -> bytes:
        """A configuration reply in the current shape and version."""
        v2 = self.reply_v2
        inner = P.build_tlvs(items, v2)
        if self.reply_shape == "nested":
            return P.frame_from_area(P.build_tlv(reply_type, inner, v2), v2)
        if self.reply_shape == "flat":
            return P.frame_from_area(P.build_tlv(reply_type, b"", v2) + inner, v2)
        raise ValueError(f"unknown reply shape {self.reply_shape!r}")

    def _config_reply(self, reply_type, items):
        from .device import Reply
        return Reply(raw=self.config_frame(reply_type, items))

    @staticmethod
    def _reply(msg_type, payload):
        from .device import Reply
        return Reply(msg_type, bytes(payload))

    # --- setters ---------------------------------------------------------

    def _set(self, attr: str, *, first: bool = False, flag: bool = False):
        def handler(frame, device):
            p = frame.payload
            if first or flag:
                if not p:
                    return None
                value = p[0] if first else p[0] == 1
            else:
                value = bytes(p)
            with self._lock:
                setattr(self, attr, value)
            return None
        return handler

    def _arm_cmd(self, frame, device):
        p = frame.payload
        if p[:1] == b"\xff":
            return self._reply(STIM_ARM_REPLY, bytes([1 if self.armed else 0]))
        if p:
            self.armed = p[0] == 1
        return None

    def _stim_params_cmd(self, frame, device):
        p = bytes(frame.payload)
        chan = p[0] if p else 0
        if len(p) >= 19 and p[1] != 0xFF:
            self.stim_params[chan] = p[:19]
        held = self.stim_params.get(chan, bytes([chan]) + bytes(18))
        return self._reply(STIM_PARAMS_REPLY, held)

    def _stim_go_cmd(self, frame, device):
        p = bytes(frame.payload)
        self.stim_go.append(p)
        if p in self.go_replies_dropped:
            return None
        from .device import Reply
        return Reply(STIM_GO_REPLY, self.go_reply_payloads.get(p, p), delay=self.go_reply_delays.get(p, 0.0))

    # --- EEG streaming -----------------------------------------------------

    def stream_eeg(self, *, rate: float = 100.0, records_per_frame: int = 10,
                   numbering: str = "resume") -> None:
        """From now on transfer-on starts an EEG stream and transfer-off stops it."""
        if numbering not in ("resume", "restart", "running"):
            raise ValueError(f"unknown numbering {numbering!r}")
        self._eeg = EegStreaming(rate, records_per_frame, numbering)

    @property
    def eeg_records_sent(self) -> int:
        return sum(s.records_sent for s in self._eeg.streams) if self._eeg else 0

    def _eeg_transfer_cmd(self, frame, device):
        p = frame.payload
        if not p:
            return None
        on = p[0] == 1
        self.eeg_transfer = on
        eeg = self._eeg
        if eeg is None:
            return None
        running = bool(eeg.streams) and eeg.streams[-1].running
        if on and not running:
            self._start_eeg(device, eeg)
        elif not on and running:
            eeg.streams[-1].stop()
            eeg.stopped_at = device.clock()
        return None

    def _start_eeg(self, device, eeg: EegStreaming) -> None:
        if eeg.numbering == "restart":
            eeg.next_seq = 0
        elif eeg.numbering == "running" and eeg.stopped_at is not None:
            paused = device.clock() - eeg.stopped_at
            eeg.next_seq += int(paused * eeg.rate * eeg.records_per_frame)

        def records(i: int) -> bytes:
            seq = eeg.next_seq & 0xFFFFFF
            eeg.next_seq += 1
            lead_off = sine_eeg.lead_off_record(self, seq, i)   # lead-off detection on: the electrodes' sine
            if lead_off is not None:
                return lead_off
            values = [((seq * 8 + c) % 0x800000) for c in range(8)]
            return P.eeg_record(seq, 25, 0, P.LEADOFF_OFF, P.STIM_LABEL_NONE, values)

        eeg.streams.append(device.stream(P.EEG, records, rate=eeg.rate,
                                         records_per_frame=eeg.records_per_frame))
