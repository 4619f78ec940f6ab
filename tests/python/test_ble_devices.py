"""Devices opened over BLE, against the fake BlueZ with the device
simulator behind it: the device functions, streams, recording and
firmware update over notifications, several devices at once, a dropped
link. One private bus serves the module (the SDK keeps its bus and adapter
for the process); checks that need a fresh process are in
test_ble_opens.py."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import logging
import os
import threading
import time

import pytest

import corvane_sdk as cs
from ble_device_helpers import BleWorld, ble_opened
from sim import bluez_rig
from sim import protocol as P
from sim.bluez_client import FakeBluez
from sim.device import Numbered, Reply, eeg_records
from stream_helpers import BY_NAME, STREAMS, Recorder, f32, finished, microvolt_scale, quiet, sync_with_device, wait_until
from test_call_bounds import a_burst_behind_a_silent_device
from test_call_order import go_commands, held_first, held_pairs, leadoff_masks
from test_device_config import GAINS as WIRE_GAINS
from test_device_config import WIRE
from test_dfu import Progress, check_delivered, image_bytes, write_image
from test_impedance import AMPLITUDES, Results, a_held_close_holds_up_nothing, close_records_of
from test_impedance import only_the_slow_devices_wait
from test_impedance import check_values as check_impedances

pytestmark = [pytest.mark.skipif(bluez_rig.available() is not None, reason=str(bluez_rig.available())),
              pytest.mark.timeout(90)]

logging.getLogger("corvane_sdk").setLevel(logging.DEBUG)
BLE_LIB = "corvane_sdk.ble.lib"


@pytest.fixture(scope="module")
def world():
    w = BleWorld()
    w.start()
    yield w
    w.stop()


@pytest.fixture
async def fake(world):
    f = await FakeBluez.connect(world.rig.address)
    yield f
    f.close()


@pytest.fixture
async def bdev(world, fake):
    d = await world.add_device(fake)
    yield d
    d.close()


def messages(caplog, name, level=None):
    return [r.getMessage() for r in caplog.records if r.name == name and (level is None or r.levelno == level)]


# ---- firmware version: notifications of any size -------------------------------------------

@pytest.mark.parametrize("chunk", [244, 20, 1, [3, 50, 7]], ids=["one", "mtu-23", "bytewise", "mixed"])
async def test_firmware_version_whatever_the_notification_sizes(bdev, chunk):
    bdev.link.set_chunk(chunk)
    async with ble_opened(bdev) as h:
        assert h >= 1_000_000
        info = await cs.get_firmware_version(h)
        assert info["sw_version"] == "v1.2.1.0"
        assert bdev.dev.commands_of(P.CMD_FIRMWARE_VERSION)


async def test_several_frames_in_one_notification(bdev):
    imu = BY_NAME["imu_data"]
    fw = P.encode_frame(P.REPLY_FIRMWARE_VERSION, bdev.dev.firmware)
    both = P.encode_frame(P.IMU, imu.record(0)) + fw
    bdev.dev.on(P.CMD_FIRMWARE_VERSION, Reply(raw=both))
    async with ble_opened(bdev) as h:
        rec = Recorder()
        await cs.subscribe_imu_data(h, 1, rec)
        before = bdev.link.notifications
        assert (await cs.get_firmware_version(h))["sw_version"] == "v1.2.1.0"
        await wait_until(lambda: rec.calls == 1, what="the IMU record before the reply")
        assert bdev.link.notifications == before + 1
    imu.check(rec.packets[0], 0)


async def test_a_false_header_is_given_up_after_its_ble_deadline(bdev, caplog):
    async with ble_opened(bdev) as h:
        # A header claiming 255 bytes, then nothing: the reply behind it
        # is held until the header's deadline passes.
        bdev.dev.send_raw(b"\xAA\x55\xFF\x00")
        await asyncio.sleep(0.05)
        assert (await cs.get_firmware_version(h))["sw_version"] == "v1.2.1.0"
    assert any(m.startswith("⚠️ Incomplete frame given up after its deadline") for m in messages(caplog, BLE_LIB))


async def test_ten_false_headers_in_one_corrupted_frame_cost_one_ble_deadline(bdev, caplog):
    # An EEG frame whose ten records each hold a header claiming 1029 bytes
    # (0.64 s at the BLE budget's rate), its CRC broken. All ten headers came
    # with it, so their deadlines all count from then: the reply behind them
    # waits one budget, not ten.
    frame = bytearray(P.encode_frame(P.EEG, b"".join(r for r, _ in zip(eeg_records(), range(10)))))
    for k in range(10):
        at = 7 + 33 * k + 10
        frame[at:at + 4] = b"\xAA\x56\x00\x04"
    frame[-1] ^= 0xFF
    async with ble_opened(bdev) as h:
        caplog.clear()
        bdev.dev.send_raw(bytes(frame))
        await asyncio.sleep(0.05)
        t0 = time.monotonic()
        assert (await cs.get_firmware_version(h))["sw_version"] == "v1.2.1.0"
        assert time.monotonic() - t0 < 1.2
    gave_up = [m for m in messages(caplog, BLE_LIB) if m.startswith("⚠️ Incomplete frame given up after its deadline")]
    assert len(gave_up) == 10


async def test_a_genuine_frame_in_flight_outlives_a_false_header(bdev, caplog):
    # A header claiming 65,525 bytes (held about 25 s at the BLE budget's
    # rate), then genuine 7-record EEG frames (239 bytes) in 20-byte
    # notifications every 20 ms: over a thousand notifications come while it
    # is held, so their arrival marks merge. When it is given up, the frame
    # in flight behind it counts from no earlier than its header came, and
    # arrives whole.
    claimed = 0xFFF0 + 5
    held_for = 1.5 * claimed / 4000 + 0.25
    frames = int((held_for + 2.0) * 1000 / 239) + 1
    records = eeg_records()
    genuine = b"".join(P.encode_frame(P.EEG, b"".join(next(records) for _ in range(7))) for _ in range(frames))
    header = b"\xAA\x56\xF0\xFF"
    pieces = [len(header)] + [20] * (len(genuine) // 20) + ([len(genuine) % 20] if len(genuine) % 20 else [])
    async with ble_opened(bdev) as h:
        caplog.clear()
        # Without the debug records of every notification: at this rate they
        # slow the handler enough for genuine frames to overrun their budget.
        caplog.set_level(logging.WARNING, logger="corvane_sdk")
        assert await asyncio.to_thread(bdev.dev.send_raw, header + genuine, split=pieces, pause=0.02)
        await sync_with_device(h)
        stats = await cs.get_eeg_loss_stats(h)
    gave_up = [m for m in messages(caplog, BLE_LIB) if m.startswith("⚠️ Incomplete frame given up after its deadline")]
    assert len(gave_up) == 1 and gave_up[0].endswith(f"of {claimed} bytes), resynchronising"), gave_up
    assert (stats["total_received"], stats["total_lost"]) == (7 * frames, 0)


# ---- the ten streams -------------------------------------------------------------------------

@pytest.mark.parametrize("stream", STREAMS, ids=[s.name for s in STREAMS])
async def test_stream_batches_as_over_serial(bdev, stream):
    bdev.link.set_chunk([20, 244, 7])
    batch_size = stream.batch_sizes[0]
    rpf = 10 if stream.is_eeg else min(3, batch_size)
    total = (3 if stream.is_eeg else 4) * batch_size + rpf - 1
    async with ble_opened(bdev) as h:
        rec = Recorder()
        await stream.subscribe(h, batch_size, rec)
        s = bdev.dev.stream(stream.frame_type, stream.record, rate=200, records_per_frame=rpf,
                            frames=-(-total // rpf))
        assert finished(s, 30)
        await sync_with_device(h)
        await wait_until(lambda: rec.calls >= s.records_sent // batch_size, timeout=10, what="whole batches")
        await quiet(lambda: rec.calls)
    assert rec.calls == s.records_sent // batch_size
    assert all(len(b) == batch_size for b in rec.batches)
    for i, p in enumerate(rec.packets):
        assert type(p) is stream.cls
        stream.check(p, i)


# ---- configuration, stimulation, impedance ---------------------------------------------------

async def test_every_device_function_writes_its_frame_over_ble(bdev):
    async with ble_opened(bdev) as h:
        for fn, args, expected in WIRE:
            bdev.dev.clear_commands()
            with bdev.dev._cond:
                bdev.dev.received.clear()
            await fn(h, *args)
            assert len(bdev.dev.wait_for_commands(count=1)) == 1, fn.__name__
            assert bytes(bdev.dev.received) == expected, fn.__name__
        assert bdev.dev.decoder.crc_errors == 0


async def test_getters_read_back_and_stimulation_answers(bdev):
    bdev.link.set_chunk(20)
    async with ble_opened(bdev) as h:
        await cs.set_eeg_sample_rate(h, cs.EegSampleRate.Hz1000)
        await cs.set_eeg_gains(h, WIRE_GAINS)
        await cs.set_imu_sample_rate(h, cs.ImuSampleRate.Hz200)
        params = await cs.get_eeg_params(h)
        assert params["sample_rate"] == 2 and params["gains"] == bytes([1, 0, 2, 3, 4, 5, 6, 0])
        assert (await cs.get_imu_params(h))["sample_rate"] == 2
        assert isinstance(await cs.get_mag_params(h), dict)
        battery = await cs.get_battery_status(h)
        assert type(battery) is cs.AdcBatteryStatusPacket
        await cs.arm_stimulation(h)
        assert await cs.is_stimulation_armed(h) is True
        await cs.set_stimulation_params(h, 0, 3, 0, 2000, 30000, 1200000, 30000, 1)
        await cs.start_stimulation(h)
        await cs.stop_stimulation(h)
        await cs.disarm_stimulation(h)
        assert await cs.is_stimulation_armed(h) is False
        await cs.set_eeg_sample_rate(h, cs.EegSampleRate.Hz250)


async def test_calls_back_to_back_reach_a_ble_device_in_call_order(bdev):
    async with ble_opened(bdev) as h:
        for _ in range(300):
            assert await asyncio.gather(cs.set_eeg_leadoff_channel_mask(h, 1),
                                        cs.set_eeg_leadoff_channel_mask(h, 2)) == [None, None]
        for _ in range(40):
            assert await asyncio.gather(cs.start_stimulation(h), cs.stop_stimulation(h)) == [None, None]
        await sync_with_device(h)
    assert leadoff_masks(bdev.dev) == [1, 2] * 300
    assert go_commands(bdev.dev) == [(1, 1), (1, 0)] * 40


async def test_a_burst_behind_a_ble_device_that_never_answers_ends_within_its_bounds(bdev):
    async with ble_opened(bdev) as h:
        await a_burst_behind_a_silent_device(bdev.dev, h)


@pytest.mark.parametrize("first,second,sent,want", held_pairs())
async def test_a_held_first_call_still_reaches_a_ble_device_first(bdev, first, second, sent, want):
    async with ble_opened(bdev) as h:
        outcomes = await held_first(lambda: first(h), lambda: second(h), lambda: len(sent(bdev.dev)) >= 1)
        assert not [o for o in outcomes if isinstance(o, BaseException)]
        await wait_until(lambda: len(sent(bdev.dev)) >= len(want), what="both frames read")
        assert sent(bdev.dev) == want


async def test_an_impedance_measurement_over_ble(bdev):
    bdev.dev.settings.stream_eeg(rate=25, records_per_frame=10)
    bdev.dev.settings.electrodes_uv = AMPLITUDES
    async with ble_opened(bdev) as h:
        res = Results()
        await cs.enable_impedance_detection_mode(h)
        await cs.set_impedance_callback(h, res)
        await cs.run_impedance_detection(h, 4)
        await sync_with_device(h)
        await cs.disable_impedance_detection_mode(h)
    assert res.calls >= 3
    for _, data in res.got[1:]:
        check_impedances(data)


# ---- recording and firmware update -------------------------------------------------------------

async def test_an_edf_recording_over_ble(bdev, tmp_path):
    pyedflib = pytest.importorskip("pyedflib")
    seconds, rate = 2, 250
    async with ble_opened(bdev) as h:
        await cs.set_eeg_sample_rate(h, cs.EegSampleRate.Hz250)
        path = await cs.start_edf_recording(h, str(tmp_path), "P01", "F", "01-JAN-1990", "Ann")
        s = bdev.dev.stream(P.EEG, edf_records(seconds * rate + 30), rate=100, records_per_frame=10,
                            frames=(seconds * rate + 30) // 10)
        assert finished(s, 30)
        await sync_with_device(h)
        await cs.stop_edf_recording(h)
    f = pyedflib.EdfReader(path)
    try:
        assert f.datarecords_in_file == seconds
        assert list(f.getSampleFrequencies()) == [rate] * 8
        signal = f.readSignal(0)
    finally:
        f.close()
    step = 2 * 4500000 / 24 / 65535
    k = microvolt_scale("Gain24")
    for i in range(seconds * rate):
        assert abs(signal[i] - f32(k * f32(edf_adc(i)[0]))) <= step


async def test_a_firmware_update_with_the_ble_pacing(bdev, tmp_path):
    data = image_bytes(1700, seed=3)
    path = write_image(tmp_path, data)
    async with ble_opened(bdev) as h:
        progress = Progress()
        t0 = asyncio.get_running_loop().time()
        assert await cs.start_dfu(h, path, None, progress) is None
        elapsed = asyncio.get_running_loop().time() - t0
    # The BLE default: 170-byte segments 20 ms apart.
    check_delivered(bdev.dev, data, 170)
    assert len(bdev.dev.ota.segments) == 10
    assert elapsed >= 10 * 0.020
    assert progress.reports[-1][0] == int(cs.PyDfuState.Completed)


# ---- helpers of the cases above ------------------------------------------------------------------

def edf_adc(i: int) -> list[int]:
    return [(i * 31 + c * 17) % 2001 - 1000 for c in range(8)]


def edf_records(n: int) -> list[bytes]:
    return [P.eeg_record(seq=i, delta_time=25, adc_values=edf_adc(i)) for i in range(n)]


# ---- several devices ---------------------------------------------------------------------------

async def device_connected(fake, bdev) -> bool:
    return bool(await fake.get_property(bdev.path, "org.bluez.Device1", "Connected"))


async def test_two_devices_each_get_their_own_data_and_close_apart(world, fake):
    a = await world.add_device(fake, "Corvane-A")
    b = await world.add_device(fake, "Corvane-B")
    a.dev.firmware = P.firmware_version_payload(sw_version=(1, 0, 0, 1))
    b.dev.firmware = P.firmware_version_payload(sw_version=(2, 0, 0, 2))
    seen = []
    try:
        ha = await cs.open_corvane_ble_by_id(a.id)
        hb = await cs.open_corvane_ble_by_id(b.id)
        # A Python received-data callback set meanwhile sees everything and cuts nobody off.
        cs.set_received_data_callback(lambda i, d: seen.append((i, bytes(d))))
        assert (await cs.get_firmware_version(ha))["sw_version"] == "v1.0.0.1"
        assert (await cs.get_firmware_version(hb))["sw_version"] == "v2.0.0.2"
        ra, rb = Recorder(), Recorder()
        await cs.subscribe_imu_data(ha, 1, ra)
        await cs.subscribe_imu_data(hb, 1, rb)
        imu = BY_NAME["imu_data"]
        sa = a.dev.stream(P.IMU, imu.record, rate=100, frames=5)
        sb = b.dev.stream(P.IMU, lambda i: imu.record(i + 100), rate=100, frames=7)
        assert finished(sa) and finished(sb)
        await sync_with_device(ha)
        await sync_with_device(hb)
        await wait_until(lambda: (ra.calls, rb.calls) == (5, 7), what="each device's records")
        for i, p in enumerate(ra.packets):
            imu.check(p, i)
        for i, p in enumerate(rb.packets):
            imu.check(p, i + 100)
        ids = {i for i, _ in seen}
        assert ids == {a.id, b.id}
        assert sum(len(d) for i, d in seen if i == b.id) >= 7 * len(P.encode_frame(P.IMU, imu.record(0)))

        await cs.close_device(ha)
        assert await device_connected(fake, b) and not await device_connected(fake, a)
        with pytest.raises(ValueError, match="Invalid device handle"):
            await cs.get_firmware_version(ha)
        assert (await cs.get_firmware_version(hb))["sw_version"] == "v2.0.0.2"
        await cs.close_device(hb)
        assert not await device_connected(fake, b)
    finally:
        cs.set_received_data_callback(None)
        a.close()
        b.close()


async def test_slow_callbacks_hold_up_only_their_own_ble_devices(world, fake):
    # Two at once: more than one blocked thread of a shared runtime would
    # stall every device on it, the third one's notifications and replies too.
    devs = [await world.add_device(fake, f"Corvane-{n}") for n in "ABC"]
    handles = []
    try:
        for d in devs:
            handles.append(await cs.open_corvane_ble_by_id(d.id))
        await only_the_slow_devices_wait([(handles[0], devs[0].dev), (handles[1], devs[1].dev)],
                                         (handles[2], devs[2].dev))
    finally:
        for h in handles:
            await cs.close_device(h)
        for d in devs:
            d.close()


@pytest.mark.parametrize("who", ["caller", "callback"])
async def test_a_close_waiting_for_its_callback_holds_up_no_other_ble_device(world, fake, caplog, who):
    devs = [await world.add_device(fake, f"Corvane-{n}") for n in "ABC"]
    for d, sw in zip(devs, [(1, 0, 0, 1), (2, 0, 0, 2), (3, 0, 0, 3)]):
        d.dev.firmware = P.firmware_version_payload(sw_version=sw)
    handles = [await cs.open_corvane_ble_by_id(d.id) for d in devs[:2]]

    async def open_another():
        h = await asyncio.wait_for(cs.open_corvane_ble_by_id(devs[2].id), 10)
        handles.append(h)
        assert (await cs.get_firmware_version(h))["sw_version"] == "v3.0.0.3"
        return [h]

    a = devs[0].id
    texts = [f"Shutting down BleTransport for device: {a}", f"从 shutdown 主动断开 BLE 设备连接: {a}",
             "Successfully closed and removed BLE device for handle: {}", "Removing all Python callbacks for handle: {}"]
    try:
        await a_held_close_holds_up_nothing((handles[0], devs[0].dev), (handles[1], devs[1].dev), open_another,
                                            who, caplog, texts[0])
        # Shut down, disconnected, then the success, in that order.
        assert close_records_of(caplog, handles[0], texts) == [t.format(handles[0]) for t in texts]
        assert not await device_connected(fake, devs[0])
        assert await device_connected(fake, devs[1])
    finally:
        for h in handles:
            with contextlib.suppress(ValueError):
                await cs.close_device(h)
        for d in devs:
            d.close()


# ---- a peripheral opened twice ---------------------------------------------------------------

def taken_over(bdev, holder: int) -> str:
    return f"BLE peripheral {bdev.id} was taken over by handle {holder}"


def refused_calls(h: int, tmp_path):
    """Calls of a taken-over handle: each fails at once with the takeover's text."""
    image = write_image(tmp_path, image_bytes(400, seed=5))
    return [
        ("get_firmware_version", lambda: cs.get_firmware_version(h), ""),
        ("get_battery_status", lambda: cs.get_battery_status(h), ""),
        ("set_eeg_transfer", lambda: cs.set_eeg_transfer(h, True), ""),
        ("stop_stimulation", lambda: cs.stop_stimulation(h), ""),
        ("subscribe_eeg_data", lambda: cs.subscribe_eeg_data(h, 250, Recorder()), ""),
        ("subscribe_imu_data", lambda: cs.subscribe_imu_data(h, 1, Recorder()), ""),
        ("start_edf_recording", lambda: cs.start_edf_recording(h, str(tmp_path), "P01", "F", "01-JAN-1990", "Ann"), ""),
        ("start_dfu", lambda: cs.start_dfu(h, image, None, Progress()), "DFU failed: "),
        ("stop_edf_recording", lambda: cs.stop_edf_recording(h), ""),
        ("set_impedance_callback", lambda: cs.set_impedance_callback(h, lambda data: None), ""),
        ("set_impedance_noise_type", lambda: cs.set_impedance_noise_type(h, cs.NoiseType.Hz60), ""),
    ]


