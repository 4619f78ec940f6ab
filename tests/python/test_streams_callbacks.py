"""Callbacks that raise, are not callable, block or fall behind: what is
logged, and that the rest of the device goes on."""

import asyncio
import logging

import pytest

import corvane_sdk as cs
from sim import protocol as P
from stream_helpers import (BY_NAME, DATA_STREAM, DEVICE_API, STREAMS, Recorder, finished, log_messages, opened,
                            quiet, sync_with_device, wait_until)

pytestmark = pytest.mark.timeout(30)


def rpf_of(stream):
    return 10 if stream.is_eeg else 1


@pytest.mark.parametrize("stream", STREAMS, ids=[s.name for s in STREAMS])
async def test_raising_callback_is_logged_once_per_batch(sim_device, caplog, stream):
    bs = stream.batch_sizes[0]
    async with opened() as h:
        rec = Recorder(raise_with=KeyError)
        await stream.subscribe(h, bs, rec)
        s = sim_device.stream(stream.frame_type, stream.record, rate=200, records_per_frame=rpf_of(stream),
                              frames=(4 * bs) // rpf_of(stream))
        assert finished(s, 10)
        await sync_with_device(h)
        await wait_until(lambda: rec.calls >= 4, what="four batches")
        await quiet(lambda: rec.calls)
    assert rec.calls == 4                     # the stream went on after each error
    for i, p in enumerate(rec.packets):
        stream.check(p, i)
    errors = [r for r in caplog.records if r.name == DEVICE_API and r.getMessage().startswith(stream.error_text)]
    assert len(errors) == 4
    assert {r.levelno for r in errors} == {logging.ERROR}
    for n, r in enumerate(errors, 1):
        text = r.getMessage()
        assert "KeyError" in text and f"batch {n}" in text
        assert "__call__" in text             # the traceback
    # No other stream's text appears.
    others = [s.error_text for s in STREAMS if s is not stream]
    assert not [r for r in caplog.records if any(r.getMessage().startswith(t) for t in others)]


@pytest.mark.parametrize("callback", [None, 42], ids=["None", "int"])
async def test_non_callable_callback_fails_per_batch_with_type_error(sim_device, caplog, callback):
    imu, mag = BY_NAME["imu_data"], BY_NAME["mag_data"]
    async with opened() as h:
        assert await cs.subscribe_imu_data(h, 10, callback) is None
        ok = Recorder()
        await cs.subscribe_mag_data(h, 5, ok)
        s1 = sim_device.stream(P.IMU, imu.record, rate=200, records_per_frame=5, frames=12)
        s2 = sim_device.stream(P.MAG, mag.record, rate=200, records_per_frame=5, frames=12)
        assert finished(s1, 5) and finished(s2, 5)
        await sync_with_device(h)
        await wait_until(lambda: len(log_messages(caplog, DEVICE_API, imu.error_text)) >= 6, what="six errors")
        await wait_until(lambda: ok.calls >= 12)
        await asyncio.sleep(0.1)
    errors = log_messages(caplog, DEVICE_API, imu.error_text, logging.ERROR)
    assert len(errors) == 6
    assert all("TypeError" in e and "not callable" in e for e in errors)
    assert ok.calls == 12


async def test_blocked_eeg_callback_holds_up_neither_replies_nor_other_streams(sim_device):
    eeg, imu = BY_NAME["eeg_data"], BY_NAME["imu_data"]
    async with opened() as h:
        slow = Recorder(block_first=30.0)                                        # until released
        fast = Recorder()
        await cs.subscribe_eeg_data(h, 250, slow)
        await cs.subscribe_imu_data(h, 1, fast)
        sim_device.stream(P.EEG, eeg.record, rate=100, records_per_frame=10)     # a batch each 0.25 s
        sim_device.stream(P.IMU, imu.record, rate=100)
        await wait_until(lambda: slow.calls == 1, what="the EEG callback to block")
        imu_before = fast.calls
        for _ in range(3):
            # A reply held up behind the blocked callback would never come.
            info = await cs.get_firmware_version(h)
            assert info["sw_version"] == "v1.2.1.0"
            await asyncio.sleep(0.3)
        await wait_until(lambda: fast.calls - imu_before >= 60, what="the IMU stream going on")
        assert slow.calls == 1 and not slow.unblocked.is_set()                  # still blocked
        # Once free again, the EEG batches that waited arrive, none lost.
        slow.unblocked.set()
        await wait_until(lambda: slow.calls >= 6, what="the queued EEG batches")
    seqs = [p.seq_num for p in slow.packets]
    assert seqs == list(range(len(seqs)))
    imu_values = [p.accel_x for p in fast.packets]
    assert imu_values == list(range(len(imu_values)))


async def test_blocked_callback_of_a_fast_stream_drops_whole_batches_with_a_warning(sim_device, caplog):
    imu, mag = BY_NAME["imu_data"], BY_NAME["mag_data"]
    warning = imu.warn_text + "no available capacity"
    async with opened() as h:
        slow = Recorder(block_first=20.0)
        other = Recorder()
        await cs.subscribe_imu_data(h, 1, slow)
        await cs.subscribe_mag_data(h, 1, other)
        # 20 records a frame in batches of 1: about 2000 batches a second.
        s = sim_device.stream(P.IMU, imu.record, rate=100, records_per_frame=20)
        sim_device.stream(P.MAG, mag.record, rate=50)
        await wait_until(lambda: log_messages(caplog, DATA_STREAM, warning), timeout=5, what="the first warning")
        s.stop()
        await sync_with_device(h)
        refused = log_messages(caplog, DATA_STREAM, imu.warn_text, logging.WARNING)
        assert set(refused) == {warning}
        assert slow.calls == 1
        mag_before = other.calls
        await wait_until(lambda: other.calls > mag_before, what="the other stream going on")
        slow.unblocked.set()
        await wait_until(lambda: slow.calls >= 1025, what="the queued batches")
        await quiet(lambda: slow.calls)
        # One batch in the callback and 1024 queued; all later ones dropped
        # whole, each with one warning. Four records wait for the next frame.
        assert slow.calls == 1025
        assert [p.accel_x for p in slow.packets] == list(range(1025))
        assert all(len(b) == 1 for b in slow.batches)
        assert len(refused) == s.records_sent - 4 - 1025
        # Delivery resumes with the next frames.
        sim_device.stream(P.IMU, lambda i: imu.record(30000), rate=100, records_per_frame=1, frames=10)
        await wait_until(lambda: slow.calls >= 1035, what="deliveries after the backlog")
        assert slow.packets[-1].accel_x == 30000
