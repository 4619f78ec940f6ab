"""Every wait a call makes is bounded from its call: a request still
unwritten three time-outs (6 s) after its call fails unwritten then,
whatever it waits for, so the calls behind it go on; a place costs the same
however many are queued; a call that can no longer write gives its place up
at once. Against the simulated device (the BLE form in test_ble_devices)."""

from __future__ import annotations

import asyncio
import gc
import time

import pytest

import corvane_sdk as cs
from corvane_sdk import _native as n
from model_helpers import raises_exact
from stream_helpers import opened, sync_with_device, wait_until
from test_call_order import CLOSED, FIRMWARE, LEADOFF_MASK, leadoff_masks

pytestmark = pytest.mark.timeout(120)

FIRMWARE_FAILED = "Failed to get firmware version"
BOUND = 6.0  # three time-outs
# Scheduling slack on a loaded machine.
SLACK = 0.3


class Timed:
    """A call made now, with when it was made and when it ended."""

    def __init__(self, make):
        self.called = time.monotonic()
        self.ended: float | None = None
        self.future = asyncio.ensure_future(self._watch(make()))

    async def _watch(self, call):
        try:
            return await call
        finally:
            self.ended = time.monotonic()

    @property
    def took(self) -> float:
        return self.ended - self.called


def silence_firmware(dev):
    dev.on(FIRMWARE, lambda frame, device: None)


def check_firmware_calls(dev, calls: list[Timed]) -> int:
    """Each request was written within the bound of its call, in call
    order, or failed unwritten at that bound; each ended within its bound
    plus its own time-out. A written one ends at its time-out, 2 s after
    its write; the writes are those of the calls in call order. Returns how
    many were written."""
    writes = [c.time for c in dev.commands_of(FIRMWARE)]
    next_write = 0
    for i, c in enumerate(calls):
        with raises_exact(RuntimeError, FIRMWARE_FAILED):
            c.future.result()
        assert c.took <= BOUND + 2.0 + 0.5, i
        w = writes[next_write] if next_write < len(writes) else None
        if w is not None and abs(c.ended - 2.0 - w) < 0.5:
            assert w - c.called <= BOUND + SLACK, i
            next_write += 1
        else:
            assert BOUND - SLACK <= c.took <= BOUND + SLACK, i  # unwritten, at its bound
    assert next_write == len(writes)
    return len(writes)


async def a_burst_behind_a_silent_device(dev, h):
    """Six firmware calls and a setter back to back; the device never
    answers the firmware request."""
    silence_firmware(dev)
    calls = [Timed(lambda: cs.get_firmware_version(h)) for _ in range(6)]
    setter = Timed(lambda: cs.set_eeg_leadoff_channel_mask(h, 5))
    await asyncio.gather(*(c.future for c in calls), setter.future, return_exceptions=True)
    # Written at 0, 2, 4 s, and at 6 s when that turn comes at the bound.
    assert 3 <= check_firmware_calls(dev, calls) <= 4
    assert setter.future.result() is None
    await wait_until(lambda: leadoff_masks(dev) == [5], what="the setter")
    assert dev.commands_of(LEADOFF_MASK)[0].time - setter.called < BOUND + 1.0


async def test_a_burst_behind_a_device_that_never_answers_ends_within_its_bounds(sim_device):
    async with opened() as h:
        await a_burst_behind_a_silent_device(sim_device, h)


@pytest.mark.timeout(60)
async def test_a_poller_of_a_silent_device_never_holds_a_setter_past_its_bound(sim_device):
    silence_firmware(sim_device)
    async with opened() as h:
        t0 = time.monotonic()
        polls: list[Timed] = []
        setter = None
        for k in range(12):
            await asyncio.sleep(max(0.0, t0 + k - time.monotonic()))
            polls.append(Timed(lambda: cs.get_firmware_version(h)))
            if k == 8:
                setter = Timed(lambda: cs.set_eeg_leadoff_channel_mask(h, 9))
        await asyncio.gather(*(p.future for p in polls), setter.future, return_exceptions=True)
        check_firmware_calls(sim_device, polls)
        assert setter.future.result() is None
        await wait_until(lambda: leadoff_masks(sim_device) == [9], what="the setter")
        assert sim_device.commands_of(LEADOFF_MASK)[0].time - setter.called < BOUND + 1.0


async def test_calls_behind_a_close_and_a_request_are_refused_at_once(sim_device):
    silence_firmware(sim_device)
    h = await cs.open_corvane_serial()
    # The close's task held at its first step: the calls behind it take
    # their places before it takes the device out of its registry.
    n._test_hold_calls(1)
    try:
        close = cs.close_device(h)
        await wait_until(lambda: n._test_held_calls() == 1, what="the close held")
        request = Timed(lambda: cs.get_firmware_version(h))
        setters = [Timed(lambda: cs.set_eeg_leadoff_channel_mask(h, m)) for m in (1, 2)]
    finally:
        n._test_release_calls()
    released = time.monotonic()
    for s in setters:
        with raises_exact(RuntimeError, CLOSED):
            await s.future
        assert s.ended - released < 0.5
    assert await close is None
    # The request still ends at its time-out, unwritten.
    with raises_exact(RuntimeError, FIRMWARE_FAILED):
        await request.future
    assert 2.0 - SLACK <= request.took < 2.0 + 1.0
    assert sim_device.commands_of(FIRMWARE) == [] and leadoff_masks(sim_device) == []


@pytest.mark.timeout(180)
async def test_a_call_costs_the_same_to_make_with_twenty_thousand_queued(sim_device):
    futures = []

    def make(count):
        """Makes `count` setters back to back, in runs of 100; the least a
        call took to make in a run (a run the machine held up says nothing)."""
        fastest = float("inf")
        for _ in range(count // 100):
            t = time.perf_counter()
            for _ in range(100):
                futures.append(cs.set_eeg_leadoff_channel_mask(h, len(futures) & 0xFF))
            fastest = min(fastest, (time.perf_counter() - t) / 100)
        return fastest

    async with opened() as h:
        # Python's own collector would grow with the objects held here.
        gc.disable()
        try:
            make(1000)
            early = make(1000)  # with 1,000 to 2,000 queued at most
            make(17000)
            late = make(1000)  # with up to 20,000 queued
        finally:
            gc.enable()
        assert late < 3 * early, (early, late)
        assert await asyncio.gather(*futures) == [None] * 20000
        await sync_with_device(h)
    assert leadoff_masks(sim_device) == [i & 0xFF for i in range(20000)]