async def check_refused(h: int, text: str, tmp_path) -> None:
    for name, call, prefix in refused_calls(h, tmp_path):
        t0 = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            await call()
        assert str(e.value) == prefix + text, name
        assert time.monotonic() - t0 < 0.5, f"{name} did not fail at once"
    # What still works on it.
    assert await cs.clear_impedance_callback(h) is None
    assert await cs.unsubscribe_eeg_data(h) is None
    assert cs.is_edf_recording(h) is False


async def test_a_second_open_takes_the_peripheral_over_and_the_first_handle_says_so(bdev, fake, caplog, tmp_path):
    imu = BY_NAME["imu_data"]
    first = await cs.open_corvane_ble_by_id(bdev.id)
    second = None
    try:
        old = Recorder()
        await cs.subscribe_imu_data(first, 1, old)
        second = await cs.open_corvane_ble_by_id(bdev.id.upper())  # the same peripheral
        await wait_until(lambda: "BLE frame processing task ended" in messages(caplog, BLE_LIB, logging.INFO),
                         what="the earlier device's frame task to end")
        bdev.dev.clear_commands()
        await check_refused(first, taken_over(bdev, second), tmp_path)
        assert bdev.dev.commands_of() == [], "a refused call wrote to the device"
        assert not cs.is_edf_recording(first)

        # The holder has the peripheral's data; the earlier subscription gets none.
        assert (await cs.get_firmware_version(second))["sw_version"] == "v1.2.1.0"
        new = Recorder()
        await cs.subscribe_imu_data(second, 1, new)
        assert finished(bdev.dev.stream(P.IMU, imu.record, rate=100, frames=5))
        await sync_with_device(second)
        await wait_until(lambda: new.calls == 5, what="the holder's records")
        assert old.calls == 0
        await cs.unsubscribe_imu_data(first)

        # Closing the earlier handle leaves the holder's peripheral connected.
        caplog.clear()
        assert await cs.close_device(first) is None
        assert await device_connected(fake, bdev)
        assert f"BLE peripheral {bdev.id} stays connected for handle {second}" in \
            messages(caplog, "corvane_sdk.ble.transport", logging.INFO)
        assert f"Successfully closed and removed BLE device for handle: {first}" in \
            messages(caplog, "corvane_sdk.python.device_api_py", logging.INFO)
        assert not [m for m in messages(caplog, "corvane_sdk.api") if m.startswith("从 shutdown")]
        with pytest.raises(ValueError, match="^Invalid device handle$"):
            await cs.get_firmware_version(first)
        assert (await cs.get_firmware_version(second))["sw_version"] == "v1.2.1.0"

        # The holder's close disconnects.
        await cs.close_device(second)
        assert not await device_connected(fake, bdev)
    finally:
        for h in (first, second):
            with contextlib.suppress(ValueError, TypeError):
                await cs.close_device(h)


