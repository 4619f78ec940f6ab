"""Closing a device with live subscriptions, resource use over repeated
open-subscribe-close cycles, and the EEG loss statistics counted from the
sequence numbers of the received EEG records."""

import asyncio
import gc
import os
import re
import threading
import time
import weakref

import pytest

import corvane_sdk as cs
from serial_helpers import settle
from sim import protocol as P
from stream_helpers import (BY_NAME, STREAMS, Recorder, eeg_fields, finished, opened, quiet, sync_with_device,
                            wait_until)

pytestmark = pytest.mark.timeout(40)

SEQ_SPACE = 1 << 24


def exact(text):
    return "^" + re.escape(text) + "$"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def thread_counts():
    # Native threads that ever logged show up in `threading` as dummies, once
    # each and for good; they are counted, as every thread, in /proc.
    python = sum(not isinstance(t, threading._DummyThread) for t in threading.enumerate())
    return python, len(os.listdir("/proc/self/task"))


async def subscribe_all(h, sim_device, eeg_rate=100):
    recs = {}
    for s in STREAMS:
        recs[s.name] = Recorder()
        await s.subscribe(h, 250 if s.is_eeg else 2, recs[s.name])
        sim_device.stream(s.frame_type, s.record, rate=eeg_rate if s.is_eeg else 30,
                          records_per_frame=10 if s.is_eeg else 1)
    return recs


# ---- close ---------------------------------------------------------------------------------

async def test_close_ends_delivery_and_releases_the_callbacks(sim_device):
    h = await cs.open_corvane_serial()
    recs = await subscribe_all(h, sim_device)
    await wait_until(lambda: all(r.calls >= 2 for r in recs.values()), timeout=5, what="every stream")
    assert await cs.close_device(h) is None
    after_close = {n: r.calls for n, r in recs.items()}
    await asyncio.sleep(0.4)                       # the simulator keeps sending
    assert {n: r.calls for n, r in recs.items()} == after_close
    refs = [weakref.ref(r) for r in recs.values()]
    recs = None
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)
    # The handle is gone for every stream function.
    for s in STREAMS:
        with pytest.raises(ValueError, match=exact("Invalid device handle")):
            await s.subscribe(h, s.batch_sizes[0], Recorder())
        with pytest.raises(ValueError, match=exact("Invalid device handle")):
            await s.unsubscribe(h)
    with pytest.raises(ValueError, match=exact("Invalid device handle")):
        await cs.get_eeg_loss_stats(h)


async def test_close_while_a_callback_runs(sim_device):
    h = await cs.open_corvane_serial()
    slow = Recorder(block_first=30.0)                # until released
    await cs.subscribe_adc_data(h, 1, slow)
    sim_device.stream(P.ADC, BY_NAME["adc_data"].record, rate=200)
    await wait_until(lambda: slow.calls == 1, what="the callback to block")
    # Neither the registry changes nor the close wait for the running
    # callback: all done while it is still blocked.
    other = Recorder()
    await cs.subscribe_adc_data(h, 1, other)
    await cs.unsubscribe_adc_data(h)
    await cs.subscribe_adc_data(h, 1, other)
    await cs.close_device(h)
    assert slow.running == 1
    after_close = other.calls
    slow.unblocked.set()
    await asyncio.sleep(0.3)
    assert slow.calls == 1 and other.calls == after_close    # what was queued found no callable
    ref = weakref.ref(slow)
    slow = None
    gc.collect()
    assert ref() is None


@pytest.mark.timeout(60)
async def test_open_subscribe_close_cycles_do_not_grow_threads_or_memory(sim_device):
    closed = []           # (recorders, their counts when close_device returned)

    async def cycle():
        h = await cs.open_corvane_serial()
        recs = await subscribe_all(h, sim_device, eeg_rate=200)
        await wait_until(lambda: all(r.calls >= 1 for r in recs.values()), timeout=5, what="every stream")
        await cs.close_device(h)
        closed.append((recs, {n: r.calls for n, r in recs.items()}))
        for s in sim_device.streams:
            s.stop()
        sim_device.streams.clear()

    for _ in range(3):                              # warm-up: pools and caches reach their size
        await cycle()
    gc.collect()
    threads0, rss0 = thread_counts(), rss_bytes()
    for _ in range(20):
        await cycle()
    gc.collect()
    # Threads end a moment after their work (the simulator's streams, the
    # SDK's readers); an idle blocking-pool thread after 10 s.
    py_threads, os_threads = await settle(thread_counts, lambda v: v[0] <= threads0[0] and v[1] <= threads0[1] + 8,
                                          timeout=20)
    assert py_threads <= threads0[0]
    assert os_threads <= threads0[1] + 8      # the blocking pool may keep a few more idle threads
    assert rss_bytes() - rss0 < 12 * 2 ** 20
    for recs, counts in closed:
        assert {n: r.calls for n, r in recs.items()} == counts


