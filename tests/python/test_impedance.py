"""Impedance measurement against the simulator: results through the
callback, the callback registry, the one-call sequences on the wire, and
the detector's state table."""

from __future__ import annotations

import asyncio
import contextlib
import datetime
import gc
import logging
import sys
import threading
import time
import weakref

import pytest

import corvane_sdk as cs
from sim import protocol as P
from sim.device import eeg_records
from serial_helpers import port_fds
from sim.sine_eeg import impedance_amplitude_uv
from stream_helpers import DEVICE_API, Recorder, log_messages, opened, quiet, sync_with_device, wait_until

pytestmark = pytest.mark.timeout(60)

IMPEDANCE = "corvane_sdk.impedance"
ERROR_TEXT = "Error calling Python impedance callback: "
NO_CALLBACK = "⚠️  No impedance callback registered!"
TARGETS = [8.0, 0.5, 20.0, 3.0, 100.0, 50.0, 12.5, None]  # None: no signal, disconnected
AMPLITUDES = [0.0 if k is None else impedance_amplitude_uv(k) for k in TARGETS]

# The bridge learns a target's levels at its first record.
for _name, _level in ((IMPEDANCE, logging.WARNING), ("corvane_sdk.serial", logging.INFO), (DEVICE_API, logging.DEBUG)):
    if logging.getLogger(_name).getEffectiveLevel() > _level:
        logging.getLogger(_name).setLevel(_level)


class Results:
    """An impedance callback that records (monotonic time, ImpedanceData)."""

    def __init__(self, raise_with=None, during=None):
        self.got = []
        self.raise_with = raise_with
        self.during = during
        self.lock = threading.Lock()

    def __call__(self, data):
        with self.lock:
            self.got.append((time.monotonic(), data))
            n = len(self.got)
        if self.during:
            self.during(n)
        if self.raise_with:
            raise self.raise_with(f"measurement {n}")

    @property
    def calls(self):
        with self.lock:
            return len(self.got)


def hold_first_call(entered, release, limit):
    """A `during` hook: the first call sets `entered` and waits for `release`
    (at most `limit` seconds)."""
    def during(n):
        if n == 1:
            entered.set()
            release.wait(limit)
    return during


def check_values(data):
    assert len(data.impedances) == 8
    for got, want in zip(data.impedances, TARGETS):
        if want is None:
            assert got == 1000.0
        else:
            assert abs(got - want) <= 0.1, (data.impedances, TARGETS)


# ---- results ----------------------------------------------------------------------------


async def test_one_result_per_second_and_no_eeg_batches(sim_device):
    async with opened() as h:
        eeg = Recorder()
        await cs.subscribe_eeg_data(h, 250, eeg)
        res = Results()
        assert await cs.set_impedance_callback(h, res) is None
        started = datetime.datetime.now(datetime.timezone.utc)
        s = sim_device.stream_sine_eeg(AMPLITUDES)   # 250 samples a second
        await wait_until(lambda: res.calls >= 4, timeout=10, what="four measurements")
        s.stop()
        await sync_with_device(h)
    got = res.got
    # The first window settles the filters; the others read the amplitudes.
    for _, data in got[1:]:
        check_values(data)
    gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
    assert all(0.7 < g < 1.3 for g in gaps), gaps
    for _, data in got:
        ts = data.timestamp
        assert ts.tzinfo is not None and ts.utcoffset() == datetime.timedelta(0)
        assert started - datetime.timedelta(seconds=1) <= ts <= datetime.datetime.now(datetime.timezone.utc)
    assert eeg.calls == 0   # every frame went to the detector


async def test_one_call_measurement_as_a_program_does_it(sim_device):
    # The device streams the electrodes' sine while transfer is on and
    # lead-off detection is enabled.
    sim_device.settings.stream_eeg(rate=25, records_per_frame=10)
    sim_device.settings.electrodes_uv = AMPLITUDES
    async with opened() as h:
        res = Results()
        await cs.enable_impedance_detection_mode(h)
        await cs.set_impedance_callback(h, res)
        await cs.run_impedance_detection(h, 4)
        await sync_with_device(h)
        n = res.calls
        await asyncio.sleep(0.5)
        assert res.calls == n   # transfer is off again
        await cs.disable_impedance_detection_mode(h)
    assert 3 <= n <= 4
    for _, data in res.got[1:]:
        check_values(data)
    assert sim_device.settings.eeg_leadoff_mask == 0 and sim_device.settings.eeg_sample_rate == 2