async def test_two_opens_racing_leave_exactly_one_holder(bdev, fake, tmp_path):
    for _ in range(3):
        handles = await asyncio.gather(cs.open_corvane_ble_by_id(bdev.id),
                                       cs.open_corvane_ble_by_id(bdev.id.upper()))
        try:
            answers = []
            for h in handles:
                try:
                    answers.append((await cs.get_firmware_version(h))["sw_version"])
                except RuntimeError as e:
                    answers.append(str(e))
            holders = [h for h, a in zip(handles, answers) if a == "v1.2.1.0"]
            assert len(holders) == 1, answers
            (holder,) = holders
            (other,) = [h for h in handles if h != holder]
            await check_refused(other, taken_over(bdev, holder), tmp_path)
            await cs.close_device(other)
            assert await device_connected(fake, bdev)
            assert (await cs.get_firmware_version(holder))["sw_version"] == "v1.2.1.0"
            await cs.close_device(holder)
            assert not await device_connected(fake, bdev)
        finally:
            for h in handles:
                with contextlib.suppress(ValueError):
                    await cs.close_device(h)


# ---- notifications faster than their handler ------------------------------------------------------

RPF = 7  # EEG records per notification


def eeg_notifications(first: int, count: int) -> list[bytes]:
    return [P.encode_frame(P.EEG, P.join_records(P.eeg_record(seq=k * RPF + i, delta_time=4) for i in range(RPF)))
            for k in range(first, first + count)]