async def test_streams_without_subscriber_hold_no_packets(sim_device):
    imu = BY_NAME["imu_data"]
    big = 5000                                       # 60 kB frames
    async with opened() as h:
        await sync_with_device(h)
        gc.collect()
        rss0 = rss_bytes()
        s = sim_device.stream(P.IMU, imu.record, rate=100, records_per_frame=big, frames=150)
        assert finished(s, 20)
        await sync_with_device(h)
        # 750,000 packets: 9 MB if they were kept.
        assert rss_bytes() - rss0 < 6 * 2 ** 20
        rec = Recorder()
        await cs.subscribe_imu_data(h, 3, rec)
        assert finished(sim_device.stream(P.IMU, lambda i: imu.record(20000 + i), rate=None, records_per_frame=3,
                                          frames=2))
        await sync_with_device(h)
        await wait_until(lambda: rec.calls >= 2)
        await quiet(lambda: rec.calls)
    assert rec.calls == 2
    for i, p in enumerate(rec.packets):
        imu.check(p, 20000 + i)


# ---- EEG loss statistics -------------------------------------------------------------------

def eeg_with_seq(seqs):
    return [P.eeg_record(**eeg_fields(i, seq=seq)) for i, seq in enumerate(seqs)]


def stats(received, lost):
    rate = 0.0 if received == 0 else lost / (received + lost) * 100
    return {"total_received": received, "total_lost": lost, "loss_rate": rate}


async def stats_when(h, received, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        got = await cs.get_eeg_loss_stats(h)
        if got["total_received"] >= received or time.monotonic() > deadline:
            return got
        await asyncio.sleep(0.02)


def send_eeg(sim_device, seqs, records_per_frame=5):
    assert finished(sim_device.stream(P.EEG, eeg_with_seq(seqs), rate=None, records_per_frame=records_per_frame))


def without(seq_range, dropped):
    return [s for s in seq_range if s not in dropped]


async def test_loss_statistics_count_gaps_not_restarts(sim_device):
    top = SEQ_SPACE - 1
    seqs = (
        without(range(0, 100), {5, 17, 18, 19})           # 4 lost
        + without(range(top - 20, top + 1), {top - 3})    # far jump ahead: a restart; then 1 lost
        + without(range(0, 30), {0})                      # ... 16777215, [0], 1: 1 lost across the wrap
        + list(range(0, 40))                               # back to 0: a restart, no loss
        + list(range(40 + 15000, 40 + 15010))             # 15000 missing: within 1 s at 16 kHz, lost
        + list(range(200000, 200010))                     # 184950 ahead: more than could have come, a restart
        + list(range(200009, 200312))                     # a repeated number: not loss
    )
    lost = 4 + 1 + 1 + 15000
    async with opened() as h:
        assert list((await cs.get_eeg_loss_stats(h)).items()) == list(stats(0, 0).items())
        rec = Recorder()
        await cs.subscribe_eeg_data(h, 250, rec)
        s = sim_device.stream(P.EEG, eeg_with_seq(seqs), rate=200, records_per_frame=7)
        assert finished(s, 10)
        await sync_with_device(h)
        got = await stats_when(h, len(seqs))
        assert got == stats(len(seqs), lost)
        assert list(got) == ["total_received", "total_lost", "loss_rate"]
        # The stream itself delivered every record it received, in order.
        await wait_until(lambda: len(rec.packets) == len(seqs) // 250 * 250)
        assert [p.seq_num for p in rec.packets] == seqs[:len(rec.packets)]

        # A payload that does not parse is not counted; nor are other streams.
        sim_device.send_frame(P.EEG, bytes(40))
        assert finished(sim_device.stream(P.IMU, BY_NAME["imu_data"].record, frames=5, rate=None))
        await sync_with_device(h)
        assert await cs.get_eeg_loss_stats(h) == stats(len(seqs), lost)

        # The reset forgets the last number too: the next gap is not measured.
        assert await cs.reset_eeg_loss_stats(h) is None
        assert await cs.get_eeg_loss_stats(h) == stats(0, 0)
        base = seqs[-1] + 101                              # 100 missing: plausible without the reset
        send_eeg(sim_device, range(base, base + 10))
        await sync_with_device(h)
        assert await stats_when(h, 10) == stats(10, 0)
        send_eeg(sim_device, [base + 12, base + 13, base + 17], records_per_frame=1)
        await sync_with_device(h)
        assert await stats_when(h, 13) == stats(13, 5)


async def test_loss_statistics_count_without_a_subscriber_and_follow_time(sim_device):
    async with opened() as h:
        # 30000 numbers ahead within one frame: more than 16 kHz could
        # produce in a second, a restart.
        send_eeg(sim_device, [0, 1, 2, 30003, 30004])
        await sync_with_device(h)
        assert await stats_when(h, 5) == stats(5, 0)
        # The same jump after 1.2 s of silence is plausible: 30000 lost.
        await asyncio.sleep(1.2)
        send_eeg(sim_device, [60005, 60006], records_per_frame=1)
        await sync_with_device(h)
        assert await stats_when(h, 7) == stats(7, 30000)