@pytest.mark.parametrize("how", ["clear", "close"])
async def test_clearing_or_closing_stops_deliveries(sim_device, how):
    async with opened() as h:
        res = Results()
        unregistered = sys.getrefcount(res)
        await cs.set_impedance_callback(h, res)
        assert sys.getrefcount(res) == unregistered + 1
        s = sim_device.stream_sine_eeg(AMPLITUDES, rate=100)
        await wait_until(lambda: res.calls >= 2, what="two measurements")
        if how == "clear":
            assert await cs.clear_impedance_callback(h) is None
            eeg = Recorder()
            await cs.subscribe_eeg_data(h, 250, eeg)
            await wait_until(lambda: eeg.calls >= 2, what="EEG batches again")  # mode is off again
        else:
            await cs.close_device(h)
        gc.collect()
        assert sys.getrefcount(res) == unregistered   # the registry let it go
        n = res.calls
        await asyncio.sleep(1.0)
        assert res.calls == n
        s.stop()


async def test_raising_callback_is_logged_per_measurement(sim_device, caplog):
    async with opened() as h:
        res = Results(raise_with=KeyError)
        await cs.set_impedance_callback(h, res)
        s = sim_device.stream_sine_eeg(AMPLITUDES, rate=100, frames=100)   # 4 windows
        await wait_until(lambda: res.calls >= 4, what="four measurements")
        await quiet(lambda: res.calls)
        s.stop()
    assert res.calls == 4
    errors = [r for r in caplog.records if r.name == DEVICE_API and r.getMessage().startswith(ERROR_TEXT)]
    assert len(errors) == 4
    assert {r.levelno for r in errors} == {logging.ERROR}
    for n, r in enumerate(errors, 1):
        text = r.getMessage()
        assert "KeyError" in text and f"measurement {n}" in text
        assert "__call__" in text   # the traceback


async def test_callback_that_clears_itself_does_not_deadlock(sim_device):
    loop = asyncio.get_running_loop()
    async with opened() as h:
        entered = threading.Event()
        clears = []

        def schedule_clear(n):
            if n != 1:
                return
            # The clear's entry function runs while this callback still holds
            # the detector slot: it must not need it.
            def start():
                clears.append(asyncio.ensure_future(cs.clear_impedance_callback(h)))
                entered.set()
            loop.call_soon_threadsafe(start)
            assert entered.wait(5)

        res = Results(during=schedule_clear)
        await cs.set_impedance_callback(h, res)
        s = sim_device.stream_sine_eeg(AMPLITUDES, rate=100)
        await wait_until(lambda: bool(clears), what="the clear call")
        assert await asyncio.wait_for(clears[0], 5) is None
        await asyncio.sleep(0.6)
        assert res.calls == 1
        s.stop()


# ---- one device's callback holds up no other ------------------------------------------------


