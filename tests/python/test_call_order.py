"""Calls on one device reach it in the order they were made, against the
simulated device: back to back and awaited together, and in a deterministic
form where the first call's task is held at its first step (a test hook)
while the second is made, so the order of the runtime's threads cannot
decide it. Aborts (stop, pause, disarm) never wait behind a request that
waits for its turn, and what they pass that would undo them is not sent."""

from __future__ import annotations

import asyncio
import struct
import time

import pytest

import corvane_sdk as cs
from corvane_sdk import _native as n
from model_helpers import raises_exact
from sim import protocol as P
from sim.device import Numbered, Reply
from stream_helpers import opened, sync_with_device, wait_until
from test_edf import stream_seconds
from test_device_config import _numbered_battery, _numbered_firmware, _version_number

pytestmark = pytest.mark.timeout(120)

CLOSED = "Device is closed: the command was not sent"
NOT_SENT = "Request timeout: the command was not sent"
PASSED = "Not sent: a stop, pause or disarm called after it went first"
LEADOFF_MASK, GAIN, STIM_ARM, STIM_PARAMS, STIM_GO, FIRMWARE = 0x19, 0x16, 0x41, 0x43, 0x45, 0xA6


def params_of(current_ua):
    return (0, 1, 100, current_ua, 0, 1000, 0, 0)


def currents(dev):
    return [struct.unpack_from("<H", c.payload, 4)[0] for c in dev.commands_of(STIM_PARAMS)]


def go_commands(dev):
    return [tuple(c.payload[:2]) for c in dev.commands_of(STIM_GO)]


def stimulating(dev, channel_bit=0x01):
    """Whether the device was left playing on a channel: its last play,
    stop or pause command on that channel was a play."""
    last = None
    for mask, action in go_commands(dev):
        if mask & channel_bit and action in (0, 1, 2):
            last = action
    return last == 1


async def sync_with_other_device_frames(dev):
    """Every frame the host wrote so far has been read by the simulator: a
    frame of a second handle goes out after them and is read after them."""
    async with opened() as h:
        await cs.get_firmware_version(h)


async def held_first(first, second, arrived):
    """Makes the call `first()` with its task held at its first step, then
    `second()`; lets the first go once `arrived()` (the second reached the
    device) holds or half a second has passed. Returns both outcomes."""
    n._test_hold_calls(1)
    try:
        a = first()
        await wait_until(lambda: n._test_held_calls() == 1, what="the first call's task held")
        b = second()
        deadline = time.monotonic() + 0.5
        while not arrived() and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
    finally:
        n._test_release_calls()
    return await asyncio.gather(a, b, return_exceptions=True)


def leadoff_masks(dev):
    return [c.payload[0] for c in dev.commands_of(LEADOFF_MASK)]


def gains_written(dev):
    return [c.payload[0] for c in dev.commands_of(GAIN)]


def edf_phys_max_of_channel_1(path):
    with open(path, "rb") as f:
        head = f.read(256)
        ns = int(head[252:256])
        f.seek(256 + ns * (16 + 80 + 8 + 8))
        return float(f.read(8))


# ---- deterministic: the first call's task held while the second is made --------------

# (id, first call, second call, what the device must have been sent, outcomes)
def held_pairs():
    return [
        pytest.param(lambda h: cs.set_eeg_leadoff_channel_mask(h, 1), lambda h: cs.set_eeg_leadoff_channel_mask(h, 2),
                     leadoff_masks, [1, 2], id="setters"),
        pytest.param(lambda h: cs.set_stimulation_params(h, *params_of(2000)),
                     lambda h: cs.set_stimulation_params(h, *params_of(500)), currents, [2000, 500], id="stim-params"),
        pytest.param(lambda h: cs.start_stimulation(h), lambda h: cs.stop_stimulation(h), go_commands,
                     [(1, 1), (1, 0)], id="start-stop"),
        pytest.param(lambda h: cs.set_eeg_gain(h, cs.EegGain.Gain2), lambda h: cs.set_eeg_gain(h, cs.EegGain.Gain12),
                     gains_written, [1, 5], id="gains"),
        pytest.param(lambda h: cs.get_firmware_version(h), lambda h: cs.set_eeg_leadoff_channel_mask(h, 7),
                     lambda dev: [c.msg_type for c in dev.commands if c.msg_type in (FIRMWARE, LEADOFF_MASK)],
                     [FIRMWARE, LEADOFF_MASK], id="request-then-setter"),
    ]