async def notify_all(fake, char, values, per_call=500, pause=0.0):
    for at in range(0, len(values), per_call):
        await fake.notify_many(char, values[at:at + per_call])
        if pause:
            await asyncio.sleep(pause)


async def records_counted(h, total, timeout=15.0):
    """The loss statistics once received + lost reach `total` records."""
    deadline = time.monotonic() + timeout
    while True:
        st = await cs.get_eeg_loss_stats(h)
        if st["total_received"] + st["total_lost"] >= total or time.monotonic() > deadline:
            return st
        await asyncio.sleep(0.05)


def lag_warnings(caplog):
    return [m for m in messages(caplog, BLE_LIB, logging.WARNING)
            if m.startswith("Dropped ") or m.startswith("BleIngress queue lagged")]


async def test_a_blocked_handler_loses_eeg_records_said_once_and_counted_once(bdev, fake, caplog):
    entered, release = threading.Event(), threading.Event()

    def on_battery(i, level):
        entered.set()
        release.wait(20)

    burst = 5000
    cs.set_battery_level_callback(on_battery)
    try:
        async with ble_opened(bdev) as h:
            await fake.notify(bdev.chars["rx"], eeg_notifications(0, 1)[0])
            await records_counted(h, RPF)
            # The battery callback holds the peripheral's handler while the burst comes.
            await fake.notify(bdev.chars["battery"], b"\x50")
            await wait_until(entered.is_set, what="the handler held")
            await notify_all(fake, bdev.chars["rx"], eeg_notifications(1, burst))
            for c in await fake.connections_of_pid(os.getpid()):  # the SDK's among them
                await fake.ping(c)
            release.set()
            await wait_until(lambda: any(m.startswith("Dropped ") for m in lag_warnings(caplog)), timeout=10,
                             what="the drop reported")
            # Every notification the handler kept is either counted or
            # dropped from the ingress queue (one warning each) before the tail.
            dropped = int(next(m for m in lag_warnings(caplog) if m.startswith("Dropped ")).split()[1])
            kept = 1 + burst - dropped

            async def accounted():
                frames = (await cs.get_eeg_loss_stats(h))["total_received"] // RPF
                return frames + sum(m.startswith("BleIngress queue lagged") for m in lag_warnings(caplog))
            deadline = time.monotonic() + 15
            while await accounted() < kept and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            # The loss at the tail shows once the stream resumes.
            await fake.notify_many(bdev.chars["rx"], eeg_notifications(burst + 1, 10))
            sent = (burst + 11) * RPF
            st = await records_counted(h, sent)
    finally:
        cs.set_battery_level_callback(None)
    warnings = lag_warnings(caplog)
    # The battery value in hand, 4096 waiting: the rest of the burst went.
    assert warnings[0] == f"Dropped {burst - 4096} notifications from device: Corvane-01 (handler lagging)"
    frames_dropped_later = len(warnings) - 1
    assert all(m == "BleIngress queue lagged, dropped frame: Full(..)" for m in warnings[1:]), warnings
    assert st["total_received"] + st["total_lost"] == sent
    assert st["total_lost"] == (burst - 4096 + frames_dropped_later) * RPF