async def only_the_slow_devices_wait(slow, watched, hold=3.0):
    """`slow`: (handle, SimDevice) pairs whose impedance callback sleeps `hold`
    seconds (without the GIL) in its first call; `watched`: a (handle,
    SimDevice) pair streaming EEG. Meanwhile the watched device answers at
    once and its EEG keeps coming; each slow device's frames wait and are
    handled after its callback has returned, none lost, in order."""
    hw, dw = watched
    arrivals = []
    await cs.subscribe_eeg_data(hw, 250, lambda batch: arrivals.append(time.monotonic()))
    watched_stream = dw.stream(P.EEG, eeg_records(), rate=100, records_per_frame=10)   # a batch every 0.25 s
    entered = [threading.Event() for _ in slow]
    entered_at = [0.0] * len(slow)
    returned = [0.0] * len(slow)
    results = []
    for i, (h, _) in enumerate(slow):
        def during(n, i=i):
            if n == 1:
                entered_at[i] = time.monotonic()
                entered[i].set()
                time.sleep(hold)
                returned[i] = time.monotonic()
        results.append(Results(during=during))
        await cs.set_impedance_callback(h, results[-1])
    streams = [d.stream_sine_eeg(AMPLITUDES) for _, d in slow]
    await wait_until(lambda: len(arrivals) >= 3, timeout=5, what="the watched device's EEG")
    for e in entered:
        assert await asyncio.to_thread(e.wait, 10), "no measurement"
    t0 = time.monotonic()
    samples = []   # (answered at, call's time, records sent that no batch has brought yet)
    while not samples or time.monotonic() < min(entered_at) + hold - 0.3:
        start = time.monotonic()
        await asyncio.wait_for(cs.get_firmware_version(hw), 5)
        done = time.monotonic()
        samples.append((done, done - start, watched_stream.records_sent - 250 * len(arrivals)))
        await asyncio.sleep(0.1)
    for i, res in enumerate(results):
        await wait_until(lambda: res.calls >= 3 and returned[i], timeout=10, what="the held frames' results")
    held_until = min(returned)
    # Half of what the held seconds give at the least: the simulator and the
    # fake BlueZ share this process's GIL, and the machine may be loaded.
    assert max(took for _, took, _ in samples) < hold / 2, samples
    assert sum(done < held_until for done, _, _ in samples) >= 3, (samples, held_until)
    assert max(behind for _, _, behind in samples) < 1000 * hold / 2, samples   # records of 1000 a second
    assert any(t0 < t < held_until for t in arrivals), (t0, held_until, arrivals)

    # Each slow device's frames of the held seconds (over two windows) were
    # queued, not lost: its next two results follow at once, in order.
    for res, back in zip(results, returned):
        assert res.got[2][0] - back < hold / 2, res.got[2][0] - back
        for _, data in res.got[1:3]:
            check_values(data)
    for s in streams:
        s.stop()
    watched_stream.stop()
    for (h, _), s in [*zip(slow, streams), (watched, watched_stream)]:
        await sync_with_device(h)
        stats = await cs.get_eeg_loss_stats(h)
        assert (stats["total_received"], stats["total_lost"]) == (s.records_sent, 0)


async def test_a_slow_callback_holds_up_only_its_own_serial_device(sim_rig):
    a = sim_rig.add_corvane("ttyACM0").device
    b = sim_rig.add_corvane("ttyACM1").device
    a.firmware = P.firmware_version_payload(sw_version=(1, 0, 0, 1))
    handles = [await cs.open_corvane_serial(), await cs.open_corvane_serial()]
    try:
        if (await cs.get_firmware_version(handles[0]))["sw_version"] != "v1.0.0.1":
            handles.reverse()
        await only_the_slow_devices_wait([(handles[0], a)], (handles[1], b))
    finally:
        for h in handles:
            await cs.close_device(h)


# ---- a close that waits for its device's callback holds up no other --------------------------


def close_records_of(caplog, h, texts):
    """The records among `texts` (each formatted with the handle), in log order."""
    wanted = {t.format(h) for t in texts}
    return [r.getMessage() for r in caplog.records if r.getMessage() in wanted]


