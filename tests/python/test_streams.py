"""The ten data streams end to end against the simulated device: what the
callbacks receive, batching, unsubscribe and re-subscribe, and the
argument and handle errors of the subscribe functions."""

import asyncio
import gc
import logging
import re
import threading
import weakref

import pytest

import corvane_sdk as cs
from sim import protocol as P
from stream_helpers import (BY_NAME, DISPATCHER, NON_EEG, STREAMS, Recorder, finished, log_messages, opened, quiet,
                            sync_with_device, wait_until)

pytestmark = pytest.mark.timeout(30)

STREAM_IDS = [s.name for s in STREAMS]
UNKNOWN_HANDLE = 987654321


def exact(text):
    return "^" + re.escape(text) + "$"


def stream_params(with_sizes=False):
    if not with_sizes:
        return pytest.mark.parametrize("stream", STREAMS, ids=STREAM_IDS)
    cases = [(s, bs) for s in STREAMS for bs in s.batch_sizes]
    return pytest.mark.parametrize("stream,batch_size", cases, ids=[f"{s.name}-{bs}" for s, bs in cases])


def frame_shape(stream, batch_size):
    """(records per frame, frames per second): frames never larger than a batch."""
    return (10, 200) if stream.is_eeg else (min(3, batch_size), 200)


# ---- delivery ---------------------------------------------------------------------------