@pytest.mark.parametrize("first,second,sent,want", held_pairs())
async def test_a_held_first_call_still_reaches_the_device_first(sim_device, first, second, sent, want):
    async with opened() as h:
        outcomes = await held_first(lambda: first(h), lambda: second(h), lambda: len(sent(sim_device)) >= 1)
        assert not [o for o in outcomes if isinstance(o, BaseException)]
        await wait_until(lambda: len(sent(sim_device)) >= len(want), what="both frames read")
        assert sent(sim_device) == want


def written_unless_acknowledged(outcome):
    """A command written right before its device's close: acknowledged, or
    its reply came after the close stopped reading."""
    return outcome is None or (isinstance(outcome, RuntimeError) and str(outcome) == "Request timeout")


async def test_a_stop_held_before_a_close_still_reaches_the_device(sim_device):
    h = await cs.open_corvane_serial()
    stop, close = await held_first(lambda: cs.stop_stimulation(h), lambda: cs.close_device(h), lambda: False)
    assert written_unless_acknowledged(stop) and close is None
    await wait_until(lambda: go_commands(sim_device), what="the stop read")
    assert go_commands(sim_device) == [(1, 0)]


async def test_a_setter_made_after_a_held_close_never_reaches_the_device(sim_device):
    h = await cs.open_corvane_serial()
    outcomes = await held_first(lambda: cs.close_device(h), lambda: cs.set_eeg_leadoff_channel_mask(h, 3),
                                lambda: bool(leadoff_masks(sim_device)))
    assert outcomes[0] is None
    assert isinstance(outcomes[1], RuntimeError) and str(outcomes[1]) == CLOSED
    assert leadoff_masks(sim_device) == []
    # After the removal the handle is unknown.
    with raises_exact(ValueError, "Invalid device handle"):
        await cs.set_eeg_leadoff_channel_mask(h, 3)


async def test_the_gain_a_recording_scales_by_is_the_last_one_called(sim_device, tmp_path):
    async with opened() as h:
        await held_first(lambda: cs.set_eeg_gain(h, cs.EegGain.Gain2), lambda: cs.set_eeg_gain(h, cs.EegGain.Gain12),
                         lambda: bool(gains_written(sim_device)))
        path = await cs.start_edf_recording(h, str(tmp_path), "P", "M", "01-JAN-1990", "N")
        await stream_seconds(sim_device, h, 1, 250)
        await cs.stop_edf_recording(h)
    assert gains_written(sim_device) == [1, 5]
    assert edf_phys_max_of_channel_1(path) == 4500000 / 12


# ---- back to back, awaited together ------------------------------------------------------

async def test_setter_pairs_are_read_in_call_order(sim_device):
    async with opened() as h:
        for _ in range(300):
            assert await asyncio.gather(cs.set_eeg_leadoff_channel_mask(h, 1),
                                        cs.set_eeg_leadoff_channel_mask(h, 2)) == [None, None]
        await sync_with_device(h)
        assert leadoff_masks(sim_device) == [1, 2] * 300


async def test_the_last_current_called_is_the_one_the_device_keeps(sim_device):
    async with opened() as h:
        for _ in range(100):
            assert await asyncio.gather(cs.set_stimulation_params(h, *params_of(2000)),
                                        cs.set_stimulation_params(h, *params_of(500))) == [None, None]
            assert struct.unpack_from("<H", sim_device.settings.stim_params[0], 4)[0] == 500
        assert currents(sim_device) == [2000, 500] * 100


async def test_a_stop_right_after_a_start_leaves_the_device_stopped(sim_device):
    async with opened() as h:
        for _ in range(40):
            assert await asyncio.gather(cs.start_stimulation(h), cs.stop_stimulation(h)) == [None, None]
            assert not stimulating(sim_device)
        assert go_commands(sim_device) == [(1, 1), (1, 0)] * 40