async def a_held_close_holds_up_nothing(closing, other, open_others, who, caplog, shutting_down):
    """`closing`: a (handle, SimDevice) pair whose impedance callback blocks
    in its first call until the test lets it go, while a close of that
    device is in flight: started by the test (`who` "caller"), or by the
    callback itself, which then waits on (`who` "callback"). `other`: a
    (handle, SimDevice) pair streaming EEG. Meanwhile the handle being
    closed is invalid at once, for a second close too, the other device
    answers at once and its EEG keeps coming, and `open_others()` opens more
    devices; the close waits for the callback alone and ends once it has
    returned. Returns the handles `open_others` opened. `shutting_down`: the
    log text that says the closing device's shutdown has begun."""
    ha, da = closing
    hb, db = other
    loop = asyncio.get_running_loop()
    arrivals = []
    await cs.subscribe_eeg_data(hb, 250, lambda batch: arrivals.append(time.monotonic()))
    other_stream = db.stream(P.EEG, eeg_records(), rate=100, records_per_frame=10)   # a batch every 0.25 s
    entered, release = threading.Event(), threading.Event()
    closes = []

    def start_close():
        closes.append(asyncio.ensure_future(cs.close_device(ha)))

    def during(n):
        if n != 1:
            return
        if who == "callback":
            loop.call_soon_threadsafe(start_close)
        entered.set()
        release.wait(60)

    res = Results(during=during)
    await cs.set_impedance_callback(ha, res)
    caplog.clear()
    held_stream = da.stream_sine_eeg(AMPLITUDES)
    opened_meanwhile = []
    try:
        assert await asyncio.to_thread(entered.wait, 10), "no measurement"
        if who == "caller":
            start_close()
        await wait_until(lambda: shutting_down in [r.getMessage() for r in caplog.records], timeout=5,
                         what="the close's shutdown")
        # Each of these waited for the held callback before (5 s: far more
        # than any of them takes).
        with pytest.raises(ValueError, match=f"^Invalid or already closed device handle: {ha}$"):
            await asyncio.wait_for(cs.close_device(ha), 5)
        with pytest.raises(ValueError, match="^Invalid device handle$"):
            await asyncio.wait_for(cs.get_firmware_version(ha), 5)
        assert (await asyncio.wait_for(cs.get_firmware_version(hb), 5))["sw_version"] == "v2.0.0.2"
        opened_meanwhile = await open_others()
        batches = len(arrivals)
        await wait_until(lambda: len(arrivals) >= batches + 2, timeout=5, what="the other device's EEG")
        assert res.calls == 1 and not release.is_set()
        assert not closes[0].done()
    finally:
        release.set()
        held_stream.stop()
        other_stream.stop()
    assert await asyncio.wait_for(closes[0], 10) is None
    assert res.calls >= 1
    return opened_meanwhile


@pytest.mark.parametrize("who", ["caller", "callback"])
async def test_a_close_waiting_for_its_callback_holds_up_no_other_serial_device(sim_rig, caplog, who):
    ports = [sim_rig.add_corvane(f"ttyACM{i}") for i in range(3)]
    for port, sw in zip(ports, [(1, 0, 0, 1), (2, 0, 0, 2), (3, 0, 0, 3)]):
        port.device.firmware = P.firmware_version_payload(sw_version=sw)
    first = await cs.open_corvane_serial()      # ttyACM0: the smallest path
    second = await cs.open_corvane_serial()
    handles = [first, second]

    async def open_others():
        # The closed device's port is free once its reader has ended, which
        # the close does first: it and the third port open while the
        # callback still runs.
        await wait_until(lambda: len(port_fds(ports[0].path)) == 1, timeout=5, what="the closed device's reader end")
        hs = [await asyncio.wait_for(cs.open_corvane_serial(), 5) for _ in range(2)]
        handles.extend(hs)
        versions = {(await cs.get_firmware_version(h))["sw_version"] for h in hs}
        assert versions == {"v1.0.0.1", "v3.0.0.3"}
        return hs

    try:
        await a_held_close_holds_up_nothing((first, ports[0].device), (second, ports[1].device), open_others, who,
                                            caplog, "Shutting down serial transport for device: Corvane")
        assert close_records_of(caplog, first, CLOSE_TEXTS) == [t.format(first) for t in CLOSE_TEXTS]
    finally:
        for h in handles:
            with contextlib.suppress(ValueError):
                await cs.close_device(h)


# The close's records of a serial device, in their order (debug ones of the
# serial target left out: this module keeps it at info).
CLOSE_TEXTS = ["Shutting down serial transport for device: Corvane",
               "Successfully closed and removed serial device for handle: {}",
               "Removing all Python callbacks for handle: {}"]


async def test_a_reply_held_behind_the_callback_never_answers_a_later_request(sim_device):
    # The device is armed and answers at once, but its reply waits in the
    # device's queue behind a running impedance callback until the request
    # has timed out. Disarmed meanwhile and asked again, long after (past the
    # time any clock-based expiry of the old request would allow), the
    # device's new answer is what the caller gets: the held "armed" is the
    # old request's, however late it is handled.
    release = threading.Event()
    entered = threading.Event()
    async with opened() as h:
        await cs.arm_stimulation(h)
        assert await cs.is_stimulation_armed(h) is True
        await cs.set_impedance_callback(h, Results(during=hold_first_call(entered, release, 20)))
        s = sim_device.stream_sine_eeg(AMPLITUDES)
        try:
            assert await asyncio.to_thread(entered.wait, 10), "no measurement"
            s.stop()
            with pytest.raises(RuntimeError, match="^Request timeout$"):
                await cs.is_stimulation_armed(h)
            await cs.disarm_stimulation(h)
            await asyncio.sleep(2.5)
            later = asyncio.ensure_future(cs.is_stimulation_armed(h))
            queries = lambda: [c for c in sim_device.commands_of(0x41) if c.payload == b"\xff"]
            await wait_until(lambda: len(queries()) == 3, what="the later request")
        finally:
            release.set()
        assert await later is False
        assert await cs.is_stimulation_armed(h) is False