async def test_a_paced_eeg_stream_arrives_whole(bdev, fake, caplog):
    count = 4000
    async with ble_opened(bdev) as h:
        t0 = time.monotonic()
        # 20 notifications every 10 ms: 2000 a second, 14000 EEG records a second.
        await notify_all(fake, bdev.chars["rx"], eeg_notifications(0, count), per_call=20, pause=0.01)
        st = await records_counted(h, count * RPF)
        assert time.monotonic() - t0 < 10
    assert st == {"total_received": count * RPF, "total_lost": 0, "loss_rate": 0.0}
    assert lag_warnings(caplog) == []


# ---- a dropped link ------------------------------------------------------------------------------

def census():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


async def our_match_rules(fake) -> int:
    return sum([await fake.match_rules(c) for c in await fake.connections_of_pid(os.getpid())])


async def test_a_link_dropped_mid_stream(bdev, fake):
    states = []
    cs.set_connection_state_callback(lambda i, s: states.append((i, s)))
    try:
        async with ble_opened(bdev):  # warm-up: pool threads and the like exist from here on
            pass
        gc.collect()  # descriptors earlier tests left to the collector go now, not mid-count
        before = census() + (await our_match_rules(fake),)
        h = await cs.open_corvane_ble_by_id(bdev.id)
        rec = Recorder()
        await cs.subscribe_eeg_data(h, 250, rec)
        s = bdev.dev.stream(P.EEG, BY_NAME["eeg_data"].record, rate=50, records_per_frame=25)
        await wait_until(lambda: rec.calls >= 1, timeout=10, what="streaming")
        s.stop()
        bdev.link.hangup()
        await wait_until(lambda: (bdev.id, "Disconnected") in states, what="the link loss reported")
        t0 = asyncio.get_running_loop().time()
        with pytest.raises(RuntimeError):
            await cs.get_firmware_version(h)
        with pytest.raises(RuntimeError):
            await cs.set_eeg_transfer(h, True)
        assert asyncio.get_running_loop().time() - t0 < 5
        assert await cs.close_device(h) is None
        # The link's descriptors and matches go a moment after the close; a
        # blocking-pool thread the run needed more idles out after 10 s.
        deadline = time.monotonic() + 20
        while True:
            gc.collect()
            after = census() + (await our_match_rules(fake),)
            if (after[0] <= before[0] and after[1] <= before[1] and after[2] == before[2]) \
                    or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.05)
    finally:
        cs.set_connection_state_callback(None)
    assert after[0] <= before[0] and after[2] == before[2]
    assert after[1] <= before[1]