async def test_a_burst_of_firmware_calls_is_written_and_answered_in_call_order(sim_device):
    numbered = _numbered_firmware()
    sim_device.on(FIRMWARE, numbered)
    async with opened() as h:
        for burst in range(100):
            calls = [cs.get_firmware_version(h) for _ in range(5)]
            answers = [_version_number(info) for info in await asyncio.gather(*calls)]
            assert answers == [burst * 5 + k for k in range(1, 6)]


async def test_gain_pairs_leave_the_device_and_a_recording_at_the_second(sim_device, tmp_path):
    async with opened() as h:
        for i in range(100):
            await asyncio.gather(cs.set_eeg_gain(h, cs.EegGain.Gain2), cs.set_eeg_gain(h, cs.EegGain.Gain12))
            await sync_with_device(h)
            assert sim_device.settings.eeg_gains == bytes([5] * 8)
            if i % 20 == 19:
                path = await cs.start_edf_recording(h, str(tmp_path / str(i)), "P", "M", "01-JAN-1990", "N")
                await stream_seconds(sim_device, h, 1, 250)
                await cs.stop_edf_recording(h)
                assert edf_phys_max_of_channel_1(path) == 4500000 / 12


async def test_a_stop_called_right_before_a_close_always_reaches_the_device(sim_device):
    for _ in range(20):
        sim_device.clear_commands()
        h = await cs.open_corvane_serial()
        stop, close = await asyncio.gather(cs.stop_stimulation(h), cs.close_device(h), return_exceptions=True)
        assert written_unless_acknowledged(stop) and close is None
        await wait_until(lambda: go_commands(sim_device), what="the stop read")
        assert go_commands(sim_device) == [(1, 0)]


async def test_a_setter_called_right_after_a_close_never_reaches_the_device(sim_device):
    for _ in range(20):
        sim_device.clear_commands()
        h = await cs.open_corvane_serial()
        close, setter = cs.close_device(h), cs.set_eeg_leadoff_channel_mask(h, 9)
        outcomes = await asyncio.gather(close, setter, return_exceptions=True)
        assert outcomes[0] is None
        # Refused behind the close, or unknown once the close has removed the handle.
        assert (type(outcomes[1]), str(outcomes[1])) in [(RuntimeError, CLOSED), (ValueError, "Invalid device handle")]
        await sync_with_other_device_frames(sim_device)
        assert leadoff_masks(sim_device) == []


# ---- aborts never wait --------------------------------------------------------------------

async def a_request_waiting_for_its_turn(dev, h):
    """The first of two battery requests loses its reply: the second waits
    for its turn (up to the first's time-out), and every call made after it
    waits behind it. Returns both calls."""
    numbered = _numbered_battery(lost=[1])
    dev.on(0x5C, numbered)
    lost = cs.get_battery_status(h)
    await wait_until(lambda: numbered.count == 1, what="the first battery request")
    return lost, cs.get_battery_status(h)


async def test_a_stop_passes_a_request_waiting_for_its_turn_and_the_start_behind_it(sim_device):
    async with opened() as h:
        lost, waiting = await a_request_waiting_for_its_turn(sim_device, h)
        start = cs.start_stimulation(h)
        t0 = time.monotonic()
        assert await cs.stop_stimulation(h) is None
        assert time.monotonic() - t0 < 1.5  # waiting would have taken the lost reply's 2 s time-out
        with raises_exact(RuntimeError, PASSED):
            await start
        assert go_commands(sim_device) == [(1, 0)]
        # A lost reply costs its request and the next one of its kind.
        for call in (lost, waiting):
            with raises_exact(RuntimeError, "Request timeout"):
                await call
        assert go_commands(sim_device) == [(1, 0)]