# ---- the registry -------------------------------------------------------------------------


async def test_failed_set_with_unknown_handle_leaves_nothing_registered():
    res = Results()
    ref = weakref.ref(res)
    with pytest.raises(ValueError, match="^Invalid device handle$"):
        await cs.set_impedance_callback(987654, res)
    del res
    gc.collect()
    assert ref() is None   # released by the rollback


async def test_set_without_loop_restores_the_displaced_callable(sim_device):
    async with opened() as h:
        first, second = Results(), Results()
        await cs.set_impedance_callback(h, first)

        def without_loop():
            with pytest.raises(RuntimeError):
                cs.set_impedance_callback(h, second)

        await asyncio.to_thread(without_loop)
        s = sim_device.stream_sine_eeg(AMPLITUDES, rate=100)
        await wait_until(lambda: first.calls >= 2, what="measurements for the first callable")
        s.stop()
        assert second.calls == 0
        ref = weakref.ref(second)
        del second
        gc.collect()
        assert ref() is None


async def test_clear_without_loop_still_removes_the_callable(sim_device):
    async with opened() as h:
        res = Results()
        await cs.set_impedance_callback(h, res)

        def without_loop():
            with pytest.raises(RuntimeError):
                cs.clear_impedance_callback(h)

        await asyncio.to_thread(without_loop)
        # The detector and impedance mode stay; its results find no callable.
        eeg = Recorder()
        await cs.subscribe_eeg_data(h, 250, eeg)
        s = sim_device.stream_sine_eeg(AMPLITUDES, rate=100, frames=75)
        s.join(5)
        await sync_with_device(h)
        s.stop()
        assert res.calls == 0 and eeg.calls == 0


async def test_late_cancel_keeps_the_new_callable(sim_device):
    async with opened() as h:
        release = threading.Event()
        in_callback = threading.Event()
        first, second = Results(during=hold_first_call(in_callback, release, 5)), Results()
        await cs.set_impedance_callback(h, first)
        s = sim_device.stream_sine_eeg(AMPLITUDES, rate=100)
        assert await asyncio.to_thread(in_callback.wait, 5)
        # The frame task holds the slot: this call's update waits for it.
        fut = cs.set_impedance_callback(h, second)
        await asyncio.sleep(0.3)
        fut.cancel()
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await fut
        await wait_until(lambda: second.calls >= 2, what="measurements for the new callable")
        s.stop()
        assert first.calls == 1


# ---- sequences on the wire ---------------------------------------------------------------

ENABLE = [(0x11, b"\x00", 0.100), (0x14, b"\x00", 0.050), (0x16, b"\x06" * 8, 0.050), (0x15, b"\x00" * 8, 0.050),
          (0x17, b"\x02", 0.050), (0x18, b"\x01", 0.050), (0x19, b"\xff", 0.050)]
DISABLE = [(0x11, b"\x00", 0.100), (0x14, b"\x02", 0.050), (0x19, b"\x00", 0.050)]


@pytest.mark.parametrize("name,steps", [("enable_impedance_detection_mode", ENABLE),
                                        ("disable_impedance_detection_mode", DISABLE)])
async def test_sequence_frames_and_pauses(sim_device, name, steps):
    async with opened() as h:
        sim_device.clear_commands()
        t0 = time.monotonic()
        assert await getattr(cs, name)(h) is None
        t1 = time.monotonic()
    cmds = [c for c in sim_device.commands if c.msg_type != P.CMD_FIRMWARE_VERSION]
    assert [(c.msg_type, c.payload) for c in cmds] == [(code, payload) for code, payload, _ in steps]
    for (c, nxt), (_, _, pause) in zip(zip(cmds, cmds[1:]), steps):
        # Stamped as the simulator reads them: a read that load delays
        # shortens the gap it measures by as much.
        assert nxt.time - c.time >= pause - 0.015, (hex(c.msg_type), nxt.time - c.time)
    assert cmds[0].time >= t0
    assert t1 - cmds[-1].time >= steps[-1][2] - 0.005   # the pause after the last step too
    assert t1 - t0 >= sum(p for _, _, p in steps) - 0.01