async def test_a_cancelled_open_by_name_finishes_its_scan_and_leaves_nothing_open(world, fake, caplog):
    d = await world.add_device(fake, "Cancelled-Open-7")
    states = []
    cs.set_connection_state_callback(lambda i, s: states.append((i, s)))
    try:
        task = asyncio.ensure_future(cs.open_corvane_ble("cancelled-open"))
        # Inside the scan-and-connect: it settles a second before the scan starts.
        await wait_until(lambda: "🔍 Starting BLE scan for device: cancelled-open" in messages(caplog, BLE_LIB),
                         timeout=10, what="the scan-and-connect")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await wait_until(lambda: not cs.is_scanning(), timeout=8, what="the scan's end")
        # The device the cancelled open built is closed again: disconnected.
        await wait_until(lambda: [s for i, s in states if i == d.id][-3:] == ["Connected", "Disconnecting", "Disconnected"],
                         timeout=5, what="the abandoned device's close")
        assert not await device_connected(fake, d)
        h = await cs.open_corvane_ble("CANCELLED-OPEN")
        assert (await cs.get_firmware_version(h))["sw_version"] == "v1.2.1.0"
        await cs.close_device(h)
    finally:
        cs.set_connection_state_callback(None)
        d.close()


# ---- a peripheral opened again while its handler is held ------------------------------------------

# The call made while the handler is held: released once the device has
# its command, the call is answered; held on, it times out, and its late
# reply answers no later call.
@pytest.mark.parametrize("release_when", ["written", "timed-out"])
async def test_a_peripheral_opened_again_while_a_callback_holds_its_handler(bdev, fake, release_when):
    # The received-data callback holds the peripheral's handler on the first
    # handle's notification while that handle is closed, the peripheral
    # opened again and the call made (over a second; some 3 s when the call
    # times out): the new link's notifications wait for the handler.
    versions = Numbered(lambda n: Reply(P.REPLY_FIRMWARE_VERSION, P.firmware_version_payload(sw_version=(n, 0, 0, n))))
    bdev.dev.on(P.CMD_FIRMWARE_VERSION, versions)
    held, release = threading.Event(), threading.Event()

    def on_data(i, d):
        if not held.is_set():
            held.set()
            release.wait(20)

    first = await cs.open_corvane_ble_by_id(bdev.id)
    second = None
    cs.set_received_data_callback(on_data)
    try:
        await fake.notify(bdev.chars["rx"], eeg_notifications(0, 1)[0])
        await wait_until(held.is_set, what="the handler held")
        await cs.close_device(first)
        second = await cs.open_corvane_ble_by_id(bdev.id)
        rec = Recorder()
        await cs.subscribe_eeg_data(second, 250, rec)
        await notify_all(fake, bdev.chars["rx"], eeg_notifications(0, 72))
        t0 = time.monotonic()
        call = asyncio.ensure_future(cs.get_firmware_version(second))
        if release_when == "written":
            await wait_until(lambda: versions.count == 1, what="the command at the device")
            release.set()
            assert (await call)["sw_version"] == "v1.0.0.1"
        else:
            with pytest.raises(RuntimeError, match="^Failed to get firmware version$"):
                await call
            assert 1.9 < time.monotonic() - t0 < 4.0
            release.set()
        st = await records_counted(second, 72 * RPF)
        assert st == {"total_received": 72 * RPF, "total_lost": 0, "loss_rate": 0.0}
        await wait_until(lambda: sum(map(len, rec.batches)) == 500, what="two batches of 250")
        assert (await cs.get_firmware_version(second))["sw_version"] == "v2.0.0.2"
        assert versions.count == 2
    finally:
        release.set()
        cs.set_received_data_callback(None)

# ---- an earlier handle closed, or an open cancelled, while the peripheral is opened again ----------

EEG_RECORDS = 72 * RPF  # 504