async def test_a_disarm_passes_queries_the_device_never_answers(sim_device):
    sim_device.on(STIM_ARM, lambda frame, device: None)  # nothing answered, arm and disarm read all the same
    async with opened() as h:
        queries = [cs.is_stimulation_armed(h) for _ in range(3)]
        await wait_until(lambda: len(sim_device.commands_of(STIM_ARM)) == 1, what="the first query")
        arm = cs.arm_stimulation(h)
        t0 = time.monotonic()
        assert await cs.disarm_stimulation(h) is None
        assert time.monotonic() - t0 < 1.5  # waiting would have taken the first query's 2 s time-out
        await wait_until(lambda: len(sim_device.commands_of(STIM_ARM)) == 2, what="the disarm read")
        assert [c.payload for c in sim_device.commands_of(STIM_ARM)] == [b"\xff", b"\x00"]
        with raises_exact(RuntimeError, PASSED):
            await arm
        # Each query is written once the one before it has timed out.
        outcomes = await asyncio.gather(*queries, return_exceptions=True)
        assert [str(o) for o in outcomes] == ["Request timeout"] * 3
        assert [c.payload for c in sim_device.commands_of(STIM_ARM)] == [b"\xff", b"\x00", b"\xff", b"\xff"]


async def test_a_pause_spares_a_start_on_another_channel(sim_device):
    async with opened() as h:
        lost, waiting = await a_request_waiting_for_its_turn(sim_device, h)
        start_ch1, start_ch0 = cs.stimulation_go(h, 0x02, 1), cs.stimulation_go(h, 0x01, 1)
        assert await cs.pause_stimulation(h) is None
        with raises_exact(RuntimeError, PASSED):
            await start_ch0
        assert await start_ch1 is None
        await asyncio.gather(lost, waiting, return_exceptions=True)
        assert go_commands(sim_device) == [(1, 2), (2, 1)]


async def test_later_calls_wait_for_a_request_waiting_its_turn_for_one_round_trip(sim_device):
    numbered = _numbered_battery(delay=1.5)
    sim_device.on(0x5C, numbered)
    async with opened() as h:
        batteries = [cs.get_battery_status(h) for _ in range(2)]
        t0 = time.monotonic()
        firmware = cs.get_firmware_version(h)
        stop = cs.stop_stimulation(h)
        assert await stop is None
        assert time.monotonic() - t0 < 1.2  # waiting would have taken the first battery reply's 1.5 s
        assert await firmware
        took = time.monotonic() - t0
        assert 1.3 <= took < 6
        assert [b.bat_percent for b in await asyncio.gather(*batteries)] == [1, 2]


async def test_after_a_lost_reply_the_next_request_and_the_calls_behind_it_go_at_its_time_out(sim_device):
    sim_device.on(0x5C, lambda frame, device: None)
    async with opened() as h:
        first = cs.get_battery_status(h)
        await wait_until(lambda: len(sim_device.commands_of(0x5C)) == 1, what="the first battery request")
        second = cs.get_battery_status(h)
        setter = cs.set_eeg_leadoff_channel_mask(h, 4)
        with raises_exact(RuntimeError, "Request timeout"):
            await first
        # The first has timed out: the second is written, then the setter.
        with raises_exact(RuntimeError, "Request timeout"):
            await second
        assert await setter is None
        assert [c.msg_type for c in sim_device.commands if c.msg_type in (0x5C, LEADOFF_MASK)] == [0x5C, 0x5C,
                                                                                                   LEADOFF_MASK]


async def test_a_close_writes_what_was_called_before_it_but_no_request_waiting_for_its_turn(sim_device):
    sim_device.on(0x5C, lambda frame, device: None)
    h = await cs.open_corvane_serial()
    first = cs.get_battery_status(h)
    await wait_until(lambda: len(sim_device.commands_of(0x5C)) == 1, what="the first battery request")
    waiting, setter = cs.get_battery_status(h), cs.set_eeg_leadoff_channel_mask(h, 6)
    t0 = time.monotonic()
    assert await cs.close_device(h) is None
    assert time.monotonic() - t0 < 1.5  # waiting would have taken the first request's 2 s time-out
    assert await setter is None
    with raises_exact(RuntimeError, "Request timeout"):
        await first
    with raises_exact(RuntimeError, NOT_SENT):
        await waiting
    assert [c.msg_type for c in sim_device.commands if c.msg_type in (0x5C, LEADOFF_MASK)] == [0x5C, LEADOFF_MASK]
