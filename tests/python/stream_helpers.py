"""Shared pieces of the data-stream tests: the table of the ten streams
(wire record of sample i, packet class, expected attributes and
conversions), a recording callback and small async helpers."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import struct
import threading
import time
from dataclasses import dataclass
from typing import Callable

import corvane_sdk as cs
from sim import protocol as P

DATA_STREAM = "corvane_sdk.api.data_stream"
DEVICE_API = "corvane_sdk.python.device_api_py"
DISPATCHER = "corvane_sdk.utils.callback_dispatcher"

# The logging bridge learns each target's levels at its first record: make
# sure the warnings and errors these tests look for are enabled by then,
# without lowering what other test modules asked for.
for _name in (DATA_STREAM, DEVICE_API, DISPATCHER):
    if logging.getLogger(_name).getEffectiveLevel() > logging.WARNING:
        logging.getLogger(_name).setLevel(logging.WARNING)


def s16(v: int) -> int:
    return ((v + 0x8000) & 0xFFFF) - 0x8000


def u16(v: int) -> int:
    return v & 0xFFFF


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---- EEG -----------------------------------------------------------------------------

GAIN_VALUE = {"Gain1": 1.0, "Gain2": 2.0, "Gain4": 4.0, "Gain6": 6.0, "Gain8": 8.0, "Gain12": 12.0, "Gain24": 24.0}
LEADOFF_CODES = [P.LEADOFF_DC, P.LEADOFF_AC_7P8HZ, P.LEADOFF_AC_31P2HZ, P.LEADOFF_OFF, 3, 0xFE]
LEADOFF_NAME = {0: "Dc", 1: "Ac7p8Hz", 2: "Ac31p2Hz", 0xFF: "Off"}


def eeg_fields(i: int, seq: int | None = None) -> dict:
    return dict(
        seq=i & 0xFFFFFF if seq is None else seq,
        delta_time=0xFFFFFF if i % 7 == 3 else (i * 37) % 1000,
        trig=i % 2,
        leadoff=LEADOFF_CODES[i % len(LEADOFF_CODES)],
        stim_label=(i * 11) % 256,
        adc_values=[i, -i, 8388607, -8388608, -1, 1, (i * 9973) % 0x800000, -((i * 7919) % 0x800000)],
    )


def eeg_record_of(i: int) -> bytes:
    return P.eeg_record(**eeg_fields(i))


def microvolt_scale(gain: str) -> float:
    return f32(f32(f32(9.0 / GAIN_VALUE[gain]) * 2.0 ** -24) * 1_000_000.0)


def check_eeg(p, i: int) -> None:
    v = eeg_fields(i)
    assert (p.seq_num, p.delta_time) == (v["seq"], v["delta_time"])
    st = p.status
    assert type(st) is cs.EegStatus
    assert (st.trig_in_status, st.stim_label_idx) == (v["trig"], v["stim_label"])
    assert st.leadoff_status is getattr(cs.LeadoffStatus, LEADOFF_NAME.get(v["leadoff"], "Dc"))
    assert p.adc_values == v["adc_values"]
    for gain in ("Gain24", "Gain1", "Gain6"):
        k = microvolt_scale(gain)
        uv = [f32(k * f32(a)) for a in v["adc_values"]]
        assert p.to_microvolts(getattr(cs.EegGain, gain)) == uv
        assert p.to_volts(gain=getattr(cs.EegGain, gain)) == [f32(x / 1_000_000.0) for x in uv]
    # Channels 3..6 hold 8388607, -8388608, -1 and 1 in every record.
    assert p.to_microvolts(cs.EegGain.Gain24)[2:6] == [187499.984375, -187500.0, -0.022351741790771484,
                                                       0.022351741790771484]
    assert p.to_volts(cs.EegGain.Gain1)[2] == 4.499999523162842
    assert p.delta_time_us() == v["delta_time"] * 10
    assert p.delta_time_ms() == v["delta_time"] * 0.01
    assert p.is_impedance_mode() is (v["leadoff"] != P.LEADOFF_OFF)


# ---- IMU and magnetometer ---------------------------------------------------------------

def imu_fields(i: int) -> dict:
    return dict(accel_x=s16(i), accel_y=s16(-i - 1), accel_z=s16(32767 - i), gyro_x=s16(-32768 + i),
                gyro_y=s16(i * 257), gyro_z=s16(-i * 331))


ACCEL_RANGE = {"Accel2G": 2, "Accel4G": 4, "Accel8G": 8, "Accel16G": 16}
GYRO_RANGE = {"Accel2G": 250, "Accel4G": 500, "Accel8G": 1000, "Accel16G": 2000}


def check_imu(p, i: int) -> None:
    v = imu_fields(i)
    assert {k: getattr(p, k) for k in v} == v
    for fs in ("Accel2G", "Accel16G"):
        m = getattr(cs.ImuFullscale, fs)
        a, g = ACCEL_RANGE[fs], GYRO_RANGE[fs]
        assert p.to_accel_g(m) == tuple(v[k] * a / 32768 for k in ("accel_x", "accel_y", "accel_z"))
        assert p.to_gyro_dps(fullscale=m) == tuple(v[k] * g / 32768 for k in ("gyro_x", "gyro_y", "gyro_z"))


def mag_fields(i: int) -> dict:
    return dict(mag_x=s16(3 * i - 7), mag_y=s16(32767 - i), mag_z=s16(-32768 + 2 * i))


MAG_RANGE = {"Range0": 4, "Range1": 8, "Range2": 12, "Range3": 16}


def check_mag(p, i: int) -> None:
    v = mag_fields(i)
    assert {k: getattr(p, k) for k in v} == v
    for rng, gauss in MAG_RANGE.items():
        assert p.to_gauss(getattr(cs.MagFullscale, rng)) == tuple(v[k] * gauss / 32768 for k in v)


# ---- ADC family ------------------------------------------------------------------------

def adc_fields(i: int) -> dict:
    return dict(voltage_reference=4095 if i % 2 else i, ces_channel_1=u16(65535 - i), ces_channel_2=2048 + i,
                battery_voltage=u16(i * 13), battery_temperature=0 if i % 3 == 0 else 4096 + i)


ADC_VOLTS = {"voltage_reference": "voltage_reference_volts", "ces_channel_1": "ces_channel_1_volts",
             "ces_channel_2": "ces_channel_2_volts", "battery_voltage": "battery_voltage_volts",
             "battery_temperature": "battery_temperature_volts"}


def check_adc(p, i: int) -> None:
    v = adc_fields(i)
    assert {k: getattr(p, k) for k in v} == v
    for field, method in ADC_VOLTS.items():
        assert getattr(p, method)() == v[field] / 4095.0 * 3.3
    if v["voltage_reference"] == 4095:
        assert p.voltage_reference_volts() == 3.3


def ces_fields(i: int) -> dict:
    pairs = i % 4
    samples = [u16(i * 17 + k) if k else 65535 for k in range(2 * pairs)]
    return dict(seq=u16(65530 + i), sample_count=pairs, samples=samples)


def ces_record_of(i: int) -> bytes:
    v = ces_fields(i)
    return P.ces_subpacket(v["seq"], v["samples"])


def check_ces(p, i: int) -> None:
    v = ces_fields(i)
    assert (p.seq, p.sample_count, p.samples) == (v["seq"], v["sample_count"], v["samples"])


def electrode_fields(i: int) -> dict:
    return dict(status=i % 4, detect_mode=[0, 1, 2, 3, 0xFF][i % 5], ces1_vpp=u16(i * 101), ces2_vpp=u16(65535 - i),
                ces1_dc_offset=i, ces2_dc_offset=u16(40000 + i))


def ct_status_fields(i: int) -> dict:
    return dict(state=i % 5, chan_bits=i % 4, status=(i + 1) % 4, detect_mode=[0, 1, 2, 3, 0xFF][i % 5],
                ces1_vpp=u16(i * 7), ces2_vpp=u16(65535 - 3 * i), ces1_dc_offset=u16(1000 + i),
                ces2_dc_offset=u16(i * 59))


def ct_progress_fields(i: int) -> dict:
    return dict(state=i % 5, chan_bits=(i + 2) % 4, status=i % 4, progress_percent=(i * 9) % 101)


def ct_measurement_fields(i: int) -> dict:
    return dict(chan_bits=i % 4, status=(i + 3) % 4, low_current_ua=u16(10 + i), high_current_ua=u16(65535 - i),
                ces1_low_adc_counts=u16(i * 3), ces1_high_adc_counts=u16(i * 5), ces2_low_adc_counts=u16(i * 7),
                ces2_high_adc_counts=u16(i * 11), ces1_resistance_ohm=0xFFFFFFFF - i,
                ces2_resistance_ohm=(i * 100003) & 0xFFFFFFFF)


def battery_fields(i: int) -> dict:
    return dict(bat_percent=i % 101, bat_voltage_mv=u16(3000 + i), ntc_temp_c=s16(-40 + i) if i % 2 else -32768 + i,
                ntc_voltage_mv=u16(900 + 7 * i), charge_state=i % 4)


def plain_check(fields: Callable[[int], dict]) -> Callable[[object, int], None]:
    def check(p, i: int) -> None:
        v = fields(i)
        assert {k: getattr(p, k) for k in v} == v
    return check


def record_from(encoder: Callable[..., bytes], fields: Callable[[int], dict]) -> Callable[[int], bytes]:
    return lambda i: encoder(**fields(i))


# ---- the table -----------------------------------------------------------------------------

@dataclass(frozen=True)
class StreamCase:
    name: str              # as in subscribe_<name>
    frame_type: int
    cls_name: str
    record: Callable[[int], bytes]
    check: Callable[[object, int], None]
    label: str             # the stream's word in the callback-error text
    warn_label: str | None  # ... and in the dispatcher's send warning (None: EEG)

    @property
    def subscribe(self):
        return getattr(cs, "subscribe_" + self.name)

    @property
    def unsubscribe(self):
        return getattr(cs, "unsubscribe_" + self.name)

    @property
    def cls(self):
        return getattr(cs, self.cls_name)

    @property
    def is_eeg(self) -> bool:
        return self.frame_type == P.EEG

    @property
    def error_text(self) -> str:
        return f"Error calling Python {self.label} callback: "

    @property
    def warn_text(self) -> str:
        return f"⚠️ Failed to send {self.warn_label} batch to callback (lagging or closed): "

    @property
    def batch_sizes(self) -> tuple[int, int]:
        return (250, 500) if self.is_eeg else (1, 7)

    def __str__(self) -> str:
        return self.name


STREAMS = [
    StreamCase("eeg_data", P.EEG, "EegDataPacket", eeg_record_of, check_eeg, "EEG", None),
    StreamCase("imu_data", P.IMU, "ImuDataPacket", record_from(P.imu_record, imu_fields), check_imu, "IMU", "IMU"),
    StreamCase("mag_data", P.MAG, "MagDataPacket", record_from(P.mag_record, mag_fields), check_mag, "MAG", "MAG"),
    StreamCase("adc_data", P.ADC, "AdcDataPacket", record_from(P.adc_record, adc_fields), check_adc, "ADC", "ADC"),
    StreamCase("ces_stream", P.CES_STREAM, "CesStreamPacket", ces_record_of, check_ces, "CES stream",
               "ADC CES stream"),
    StreamCase("adc_electrode_status", P.ELECTRODE_STATUS, "AdcElectrodeStatusPacket",
               record_from(P.electrode_status_record, electrode_fields), plain_check(electrode_fields),
               "ADC electrode status", "ADC electrode status"),
    StreamCase("adc_contact_test_status", P.CONTACT_TEST_STATUS, "AdcContactTestStatusPacket",
               record_from(P.contact_test_status_record, ct_status_fields), plain_check(ct_status_fields),
               "ADC contact test status", "ADC contact test status"),
    StreamCase("adc_contact_test_progress", P.CONTACT_TEST_PROGRESS, "AdcContactTestProgressPacket",
               record_from(P.contact_test_progress_record, ct_progress_fields), plain_check(ct_progress_fields),
               "ADC contact test progress", "ADC contact test progress"),
    StreamCase("adc_contact_test_measurement", P.CONTACT_TEST_MEASUREMENT, "AdcContactTestMeasurementPacket",
               record_from(P.contact_test_measurement_record, ct_measurement_fields),
               plain_check(ct_measurement_fields), "ADC contact test measurement", "ADC contact test measurement"),
    StreamCase("adc_battery_status", P.BATTERY_STATUS, "AdcBatteryStatusPacket",
               record_from(P.battery_status_record, battery_fields), plain_check(battery_fields),
               "ADC battery status", "ADC battery status"),
]
BY_NAME = {s.name: s for s in STREAMS}
NON_EEG = [s for s in STREAMS if not s.is_eeg]


def first_batch_size(stream: StreamCase) -> int:
    return stream.batch_sizes[0]


# ---- callbacks ------------------------------------------------------------------------

class Recorder:
    """A callback that keeps every batch it gets (counted on entry), the
    threads it ran on and how many of its calls overlapped; optionally
    blocks on its first call or raises."""

    def __init__(self, block_first: float = 0.0, raise_with: type[BaseException] | None = None):
        self.batches: list[list] = []
        self.threads: set[int] = set()
        self.block_first = block_first
        self.raise_with = raise_with
        self.unblocked = threading.Event()
        self.running = 0
        self.most_at_once = 0
        self._lock = threading.Lock()

    def __call__(self, batch):
        with self._lock:
            self.running += 1
            self.most_at_once = max(self.most_at_once, self.running)
        try:
            self.batches.append(batch)
            self.threads.add(threading.get_ident())
            if self.block_first and len(self.batches) == 1:
                self.unblocked.wait(self.block_first)
            if self.raise_with is not None:
                raise self.raise_with(f"batch {len(self.batches)}")
        finally:
            with self._lock:
                self.running -= 1

    @property
    def calls(self) -> int:
        return len(self.batches)

    @property
    def packets(self) -> list:
        return [p for b in self.batches for p in b]


def finished(stream, timeout: float = 10.0) -> bool:
    """True once a simulator stream has sent all it was asked to, without error."""
    return stream.join(timeout) and stream.error is None


async def wait_until(predicate: Callable[[], bool], timeout: float = 3.0, what: str = "") -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what or predicate}")
        await asyncio.sleep(0.01)


async def quiet(probe: Callable[[], object], hold: float = 0.25, timeout: float = 5.0):
    """Waits until probe() has not changed for `hold` seconds; returns it."""
    deadline = time.monotonic() + timeout
    last, since = probe(), time.monotonic()
    while time.monotonic() - since < hold:
        if time.monotonic() >= deadline:
            raise AssertionError("value kept changing")
        await asyncio.sleep(0.02)
        now = probe()
        if now != last:
            last, since = now, time.monotonic()
    return last


async def sync_with_device(handle: int) -> None:
    """Every frame the simulator wrote before this call has been dispatched
    once it returns: the reply is processed after them, in wire order."""
    await cs.get_firmware_version(handle)


@contextlib.asynccontextmanager
async def opened():
    h = await cs.open_corvane_serial()
    try:
        yield h
    finally:
        with contextlib.suppress(ValueError):
            await cs.close_device(h)


def log_messages(caplog, name: str, prefix: str, level: int | None = None) -> list[str]:
    return [r.getMessage() for r in caplog.records
            if r.name == name and r.getMessage().startswith(prefix) and (level is None or r.levelno == level)]