async def check_working(fake, bdev, h) -> None:
    """The handle answers its firmware call and receives (nearly) every EEG record."""
    assert (await cs.get_firmware_version(h))["sw_version"] == "v1.2.1.0", h
    await notify_all(fake, bdev.chars["rx"], eeg_notifications(0, EEG_RECORDS // RPF), per_call=24, pause=0.01)
    st = await records_counted(h, EEG_RECORDS, timeout=5)
    assert st["total_received"] >= 500, (h, st)


@contextlib.contextmanager
def on_state(bdev, state: str, action):
    """Runs action() in the connection-state callback at the peripheral's next `state`."""
    armed = [True]

    def callback(i, s):
        if i == bdev.id and s == state and armed[0]:
            armed[0] = False
            action()

    cs.set_connection_state_callback(callback)
    try:
        yield armed
    finally:
        cs.set_connection_state_callback(None)


def run_on_loop(loop, coro_fn, timeout: float = 10.0):
    """From a callback thread: runs the coroutine on the loop and waits for it."""
    return asyncio.run_coroutine_threadsafe(coro_fn(), loop).result(timeout)


@pytest.mark.parametrize("by", ["id", "name"])
async def test_a_close_when_a_reopen_has_connected_leaves_the_new_handle_working(world, fake, caplog, by):
    # A name no other device of the module's fake has: the scan finds this one.
    bdev = await world.add_device(fake, f"Reopened-By-{by}")
    reopen = (lambda: cs.open_corvane_ble_by_id(bdev.id)) if by == "id" else \
        (lambda: cs.open_corvane_ble(f"reopened-by-{by}"))
    loop = asyncio.get_running_loop()
    holder = await cs.open_corvane_ble_by_id(bdev.id)
    try:
        for _ in range(3):
            closed = []
            earlier = holder

            async def close_earlier():
                closed.append(await cs.close_device(earlier))

            caplog.clear()
            # The earlier handle's close runs whole while the open waits in its "Connected".
            with on_state(bdev, "Connected", lambda: run_on_loop(loop, close_earlier)) as armed:
                holder = await reopen()
            assert not armed[0] and closed == [None]
            assert await device_connected(fake, bdev)
            await check_working(fake, bdev, holder)
            assert f"BLE peripheral {bdev.id} stays connected for an open under way" in \
                messages(caplog, "corvane_sdk.ble.transport", logging.INFO)
    finally:
        await cs.close_device(holder)
        bdev.close()
    assert not await device_connected(fake, bdev)


@pytest.mark.timeout(150)
async def test_a_close_timed_anywhere_in_a_reopen_leaves_the_new_handle_working(bdev, fake):
    loop = asyncio.get_running_loop()
    holder = await cs.open_corvane_ble_by_id(bdev.id)
    try:
        # The open by id settles 1 s, connects, waits 100 ms, then takes over.
        for ms in range(950, 1111, 10):
            t0 = loop.time()
            reopen = asyncio.ensure_future(cs.open_corvane_ble_by_id(bdev.id))
            await asyncio.sleep(max(0.0, ms / 1000 - (loop.time() - t0)))
            assert await cs.close_device(holder) is None
            holder = await reopen
            await check_working(fake, bdev, holder)
    finally:
        await cs.close_device(holder)
    assert not await device_connected(fake, bdev)


@pytest.mark.parametrize("held, closed_meanwhile", [(False, False), (True, False), (True, True)],
                         ids=["nobody-holds-it", "a-handle-holds-it", "its-holder-closed-meanwhile"])
async def test_an_open_cancelled_after_its_connect_leaves_no_peripheral_connected_for_nobody(
        bdev, fake, held, closed_meanwhile):
    loop = asyncio.get_running_loop()
    holder = await cs.open_corvane_ble_by_id(bdev.id) if held else None
    if not held:
        await wait_until_connected(fake, bdev, False)
    task = None

    def at_connected():
        if closed_meanwhile:
            async def close_holder():
                await cs.close_device(holder)
            run_on_loop(loop, close_holder)
        loop.call_soon_threadsafe(task.cancel)

    try:
        with on_state(bdev, "Connected", at_connected) as armed:
            task = asyncio.ensure_future(cs.open_corvane_ble_by_id(bdev.id))
            with pytest.raises(asyncio.CancelledError):
                await task
        assert not armed[0]
        if held and not closed_meanwhile:
            # The holder keeps its peripheral and its data.
            await check_working(fake, bdev, holder)
            assert await device_connected(fake, bdev)
        else:
            await wait_until_connected(fake, bdev, False)
    finally:
        if held and not closed_meanwhile:
            await cs.close_device(holder)
    await wait_until_connected(fake, bdev, False)


async def wait_until_connected(fake, bdev, connected: bool, timeout: float = 5.0) -> None:
    deadline = time.monotonic() + timeout
    while await device_connected(fake, bdev) != connected:
        assert time.monotonic() < deadline, f"the peripheral did not become {'connected' if connected else 'disconnected'}"
        await asyncio.sleep(0.02)


# ---- a takeover cancelled after it took the peripheral, and what a takeover cuts off ------------------

def cancelled_takeover(bdev) -> str:
    return f"BLE peripheral {bdev.id} was taken over by an open that was cancelled: close this handle and open again"


TAKEN_FROM = "BLE peripheral {} taken from an earlier device"


class AtRecord(logging.Handler):
    """Runs action() in the logging call of the first record with this text,
    on the thread that logs it, before that thread goes on."""

    def __init__(self, text: str, action):
        super().__init__()
        self.text, self.action, self.done = text, action, False

    def emit(self, record):
        if not self.done and record.getMessage() == self.text:
            self.done = True
            self.action()


@contextlib.contextmanager
def at_record(logger: str, text: str, action):
    handler = AtRecord(text, action)
    logging.getLogger(logger).addHandler(handler)
    try:
        yield handler
    finally:
        logging.getLogger(logger).removeHandler(handler)


def abandoned_handles(caplog) -> list[int]:
    prefix = "Closing the device of an open nobody received, handle: "
    return [int(m[len(prefix):]) for m in messages(caplog, "corvane_sdk.python.device_api_py") if m.startswith(prefix)]


def naming(caplog, handle: int) -> list[str]:
    """Records that name the handle as a holder of anything."""
    return [r.getMessage() for r in caplog.records
            if f"handle {handle}" in r.getMessage() and not r.getMessage().startswith("Closing the device of an open")]


async def test_a_takeover_cancelled_after_taking_the_peripheral_names_nobody(bdev, fake, caplog, tmp_path):
    loop = asyncio.get_running_loop()
    first = await cs.open_corvane_ble_by_id(bdev.id)
    task = None
    cancelled = threading.Event()

    def cancel_now():
        # The open's future is cancelled, and what follows its cancellation
        # has run, before the open goes on from its takeover.
        def cancel():
            task.cancel()
            loop.call_soon(cancelled.set)
        loop.call_soon_threadsafe(cancel)
        cancelled.wait(10)

    try:
        rec = Recorder()
        await cs.subscribe_imu_data(first, 1, rec)
        caplog.clear()
        with at_record(BLE_LIB, TAKEN_FROM.format(bdev.id), cancel_now) as hook:
            task = asyncio.ensure_future(cs.open_corvane_ble_by_id(bdev.id))
            with pytest.raises(asyncio.CancelledError):
                await task
        assert hook.done
        await wait_until(cancelled.is_set, what="the cancel")
        text = cancelled_takeover(bdev)
        await check_refused(first, text, tmp_path)
        # Said once to its subscription, and the abandoned device closed:
        # nobody holds the peripheral, so it is disconnected.
        warning = f"Subscription imu_data of handle {first} gets no more data: {text}"
        await wait_until(lambda: warning in messages(caplog, BLE_LIB, logging.WARNING), what="the subscription told")
        await wait_until(lambda: abandoned_handles(caplog), what="the abandoned open's close")
        await wait_until_connected(fake, bdev, False)
        assert messages(caplog, BLE_LIB, logging.WARNING).count(warning) == 1
        assert rec.calls == 0
        await cs.unsubscribe_imu_data(first)
        assert await cs.close_device(first) is None
        (never_given,) = abandoned_handles(caplog)
        assert naming(caplog, never_given) == []
    finally:
        with contextlib.suppress(ValueError):
            await cs.close_device(first)


@pytest.mark.timeout(150)
async def test_takeovers_cancelled_over_the_opens_last_milliseconds_name_no_handle_nobody_has(bdev, fake, caplog, tmp_path):
    loop = asyncio.get_running_loop()
    holder = await cs.open_corvane_ble_by_id(bdev.id)
    given = {holder}
    outcomes = []
    try:
        # The takeover comes 100 ms after the open's "stabilize" record.
        for offset_ms in [96 + 0.4 * k for k in range(20)]:
            task = None

            def cancel_later(d=offset_ms / 1000):
                loop.call_soon_threadsafe(lambda: loop.call_later(d, task.cancel))

            with at_record(BLE_LIB, "⏳ Waiting for connection to stabilize...", cancel_later):
                task = asyncio.ensure_future(cs.open_corvane_ble_by_id(bdev.id))
                try:
                    new = await task
                except asyncio.CancelledError:
                    new = None
            if new is not None:
                given.add(new)
            try:
                answer = (await cs.get_firmware_version(holder))["sw_version"]
            except RuntimeError as e:
                answer = str(e)
            if new is not None:
                outcomes.append("delivered")
                assert answer == taken_over(bdev, new)
            elif answer == "v1.2.1.0":
                outcomes.append("not taken")
                continue
            else:
                outcomes.append("cancelled after the takeover")
                assert answer == cancelled_takeover(bdev)
                await wait_until_connected(fake, bdev, False)
            await cs.close_device(holder)
            holder = new if new is not None else await cs.open_corvane_ble_by_id(bdev.id)
            given.add(holder)
    finally:
        await cs.close_device(holder)
    for h in abandoned_handles(caplog):
        assert h not in given and naming(caplog, h) == [], outcomes


@pytest.mark.parametrize("then", ["stop", "record-on-the-later-handle"])
async def test_a_takeover_says_what_it_cut_off_and_ends_the_recording_whole(bdev, fake, caplog, tmp_path, then):
    pyedflib = pytest.importorskip("pyedflib")
    first = await cs.open_corvane_ble_by_id(bdev.id)
    second = None
    try:
        await cs.set_eeg_sample_rate(first, cs.EegSampleRate.Hz250)
        eeg, imu = Recorder(), Recorder()
        await cs.subscribe_eeg_data(first, 250, eeg)
        await cs.subscribe_imu_data(first, 1, imu)
        path = await cs.start_edf_recording(first, str(tmp_path / "first"), "P01", "F", "01-JAN-1990", "Ann")
        s = bdev.dev.stream(P.EEG, edf_records(530), rate=100, records_per_frame=10, frames=53)
        assert finished(s, 30)
        await sync_with_device(first)
        caplog.clear()
        second = await cs.open_corvane_ble_by_id(bdev.id)
        if then == "record-on-the-later-handle":
            # At once: the cut-off recording is finished first.
            later = await cs.start_edf_recording(second, str(tmp_path / "second"), "P02", "M", "X", "Bob")
            assert cs.is_edf_recording(second)
            assert await cs.stop_edf_recording(second) is None
            assert later != path
        else:
            await wait_until(lambda: not cs.is_edf_recording(second), what="the cut-off recording's end")
            # Said at the next stop, once, whichever handle stops it.
            with pytest.raises(RuntimeError) as e:
                await cs.stop_edf_recording(second)
            assert str(e.value) == f"EDF recording ended: {taken_over(bdev, second)}"
            with pytest.raises(RuntimeError, match="^EDF recording is not running$"):
                await cs.stop_edf_recording(second)
        text = taken_over(bdev, second)
        said = [f"Subscription eeg_data of handle {first} gets no more data: {text}",
                f"Subscription imu_data of handle {first} gets no more data: {text}",
                f"EDF recording ended: {text}"]

        def warnings():
            return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and text in r.getMessage()]
        await wait_until(lambda: len(warnings()) >= 3, what="the takeover's warnings")
        assert sorted(warnings()) == sorted(said)
        # Beside them only the record writer's own end of each recording, and
        # no Error: the cut-off file is whole. (Every stop above ran after the
        # cut-off one had logged all it logs.)
        recordings = 2 if then == "record-on-the-later-handle" else 1
        loud = sorted((r.levelno, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING)
        assert loud == sorted([(logging.WARNING, m) for m in said]
                              + [(logging.WARNING, "EDF record writer channel closed")] * recordings)
        # The file holds the two whole seconds recorded before the takeover.
        f = pyedflib.EdfReader(path)
        try:
            assert f.datarecords_in_file == 2
        finally:
            f.close()
        assert eeg.calls == 2
    finally:
        for h in (first, second):
            with contextlib.suppress(ValueError, TypeError):
                await cs.close_device(h)