@stream_params(with_sizes=True)
async def test_batches_carry_the_wire_records_in_order(sim_device, stream, batch_size):
    rpf, rate = frame_shape(stream, batch_size)
    n_batches = 3 if stream.is_eeg else 4
    leftover = rpf - 1 if batch_size > 1 else 0      # fewer than a batch: never delivered
    total = n_batches * batch_size + leftover
    async with opened() as h:
        rec = Recorder()
        assert await stream.subscribe(h, batch_size, rec) is None
        s = sim_device.stream(stream.frame_type, stream.record, rate=rate, records_per_frame=rpf,
                              frames=-(-total // rpf))
        assert finished(s, 10)
        sent = s.records_sent
        await sync_with_device(h)
        await wait_until(lambda: rec.calls >= sent // batch_size, what="all whole batches")
        await quiet(lambda: rec.calls)
    assert rec.calls == sent // batch_size
    assert all(type(b) is list and len(b) == batch_size for b in rec.batches)
    packets = rec.packets
    assert all(type(p) is stream.cls for p in packets)
    for i, p in enumerate(packets):            # wire order, values as sent
        stream.check(p, i)
    # One call at a time, on a pool thread: never the event loop's.
    assert rec.most_at_once == 1 and threading.get_ident() not in rec.threads


@stream_params()
async def test_unsubscribe_stops_delivery_and_resubscribe_replaces(sim_device, stream):
    bs = stream.batch_sizes[0]
    rpf = 10 if stream.is_eeg else 1
    async with opened() as h:
        first, second = Recorder(), Recorder()
        await stream.subscribe(h, bs, first)
        sim_device.stream(stream.frame_type, stream.record, rate=200, records_per_frame=rpf)
        await wait_until(lambda: first.calls >= 2, what="first callback")

        # Replacing: from the return of the second await on, only `second` is called.
        # (A batch of the old subscription still in flight may reach `second`
        # first: the callable is looked up per batch.)
        await stream.subscribe(h, stream.batch_sizes[1], second)
        frozen = first.calls
        new_size = stream.batch_sizes[1]
        await wait_until(lambda: sum(len(b) == new_size for b in second.batches) >= 2, what="second callback")
        await run_and_wait(second)             # the stream goes on: still none for `first`
        assert first.calls == frozen
        sizes = [len(b) for b in second.batches]
        first_new = sizes.index(new_size)
        assert set(sizes[:first_new]) <= {bs} and len(sizes[:first_new]) <= 2
        assert set(sizes[first_new:]) == {new_size}

        # Unsubscribing silences the stream at once; nothing comes back by itself.
        assert await stream.unsubscribe(h) is None
        stopped = second.calls
        await asyncio.sleep(0.3)
        assert second.calls == stopped and first.calls == frozen

        # Unsubscribing again, or by keyword, is a no-op; subscribing again works.
        assert await stream.unsubscribe(handle=h) is None
        third = Recorder()
        await stream.subscribe(handle=h, batch_size=bs, callback=third)
        await wait_until(lambda: third.calls >= 1, what="third callback")
        assert second.calls == stopped

        # The replaced and the removed callables are no longer held.
        refs = [weakref.ref(first), weakref.ref(second)]
        first = second = None
        gc.collect()
        assert [r() for r in refs] == [None, None]


async def test_unsubscribing_one_stream_leaves_the_others_running(sim_device):
    async with opened() as h:
        recs = {s.name: Recorder() for s in STREAMS}
        for s in STREAMS:
            await s.subscribe(h, 250 if s.is_eeg else 1, recs[s.name])
            sim_device.stream(s.frame_type, s.record, rate=100 if s.is_eeg else 30,
                              records_per_frame=10 if s.is_eeg else 1)
        running = {s.name for s in STREAMS}
        for s in STREAMS:
            await s.unsubscribe(h)
            running.discard(s.name)
            stopped = recs[s.name].calls
            before = {n: recs[n].calls for n in running}
            await wait_until(lambda: all(recs[n].calls > before[n] for n in running), timeout=4,
                             what=f"the streams left after unsubscribing {s.name}")
            assert recs[s.name].calls == stopped


async def test_eeg_dispatcher_stops_once_per_ended_subscription(sim_device, caplog):
    stopped = "eeg_user_batch_callback callback dispatcher stopped"
    eeg = BY_NAME["eeg_data"]
    async with opened() as h:
        first, second = Recorder(), Recorder()
        await cs.subscribe_eeg_data(h, 250, first)
        sim_device.stream(P.EEG, eeg.record, rate=200, records_per_frame=10)
        await wait_until(lambda: first.calls >= 1)
        await cs.subscribe_eeg_data(h, 250, second)          # replaces: the first worker ends
        await wait_until(lambda: log_messages(caplog, DISPATCHER, stopped, logging.WARNING), what="stop record")
        await wait_until(lambda: second.calls >= 1)
        assert await cs.unsubscribe_eeg_data(h) is None
        await wait_until(lambda: len(log_messages(caplog, DISPATCHER, stopped)) >= 2, what="second stop record")
        await asyncio.sleep(0.3)
        assert log_messages(caplog, DISPATCHER, stopped) == [stopped, stopped]
        # Unsubscribing again logs nothing.
        await cs.unsubscribe_eeg_data(h)
        await asyncio.sleep(0.1)
        assert len(log_messages(caplog, DISPATCHER, stopped)) == 2


@pytest.mark.parametrize("batch_size,records_per_frame,frames", [
    (1, 10, 20),     # carry-over grows by 9 a frame without the extra batches
    (3, 10, 20),
    (7, 40, 8),
])
async def test_carry_over_beyond_four_batches_leaves_in_one_frame(sim_device, batch_size, records_per_frame,
                                                                  frames):
    stream = BY_NAME["imu_data"]
    async with opened() as h:
        rec = Recorder()
        await stream.subscribe(h, batch_size, rec)
        s = sim_device.stream(P.IMU, stream.record, rate=100, records_per_frame=records_per_frame, frames=frames)
        assert finished(s, 5)
        await sync_with_device(h)
        delivered, waiting = 0, 0
        for _ in range(frames):      # each frame: one batch, then more while over 4 batches wait
            waiting += records_per_frame
            taken = 0
            while waiting >= batch_size and (taken == 0 or waiting > 4 * batch_size):
                waiting -= batch_size
                delivered += batch_size
                taken += 1
        await wait_until(lambda: len(rec.packets) >= delivered, what="the batches")
        await quiet(lambda: rec.calls)
        assert len(rec.packets) == delivered
        assert all(len(b) == batch_size for b in rec.batches)
        for i, p in enumerate(rec.packets):
            stream.check(p, i)
        # An empty IMU payload appends nothing, yet lets the next batch leave.
        sim_device.send_frame(P.IMU, b"")
        await sync_with_device(h)
        await wait_until(lambda: len(rec.packets) == delivered + batch_size, what="the batch of the empty frame")


async def test_eeg_carry_over_is_bounded_too(sim_device):
    stream = BY_NAME["eeg_data"]
    async with opened() as h:
        rec = Recorder()
        await stream.subscribe(h, 250, rec)
        # 1500 records a frame: one frame gives 2 batches, each later one 6.
        s = sim_device.stream(P.EEG, stream.record, rate=20, records_per_frame=1500, frames=4)
        assert finished(s, 5)
        await sync_with_device(h)
        await wait_until(lambda: rec.calls >= 20, what="20 EEG batches")
        await quiet(lambda: rec.calls)
    assert rec.calls == 20
    assert [p.seq_num for p in rec.packets] == list(range(5000))


async def test_packets_sent_before_subscribing_are_never_delivered(sim_device):
    stream = BY_NAME["mag_data"]
    async with opened() as h:
        assert finished(sim_device.stream(P.MAG, stream.record, rate=None, records_per_frame=2, frames=5))
        await sync_with_device(h)
        rec = Recorder()
        await stream.subscribe(h, 4, rec)
        s = sim_device.stream(P.MAG, lambda i: stream.record(100 + i), rate=None, records_per_frame=2, frames=4)
        assert finished(s, 5)
        await sync_with_device(h)
        await wait_until(lambda: rec.calls >= 2)
        await quiet(lambda: rec.calls)
    assert rec.calls == 2
    for i, p in enumerate(rec.packets):
        stream.check(p, 100 + i)


# ---- argument and handle errors ---------------------------------------------------------

def batch_size_error(stream):
    return "batch_size must be a multiple of 250 and greater than 0" if stream.is_eeg \
        else "batch_size must be greater than 0"


@stream_params()
async def test_bad_batch_size_fails_before_the_lookup(stream):
    bad = [0, 100, 260, 251] if stream.is_eeg else [0]
    for size in bad:
        victim = Recorder()
        ref = weakref.ref(victim)
        with pytest.raises(ValueError, match=exact(batch_size_error(stream))):
            await stream.subscribe(UNKNOWN_HANDLE, size, victim)
        del victim
        gc.collect()
        assert ref() is None             # no registry entry was left behind
    with pytest.raises(ValueError, match=exact("Invalid device handle")):
        await stream.subscribe(UNKNOWN_HANDLE, stream.batch_sizes[0], Recorder())
    with pytest.raises(ValueError, match=exact("Invalid device handle")):
        await stream.unsubscribe(UNKNOWN_HANDLE)
    with pytest.raises(OverflowError):
        stream.subscribe(-1, 250, Recorder())
    with pytest.raises(TypeError, match="batch_size"):
        stream.subscribe(1, "250", Recorder())


async def run_and_wait(rec, more=2, timeout=3.0):
    start = rec.calls
    await wait_until(lambda: rec.calls >= start + more, timeout=timeout, what="deliveries to the kept callback")


def call_without_loop(fn, *args):
    out = {}

    def run():
        try:
            out["result"] = fn(*args)
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join(5)
    return out


async def refused_subscription(stream, h, size, expected_exc, text, kept=None):
    intruder = Recorder()
    ref = weakref.ref(intruder)
    if expected_exc is None:
        out = call_without_loop(stream.subscribe, h, size, intruder)
        assert isinstance(out.get("error"), RuntimeError), out
        assert "no running event loop" in str(out["error"])
        out.clear()
    else:
        with pytest.raises(expected_exc, match=exact(text)):
            await stream.subscribe(h, size, intruder)
    # (While the call was pending, batches could reach `intruder`: the
    # callable is registered at the call.) Then the stream goes on to `kept`.
    during = intruder.calls
    if kept is not None:
        await run_and_wait(kept)
    assert intruder.calls == during
    del intruder
    gc.collect()
    assert ref() is None


@stream_params()
async def test_refused_subscription_leaves_the_registry_as_it_was(sim_device, stream):
    size = stream.batch_sizes[0]
    limit = "Batch size must not exceed 1048576"
    refusals = [
        (0, ValueError, batch_size_error(stream)),
        (250 * 4195 if stream.is_eeg else 2 ** 20 + 1, RuntimeError, limit),   # 1048750: a multiple of 250
        (250 * 2 ** 56 if stream.is_eeg else 2 ** 64 - 1, RuntimeError, limit),
        (size, None, None),                                                    # no running loop
    ]
    async with opened() as h:
        kept = Recorder()
        await stream.subscribe(h, size, kept)
        sim_device.stream(stream.frame_type, stream.record, rate=200, records_per_frame=10 if stream.is_eeg else 1)
        await run_and_wait(kept)
        for bad, exc, text in refusals:
            await refused_subscription(stream, h, bad, exc, text, kept)
        assert {len(b) for b in kept.batches} == {size}
        # The same on a handle without a callable: none is left afterwards.
        await stream.unsubscribe(h)
        await refused_subscription(stream, h, 0, ValueError, batch_size_error(stream))


async def test_largest_batch_size_is_accepted(sim_device):
    async with opened() as h:
        for stream in (BY_NAME["imu_data"], BY_NAME["ces_stream"]):
            assert await stream.subscribe(h, 2 ** 20, Recorder()) is None
            await stream.unsubscribe(h)
        assert await BY_NAME["eeg_data"].subscribe(h, 1048500, Recorder()) is None
        await cs.unsubscribe_eeg_data(h)
        # Smaller again afterwards: the stream runs as before.
        rec = Recorder()
        await cs.subscribe_eeg_data(h, 250, rec)
        sim_device.stream(P.EEG, BY_NAME["eeg_data"].record, rate=100, records_per_frame=10, frames=30)
        await wait_until(lambda: rec.calls >= 1)


async def test_cancelled_subscription_keeps_the_previous_callable(sim_device):
    stream = BY_NAME["adc_data"]
    async with opened() as h:
        kept = Recorder()
        await stream.subscribe(h, 2, kept)
        sim_device.stream(P.ADC, stream.record, rate=200)
        await run_and_wait(kept)
        for _ in range(5):
            intruder = Recorder()
            ref = weakref.ref(intruder)
            fut = stream.subscribe(h, 2, intruder)
            fut.cancel()
            with pytest.raises(asyncio.CancelledError):
                await fut
            # The call's task ends on its own after the cancellation; from
            # then on the previous callable is back.
            await run_and_wait(kept)
            during = intruder.calls
            await run_and_wait(kept)
            assert intruder.calls == during
            del intruder, fut
            gc.collect()
            assert ref() is None


async def test_unsubscribe_without_running_loop_still_removes_the_callable(sim_device):
    stream = BY_NAME["imu_data"]
    async with opened() as h:
        rec = Recorder()
        await stream.subscribe(h, 1, rec)
        sim_device.stream(P.IMU, stream.record, rate=200)
        await run_and_wait(rec)
        out = call_without_loop(stream.unsubscribe, h)
        assert isinstance(out.get("error"), RuntimeError)
        stopped = rec.calls
        await asyncio.sleep(0.3)
        assert rec.calls == stopped
        # Subscribing again works as usual.
        again = Recorder()
        await stream.subscribe(h, 1, again)
        await run_and_wait(again)


@pytest.mark.parametrize("stream", NON_EEG[:1] + [BY_NAME["eeg_data"]], ids=lambda s: s.name)
async def test_subscribe_returns_a_future_and_needs_no_await(sim_device, stream):
    async with opened() as h:
        rec = Recorder()
        fut = stream.subscribe(h, stream.batch_sizes[0], rec)
        assert isinstance(fut, asyncio.Future)
        sim_device.stream(stream.frame_type, stream.record, rate=200, records_per_frame=10 if stream.is_eeg else 1)
        await wait_until(lambda: rec.calls >= 1, what="delivery without awaiting")
        assert fut.done() and fut.result() is None