async def test_run_switches_transfer_on_then_off(sim_device):
    async with opened() as h:
        sim_device.clear_commands()
        assert await cs.run_impedance_detection(h, 1) is None
        cmds = sim_device.wait_for_commands(0x11, 2)
        assert [c.payload for c in cmds] == [b"\x01", b"\x00"]
        assert 0.95 <= cmds[1].time - cmds[0].time < 1.5
        sim_device.clear_commands()
        await cs.run_impedance_detection(h, 0)
        assert [c.payload for c in sim_device.wait_for_commands(0x11, 2)] == [b"\x01", b"\x00"]


@pytest.mark.parametrize("secs", [3, 2**64 - 1, 10**10], ids=["3s", "u64max", "1e10s"])
async def test_cancelled_run_leaves_transfer_on(sim_device, secs):
    async with opened() as h:
        sim_device.clear_commands()
        fut = cs.run_impedance_detection(h, secs)
        sim_device.wait_for_commands(0x11, 1)
        await asyncio.sleep(0.4)   # a duration that overflowed the timer would be over by now
        assert [c.payload for c in sim_device.commands_of(0x11)] == [b"\x01"]
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        await asyncio.sleep(0.2)
        assert [c.payload for c in sim_device.commands_of(0x11)] == [b"\x01"]


@pytest.mark.parametrize("name,args", [("enable_impedance_detection_mode", ()),
                                       ("run_impedance_detection", (1,)),
                                       ("set_impedance_noise_type", (cs.NoiseType.Hz50,)),
                                       ("clear_impedance_callback", ())])
async def test_unknown_handle(name, args):
    with pytest.raises(ValueError, match="^Invalid device handle$"):
        await getattr(cs, name)(424242, *args)


# ---- the state table ------------------------------------------------------------------------


async def test_state_table(sim_device, caplog):
    async with opened() as h:
        eeg = Recorder()
        await cs.subscribe_eeg_data(h, 250, eeg)
        s = sim_device.stream_sine_eeg(AMPLITUDES, rate=100)

        async def reaches_eeg():
            n = eeg.calls
            await wait_until(lambda: eeg.calls >= n + 2, what="EEG batches")

        # noise type first: a detector, mode still off; enable keeps it off
        await cs.set_impedance_noise_type(h, cs.NoiseType.Hz60)
        await cs.enable_impedance_detection_mode(h)
        await reaches_eeg()
        # callback: mode on, results instead of EEG
        res = Results()
        await cs.set_impedance_callback(h, res)
        await wait_until(lambda: res.calls >= 2, what="measurements")
        await sync_with_device(h)
        n, m = eeg.calls, res.calls
        # Two more windows (500 samples) go to the detector, none to the EEG stream.
        await wait_until(lambda: res.calls >= m + 2, what="more measurements")
        assert eeg.calls == n
        # cleared: EEG again; set again: results again
        await cs.clear_impedance_callback(h)
        await reaches_eeg()
        again = Results()
        await cs.set_impedance_callback(h, again)
        await wait_until(lambda: again.calls >= 2, what="measurements after setting again")
        # disable changes nothing of the detector: results go on
        await cs.disable_impedance_detection_mode(h)
        k = again.calls
        await wait_until(lambda: again.calls >= k + 1, what="measurements after disable")
        s.stop()
    assert not log_messages(caplog, IMPEDANCE, NO_CALLBACK)


async def test_enable_without_detector_measures_with_no_callback(sim_device, caplog):
    async with opened() as h:
        eeg = Recorder()
        await cs.subscribe_eeg_data(h, 250, eeg)
        await cs.enable_impedance_detection_mode(h)
        s = sim_device.stream_sine_eeg(AMPLITUDES, rate=100, frames=50)   # two windows
        await wait_until(lambda: len(log_messages(caplog, IMPEDANCE, NO_CALLBACK)) >= 2, what="two warnings")
        s.stop()
        await sync_with_device(h)
        assert eeg.calls == 0
