"""Configuration, read-back, battery and stimulation functions end to end
against the simulator: the frames they write, the dictionaries of the
getters in both reply shapes and versions, argument errors at the call,
the stimulation log records, the battery request versus the battery
stream, loss statistics across a paused stream, and calls made while
every stream runs."""

import asyncio
import dataclasses
import logging
import re
import struct
import time

import pytest

import corvane_sdk as cs
from model_helpers import raises_exact
from sim import protocol as P
from sim.device import Numbered, Reply
from stream_helpers import Recorder, opened, sync_with_device, wait_until

STIM = "corvane_sdk.api.stimulation"
FRAME = "corvane_sdk.protocol.frame"
for _name in (STIM, FRAME):
    if logging.getLogger(_name).getEffectiveLevel() > logging.INFO:
        logging.getLogger(_name).setLevel(logging.INFO)

G, S, R = cs.EegGain, cs.EegSignalType, cs.EegSampleRate
GAINS = [G.Gain2, G.Gain1, G.Gain4, G.Gain6, G.Gain8, G.Gain12, G.Gain24, G.Gain1]


def frame(code, payload=b""):
    return P.encode_frame(code, bytes(payload))


def hexb(text):
    return bytes.fromhex(text)


# ---- every function's frame on the wire ---------------------------------------------

# (function, arguments after the handle, the whole frame written)
WIRE = [
    # the frames given byte for byte
    (cs.set_eeg_transfer, (True,), hexb("AA 56 04 00 11 01 00 01 8C")),
    (cs.set_eeg_transfer, (False,), hexb("AA 56 04 00 11 01 00 00 8B")),
    (cs.set_eeg_sample_rate, (R.Hz1000,), hexb("AA 56 04 00 14 01 00 02 CB")),
    (cs.set_eeg_gain, (G.Gain24,), hexb("AA 56 0B 00 16 08 00 06 06 06 06 06 06 06 06 5D")),
    (cs.enable_all_eeg_leadoff_channels, (), hexb("AA 56 04 00 19 01 00 FF C8")),
    (cs.get_eeg_params, (), hexb("AA 56 03 00 13 00 00 DF")),
    (cs.set_imu_sample_rate, (cs.ImuSampleRate.Hz200,), hexb("AA 56 04 00 24 01 00 02 62")),
    (cs.set_mag_fullscale, (cs.MagFullscale.Range3,), hexb("AA 56 04 00 35 01 00 03 14")),
    (cs.set_imu_transfer, (True,), hexb("AA 56 04 00 21 01 00 01 25")),
    (cs.get_imu_params, (), hexb("AA 56 03 00 23 00 00 3E")),
    (cs.get_mag_params, (), hexb("AA 56 03 00 33 00 00 9C")),
    (cs.set_adc_transfer, (True,), hexb("AA 56 04 00 51 01 00 01 17")),
    (cs.set_adc_transfer, (False,), hexb("AA 56 04 00 51 01 00 00 10")),
    (cs.set_adc_mode, (2,), hexb("AA 56 04 00 55 01 00 02 46")),
    (cs.configure_contact_test, (1, 2, 3, 1000, 100, 10000, 1),
     hexb("AA 56 0D 00 56 0A 00 01 02 03 E8 03 64 00 10 27 01 74")),
    (cs.get_battery_status, (), hexb("AA 56 03 00 5C 00 00 1E")),
    # the rest by code and payload
    (cs.set_eeg_signal_type, (S.TestSignal,), frame(0x15, [1] * 8)),
    (cs.set_eeg_signal_types, ([S.Normal, S.TestSignal, S.InternalShort] + [S.Normal] * 5,),
     frame(0x15, [0, 1, 2, 0, 0, 0, 0, 0])),
    (cs.set_eeg_gain, (G.Gain8,), frame(0x16, [4] * 8)),
    (cs.set_eeg_gains, (GAINS,), frame(0x16, [1, 0, 2, 3, 4, 5, 6, 0])),
    (cs.set_eeg_gains, (tuple(GAINS),), frame(0x16, [1, 0, 2, 3, 4, 5, 6, 0])),
    (cs.set_eeg_leadoff_type, (cs.LeadoffType.Hz7_8,), frame(0x17, [1])),
    (cs.set_eeg_leadoff_current, (cs.LeadoffCurrent.Na24,), frame(0x18, [1])),
    (cs.set_eeg_leadoff_channel_mask, (0xA5,), frame(0x19, [0xA5])),
    (cs.set_eeg_leadoff_channels, ([True] + [False] * 6 + [True],), frame(0x19, [0x81])),
    (cs.set_eeg_leadoff_channels, ([False] * 8,), frame(0x19, [0x00])),
    (cs.disable_all_eeg_leadoff_channels, (), frame(0x19, [0x00])),
    (cs.set_imu_transfer, (False,), frame(0x21, [0])),
    (cs.set_imu_fullscale, (cs.ImuFullscale.Accel8G,), frame(0x25, [2])),
    (cs.set_mag_transfer, (True,), frame(0x31, [1])),
    (cs.set_mag_sample_rate, (cs.MagSampleRate.Hz50,), frame(0x34, [2])),
    (cs.set_adc_mode, (7,), frame(0x55, [7])),
    (cs.configure_contact_test, (1, 0, 1), frame(0x56, [1, 0, 1, 0, 0, 0, 0, 0, 0, 0])),
    (cs.is_stimulation_armed, (), frame(0x41, [0xFF])),
    (cs.set_stimulation_arm, (True,), frame(0x41, [1])),
    (cs.set_stimulation_arm, (False,), frame(0x41, [0])),
    (cs.arm_stimulation, (), frame(0x41, [1])),
    (cs.disarm_stimulation, (), frame(0x41, [0])),
    (cs.set_stimulation_params, (0, 3, 0, 2000, 30000, 1200000, 30000, 1),
     frame(0x43, hexb("00 03 00 00 D0 07 30 75 00 00 80 4F 12 00 30 75 00 00 01"))),
    (cs.stimulation_go, (0x03, 1), frame(0x45, [3, 1])),
    (cs.start_stimulation, (), frame(0x45, [1, 1])),
    (cs.pause_stimulation, (), frame(0x45, [1, 2])),
    (cs.stop_stimulation, (), frame(0x45, [1, 0])),
    (cs.get_firmware_version, (), frame(0xA6)),
    (cs.reboot_device, (), frame(0xA1)),
]


def wire_id(case):
    fn, args, _ = case
    return f"{fn.__name__}{args!r}"[:60]


@pytest.mark.timeout(60)
async def test_every_function_writes_its_frame(sim_device):
    async with opened() as h:
        for fn, args, expected in WIRE:
            sim_device.clear_commands()
            await fn(h, *args)
            got = sim_device.wait_for_commands(count=1)
            assert len(got) == 1, wire_id((fn, args, expected))
            assert bytes(sim_device.received) == expected, wire_id((fn, args, expected))
        assert sim_device.decoder.crc_errors == 0 and sim_device.decoder.discarded_bytes == 0


@pytest.mark.timeout(30)
async def test_keyword_arguments_and_defaults(sim_device):
    async with opened() as h:
        sim_device.clear_commands()
        await cs.configure_contact_test(report_stream=9, chan_bits=3, mode=2, action=1, handle=h, duration_ms=7)
        await cs.set_eeg_sample_rate(sample_rate=R.Hz500, handle=h)
        got = sim_device.wait_for_commands(count=2)
        assert [c.payload for c in got] == [bytes([1, 2, 3, 0, 0, 0, 0, 7, 0, 9]), b"\x01"]


# ---- the getters read back what was set, in both shapes and versions ------------------

@pytest.mark.timeout(30)
@pytest.mark.parametrize("v2", [True, False], ids=["v2", "v1"])
@pytest.mark.parametrize("shape", ["nested", "flat"])
async def test_getters_read_back_the_settings(sim_device, shape, v2):
    sim_device.settings.reply_shape = shape
    sim_device.settings.reply_v2 = v2
    async with opened() as h:
        params = await cs.get_eeg_params(h)
        assert list(params.items()) == [("sample_rate", 0), ("gains", bytes([6] * 8)), ("signal_types", bytes(8))]

        await cs.set_eeg_sample_rate(h, R.Hz16000)
        await cs.set_eeg_gains(h, GAINS)
        await cs.set_eeg_signal_types(h, [S.InternalShort] * 7 + [S.TestSignal])
        await cs.set_eeg_leadoff_type(h, cs.LeadoffType.Hz31_2)
        await cs.set_imu_sample_rate(h, cs.ImuSampleRate.Hz100)
        await cs.set_imu_fullscale(h, cs.ImuFullscale.Accel16G)
        await cs.set_mag_sample_rate(h, cs.MagSampleRate.Hz100)
        await cs.set_mag_fullscale(h, cs.MagFullscale.Range2)

        params = await cs.get_eeg_params(h)
        # this order, not the reply's tag order (20, 21, 22); the lead-off tags stay out
        assert list(params) == ["sample_rate", "gains", "signal_types"]
        assert params == {"sample_rate": 6, "gains": bytes([1, 0, 2, 3, 4, 5, 6, 0]),
                          "signal_types": bytes([2] * 7 + [1])}
        imu = await cs.get_imu_params(h)
        assert list(imu.items()) == [("sample_rate", 1), ("fullscale", 3),
                                     ("conversion_factor", struct.pack("<f", 0.061))]
        mag = await cs.get_mag_params(h)
        assert list(mag.items()) == [("sample_rate", 3), ("fullscale", 2),
                                     ("conversion_factor", struct.pack("<f", 0.15))]


def tlvs(*items, v2=True):
    return P.build_tlvs(items, v2)


def nested(reply_type, *items, v2=True):
    return Reply(raw=P.frame_from_area(P.build_tlv(reply_type, tlvs(*items, v2=v2), v2), v2))


# (getter, request code, reply, expected dict)
DECODING = [
    ("eeg codes out of range", cs.get_eeg_params, 0x13,
     nested(0x12, (0x14, b"\x09"), (0x15, b"\x00\x03\x02\xff"), (0x16, b"\x07\x06")),
     {"sample_rate": 0, "gains": b"\x00\x06", "signal_types": b"\x00\x00\x02\x00"}),
    ("eeg lead-off tags only", cs.get_eeg_params, 0x13,
     nested(0x12, (0x17, b"\x01"), (0x18, b"\x01"), (0x19, b"\xff")), {}),
    ("eeg empty payload", cs.get_eeg_params, 0x13, Reply(0x12, b""), {}),
    ("eeg empty values", cs.get_eeg_params, 0x13, nested(0x12, (0x14, b""), (0x15, b""), (0x16, b"")),
     {"gains": b"", "signal_types": b""}),
    ("eeg duplicate tag: the later", cs.get_eeg_params, 0x13, nested(0x12, (0x14, b"\x01"), (0x14, b"\x05")),
     {"sample_rate": 5}),
    ("eeg V1 reply", cs.get_eeg_params, 0x13, nested(0x12, (0x14, b"\x02"), (0x16, b"\x06" * 8), v2=False),
     {"sample_rate": 2, "gains": b"\x06" * 8}),
    ("imu example", cs.get_imu_params, 0x23, nested(0x22, (36, b"\x02"), (37, b"\x03"), (38, hexb("00 00 80 3F"))),
     {"sample_rate": 2, "fullscale": 3, "conversion_factor": hexb("00 00 80 3F")}),
    ("imu rate 3", cs.get_imu_params, 0x23, nested(0x22, (36, b"\x03")), {"sample_rate": 0}),
    ("imu empty range only", cs.get_imu_params, 0x23, nested(0x22, (37, b"")), {}),
    ("imu empty factor", cs.get_imu_params, 0x23, nested(0x22, (38, b"")), {"conversion_factor": b""}),
    ("imu two ranges", cs.get_imu_params, 0x23, nested(0x22, (37, b"\x01"), (37, b"\x02")), {"fullscale": 2}),
    ("mag rate 3", cs.get_mag_params, 0x33, nested(0x32, (52, b"\x03")), {"sample_rate": 3}),
    ("mag rate 4", cs.get_mag_params, 0x33, nested(0x32, (52, b"\x04"), (53, b"\x09")),
     {"sample_rate": 0, "fullscale": 0}),
    ("mag flat V1", cs.get_mag_params, 0x33,
     Reply(raw=P.frame_from_area(P.build_tlv(0x32, b"", False) + tlvs((52, b"\x01"), (54, b"ab"), v2=False), False)),
     {"sample_rate": 1, "conversion_factor": b"ab"}),
]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("name,getter,code,reply,expected", DECODING, ids=[d[0] for d in DECODING])
async def test_reply_decoding(sim_device, name, getter, code, reply, expected):
    sim_device.on(code, reply)
    async with opened() as h:
        got = await getter(h)
        assert got == expected
        assert list(got) == [k for k in ("sample_rate", "gains", "signal_types", "fullscale", "conversion_factor")
                             if k in expected]


@pytest.mark.timeout(30)
async def test_truncated_tlv_keeps_the_items_before_it(sim_device, caplog):
    # the second TLV announces 9 bytes where 1 is left
    area = P.build_tlv(0x22, tlvs((36, b"\x01")) + bytes([37, 9, 0, 1]))
    sim_device.on(0x23, Reply(raw=P.frame_from_area(area)))
    async with opened() as h:
        caplog.clear()
        assert await cs.get_imu_params(h) == {"sample_rate": 1}
    assert "V2 TLV length exceeds data bounds" in [r.getMessage() for r in caplog.records if r.name == FRAME]


@pytest.mark.timeout(30)
async def test_getter_without_reply_times_out(sim_device):
    sim_device.on(0x13)
    async with opened() as h:
        with raises_exact(RuntimeError, "Request timeout"):
            await cs.get_eeg_params(h)


# ---- argument errors at the call -----------------------------------------------------------

OUT_OF_RANGE = "out of range integral type conversion attempted"

# (function, arguments after the handle, keyword arguments, exception, exact text or None)
BAD_ARGS = [
    (cs.set_eeg_gains, ([G.Gain1] * 7,), {}, ValueError, "gains must be a list of exactly 8 EegGain values"),
    (cs.set_eeg_gains, ([G.Gain1] * 9,), {}, ValueError, "gains must be a list of exactly 8 EegGain values"),
    (cs.set_eeg_signal_types, ([S.Normal] * 7,), {}, ValueError,
     "signal_types must be a list of exactly 8 EegSignalType values"),
    (cs.set_eeg_leadoff_channels, ([True] * 7,), {}, ValueError, "channels must be a list of exactly 8 booleans"),
    (cs.set_eeg_leadoff_channels, ([],), {}, ValueError, "channels must be a list of exactly 8 booleans"),
    # an element's conversion fails before the count is looked at
    (cs.set_eeg_gains, ([G.Gain1] * 6 + [1],), {}, TypeError,
     "argument 'gains': 'int' object is not an instance of 'EegGain'"),
    (cs.set_eeg_leadoff_channels, ([1] * 7,), {}, TypeError, "^argument 'channels': "),
    (cs.set_eeg_gains, ("abcdefgh",), {}, TypeError, "^argument 'gains': "),
    (cs.set_eeg_gains, (G.Gain1,), {}, TypeError, "^argument 'gains': "),
    (cs.set_eeg_sample_rate, (2,), {}, TypeError,
     "argument 'sample_rate': 'int' object is not an instance of 'EegSampleRate'"),
    (cs.set_eeg_gain, (R.Hz250,), {}, TypeError, "argument 'gain': 'EegSampleRate' object is not an instance of 'EegGain'"),
    (cs.set_mag_sample_rate, (2,), {}, TypeError,
     "argument 'sample_rate': 'int' object is not an instance of 'MagSampleRate'"),
    (cs.set_eeg_transfer, (1,), {}, TypeError, "^argument 'enable': "),
    (cs.set_imu_transfer, (1,), {}, TypeError, "^argument 'enable': "),
    (cs.set_stimulation_arm, (0,), {}, TypeError, "^argument 'armed': "),
    (cs.set_eeg_leadoff_channel_mask, (256,), {}, OverflowError, OUT_OF_RANGE),
    (cs.set_eeg_leadoff_channel_mask, (-1,), {}, OverflowError, OUT_OF_RANGE),
    (cs.set_adc_mode, (256,), {}, OverflowError, OUT_OF_RANGE),
    (cs.configure_contact_test, (1, 0, 1), {"current_ua": 65536}, OverflowError, OUT_OF_RANGE),
    (cs.configure_contact_test, (1, 0, 256), {}, OverflowError, OUT_OF_RANGE),
    (cs.configure_contact_test, (1, 0, 1), {"duration_ms": 70000}, OverflowError, OUT_OF_RANGE),
    (cs.configure_contact_test, (1, 0, 1, None), {}, TypeError, "^argument 'freq_hz_10x': "),
    (cs.configure_contact_test, (1, 0), {}, TypeError, "^configure_contact_test\\(\\) missing 1 required positional argument: 'chan_bits'"),
    (cs.set_stimulation_params, (0, 3, 0, 70000, 0, 0, 0, 1), {}, OverflowError, OUT_OF_RANGE),
    (cs.set_stimulation_params, (256, 3, 0, 1, 0, 0, 0, 1), {}, OverflowError, OUT_OF_RANGE),
    (cs.set_stimulation_params, (0, 3, 0, 1, 2 ** 32, 0, 0, 1), {}, OverflowError, OUT_OF_RANGE),
    (cs.stimulation_go, (1,), {}, TypeError, "^stimulation_go\\(\\) missing"),
    (cs.stimulation_go, (1, 1, 1), {}, TypeError, "^stimulation_go\\(\\) takes 3 positional arguments but 4 were given"),
    (cs.get_battery_status, (), {"extra": 1}, TypeError, "^get_battery_status\\(\\) got an unexpected keyword argument 'extra'"),
]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("fn,args,kwargs,exc,text", BAD_ARGS,
                         ids=[f"{c[0].__name__}-{i}" for i, c in enumerate(BAD_ARGS)])
async def test_argument_errors_raise_at_the_call(sim_device, fn, args, kwargs, exc, text):
    async with opened() as h:
        sim_device.clear_commands()
        with pytest.raises(exc) as info:
            fn(h, *args, **kwargs)  # no future is made
        if text is not None and text.startswith("^"):
            assert re.match(text, str(info.value)), str(info.value)
        elif text is not None:
            assert str(info.value) == text
        await cs.get_firmware_version(h)
        assert [c.msg_type for c in sim_device.commands] == [P.CMD_FIRMWARE_VERSION]


def test_count_check_comes_after_conversions_and_before_the_loop():
    # no running loop: the count's ValueError is raised, not asyncio's RuntimeError
    with raises_exact(ValueError, "gains must be a list of exactly 8 EegGain values"):
        cs.set_eeg_gains(0, [G.Gain1] * 7)
    with pytest.raises(TypeError, match="^argument 'handle': "):
        cs.set_eeg_gains("x", [G.Gain1] * 7)
    with pytest.raises(RuntimeError):
        cs.set_eeg_gains(0, [G.Gain1] * 8)


ALL_CALLS = [(fn, args) for fn, args, _ in WIRE] + [
    (cs.get_eeg_loss_stats, ()), (cs.reset_eeg_loss_stats, ())]


@pytest.mark.timeout(60)
async def test_unknown_handle_fails_in_the_body(sim_device):
    for fn, args in ALL_CALLS:
        fut = fn(987654321, *args)
        with raises_exact(ValueError, "Invalid device handle"):
            await fut
    assert not sim_device.commands


# ---- battery ------------------------------------------------------------------------------

@pytest.mark.timeout(30)
async def test_battery_status(sim_device):
    async with opened() as h:
        b = await cs.get_battery_status(h)
        assert type(b) is cs.AdcBatteryStatusPacket
        assert (b.bat_percent, b.bat_voltage_mv, b.ntc_temp_c, b.ntc_voltage_mv, b.charge_state) == \
            (75, 3600, -5, 1380, 1)
        sim_device.on(0x5C, Reply(0x5B, P.battery_status_record(9, 4100, 30, 900, 2) + b"\xEE" * 8))
        b = await cs.get_battery_status(h)
        assert (b.bat_percent, b.bat_voltage_mv, b.ntc_temp_c, b.ntc_voltage_mv, b.charge_state) == \
            (9, 4100, 30, 900, 2)
        for n in (7, 0):
            sim_device.on(0x5C, Reply(0x5B, P.battery_status_record(9, 4100, 30, 900, 2)[:n]))
            with raises_exact(RuntimeError, "AdcBatteryStatusPacket too short"):
                await cs.get_battery_status(h)


@pytest.mark.timeout(30)
async def test_battery_request_takes_the_next_stream_record(sim_device):
    sim_device.on(0x5C)  # no reply of its own
    rec = Recorder()
    async with opened() as h:
        await cs.subscribe_adc_battery_status(h, 1, rec)
        call = asyncio.ensure_future(cs.get_battery_status(h))
        await asyncio.get_running_loop().run_in_executor(None, sim_device.wait_for_commands, 0x5C)
        sim_device.send_frame(P.BATTERY_STATUS, P.battery_status_record(50, 3700, 20, 1000, 0))
        b = await call
        assert b.bat_percent == 50
        sim_device.send_frame(P.BATTERY_STATUS, P.battery_status_record(51, 3700, 20, 1000, 0))
        await wait_until(lambda: rec.calls >= 1)
        await asyncio.sleep(0.1)
        assert [p.bat_percent for p in rec.packets] == [51]


# ---- a reply answers only its own request ------------------------------------------------
# Replies carry no request identifier: a reply that comes while a given-up
# request of its type is still owed one may be that request's late reply, so
# the retry takes the one after it.

def _battery(dev, v):
    return Reply(0x5B, P.battery_status_record(v, 3700, 20, 1000, 0))


def _imu(dev, v):
    return Reply(raw=dev.settings.config_frame(0x22, [(0x24, bytes([v]))]))


def _armed(dev, v):
    return Reply(0x42, bytes([v]))


# (getter, its command code, a reply carrying v, v read back from the result,
#  the values of three replies in turn)
RETRIED = [
    pytest.param(cs.get_battery_status, 0x5C, _battery, lambda r: r.bat_percent, (1, 2, 3), id="battery"),
    pytest.param(cs.get_imu_params, 0x23, _imu, lambda r: r["sample_rate"], (1, 2, 1), id="imu-params"),
    pytest.param(cs.is_stimulation_armed, 0x41, _armed, int, (1, 0, 1), id="stimulation-armed"),
]


@pytest.mark.timeout(30)
async def test_late_reply_to_a_timed_out_request_does_not_answer_its_retry(sim_device):
    # Armed, answered after 2.5 s; disarmed meanwhile, the retry answered 1.0 s after it was sent.
    sim_device.once(0x41, dataclasses.replace(_armed(sim_device, 1), delay=2.5))
    sim_device.once(0x41, dataclasses.replace(_armed(sim_device, 0), delay=1.0))
    async with opened() as h:
        t0 = time.monotonic()
        with raises_exact(RuntimeError, "Request timeout"):
            await cs.is_stimulation_armed(h)
        assert 1.9 <= time.monotonic() - t0 < 2.4
        t1 = time.monotonic()
        assert await cs.is_stimulation_armed(h) is False
        assert 0.9 <= time.monotonic() - t1 < 1.8
        # Nothing owed is left: the next request takes its own reply at once.
        assert await cs.is_stimulation_armed(h) is False


@pytest.mark.timeout(30)
@pytest.mark.parametrize("getter,code,reply,value,values", RETRIED)
async def test_cancelled_request_retried_at_once_gets_its_own_reply(sim_device, getter, code, reply, value, values):
    first, second, third = values
    sim_device.once(code, dataclasses.replace(reply(sim_device, first), delay=0.5))
    sim_device.once(code, dataclasses.replace(reply(sim_device, second), delay=0.5))
    sim_device.on(code, reply(sim_device, third))
    batteries = Recorder()
    async with opened() as h:
        await cs.subscribe_adc_battery_status(h, 1, batteries)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(getter(h), 0.3)
        assert value(await getter(h)) == second
        assert value(await getter(h)) == third
        if code == 0x5C:
            # The late record nobody took went on to its stream.
            await wait_until(lambda: batteries.calls >= 1)
            await asyncio.sleep(0.1)
            assert [p.bat_percent for p in batteries.packets] == [first]
    assert len(sim_device.commands_of(code)) == 3


@pytest.mark.timeout(30)
async def test_lost_reply_costs_at_most_one_more_time_out(sim_device):
    sim_device.once(0x5C)  # lost
    sim_device.once(0x5C, _battery(sim_device, 2))
    sim_device.on(0x5C, _battery(sim_device, 3))
    batteries = Recorder()
    async with opened() as h:
        await cs.subscribe_adc_battery_status(h, 1, batteries)
        with raises_exact(RuntimeError, "Request timeout"):
            await cs.get_battery_status(h)
        # Its reply could be the first one's, late: never taken for its own.
        t0 = time.monotonic()
        with raises_exact(RuntimeError, "Request timeout"):
            await cs.get_battery_status(h)
        assert 1.9 <= time.monotonic() - t0 < 2.4
        # The time-out left nothing owed: the next request starts clean.
        t1 = time.monotonic()
        assert (await cs.get_battery_status(h)).bat_percent == 3
        assert time.monotonic() - t1 < 1.0
        await wait_until(lambda: batteries.calls >= 1)
        await asyncio.sleep(0.1)
        assert [p.bat_percent for p in batteries.packets] == [2]


# Replies that tell the requests apart: the simulator numbers the requests
# of a command and answers request n with n (firmware sw_version v0.0.0.n,
# battery percent n), in order, late or never as a test chooses.

def _numbered_firmware(**kw):
    return Numbered(lambda n: Reply(0xA7, P.firmware_version_payload(sw_version=(0, 0, n >> 8, n & 0xFF))), **kw)


def _numbered_battery(**kw):
    return Numbered(lambda n: _battery(None, n), **kw)


def _version_number(info):
    *_, hi, lo = (int(x) for x in info["sw_version"][1:].split("."))
    return hi << 8 | lo


async def _sleep_until(t):
    await asyncio.sleep(max(0.0, t - time.monotonic()))


async def _after_a_lost_reply(numbered, lost, text, then):
    """`lost()` loses its reply and fails with `text`; `then()` is started
    and returned once its request is written (with the lost reply owed)."""
    with raises_exact(RuntimeError, text):
        await lost()
    call = asyncio.ensure_future(then())
    await wait_until(lambda: numbered.count == 2, what="the request after the lost one")
    return call


def _own(numbered, n, started, ended):
    """Answer n belongs to the call made from `started` to `ended`: the
    request it answers was read meanwhile."""
    return started <= numbered.came[n] <= ended


# (how the first request ends, how late its reply comes after that, when
#  the retry is made after that). A given-up request stays owed its reply
# however long ago it gave up: the retry takes the reply after it.
LATE_AND_RETRIED = [
    pytest.param("times out", 4.3, 4.2, id="4.3 s late, retry at 4.2 s"),
    pytest.param("cancelled", 2.5, 2.4, id="cancelled, answered 2.5 s later, retry at 2.4 s"),
]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("ending,late,retry_at", LATE_AND_RETRIED)
async def test_a_late_reply_never_answers_the_retry(sim_device, ending, late, retry_at):
    # Each is measured from when the first request was read (times out) or
    # cancelled: where a loaded machine shifts the retry past the late reply,
    # that reply is simply absorbed, and the verdict is the same.
    first_ends = 0.3 if ending == "cancelled" else 0.0
    numbered = _numbered_battery(delay={1: first_ends + late})
    sim_device.on(0x5C, numbered)
    batteries = Recorder()
    async with opened() as h:
        await cs.subscribe_adc_battery_status(h, 1, batteries)
        if ending == "cancelled":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(cs.get_battery_status(h), 0.3)
        else:
            with raises_exact(RuntimeError, "Request timeout"):
                await cs.get_battery_status(h)
        await _sleep_until(numbered.came[1] + first_ends + retry_at)
        assert (await cs.get_battery_status(h)).bat_percent == 2
        # The late record nobody took went on to its stream.
        await wait_until(lambda: batteries.calls >= 1)
        assert [p.bat_percent for p in batteries.packets] == [1]
        assert (await cs.get_battery_status(h)).bat_percent == 3


@pytest.mark.timeout(40)
async def test_retries_cancelled_after_a_lost_reply_recover_within_one_time_out(sim_device):
    # The first reply is lost, the device answers every other one at once; the
    # caller retries with a 0.3 s limit. The first retry cannot tell its
    # reply from the lost one: it is kept to its own deadline, and the retries
    # meanwhile wait for their turn and are never written. The retry after
    # that deadline gets its own reply.
    numbered = _numbered_battery(lost={1})
    sim_device.on(0x5C, numbered)
    async with opened() as h:
        t0 = time.monotonic()
        for attempt in range(40):
            started = time.monotonic()
            try:
                b = await asyncio.wait_for(cs.get_battery_status(h), 0.3)
            except asyncio.TimeoutError:
                continue
            break
        else:
            pytest.fail("no retry succeeded")
        ended = time.monotonic()
        assert _own(numbered, b.bat_percent, started, ended)
        # Written: the lost one, the first retry, the one that succeeded.
        assert numbered.count == 3 and b.bat_percent == 3
        # About 2.3 s: the first retry's write plus the 2 s time-out, and at
        # most one more retry period.
        assert ended - numbered.came[2] < 2.0 + 2 * 0.3 + 0.2, (attempt, ended - t0)
        assert (await cs.get_battery_status(h)).bat_percent == 4


@pytest.mark.timeout(40)
async def test_a_slow_device_and_a_cancelling_caller_never_get_another_calls_answer(sim_device):
    # Every reply 0.35 s after its request, every call given up at 0.3 s:
    # the reply stream is that of a lost reply followed by fast ones, and the
    # calls fail; none is ever answered with another call's reply.
    numbered = _numbered_battery(delay=0.35)
    sim_device.on(0x5C, numbered)
    async with opened() as h:
        outcomes = []
        for _ in range(12):
            started = time.monotonic()
            try:
                b = await asyncio.wait_for(cs.get_battery_status(h), 0.3)
            except asyncio.TimeoutError:
                outcomes.append(None)
                continue
            ended = time.monotonic()
            assert _own(numbered, b.bat_percent, started, ended), (b.bat_percent, numbered.came)
            outcomes.append(b.bat_percent)
        assert None in outcomes
        # Patient again: the next call gets its own reply.
        numbered.delay = 0.0
        started = time.monotonic()
        b = await cs.get_battery_status(h)
        assert _own(numbered, b.bat_percent, started, time.monotonic())


def _requests_of(numbered, starts):
    """The request each call wrote, by its start: calls of one kind write
    theirs in the order they were made, so each wrote the first request the
    device read after its start that no earlier call wrote."""
    order = sorted(numbered.came)
    own, i = {}, 0
    for start in sorted(starts):
        while numbered.came[order[i]] < start:
            i += 1
        own[start] = order[i]
        i += 1
    return own


@pytest.mark.timeout(40)
async def test_overlapping_calls_after_a_lost_reply_each_get_their_own_answer(sim_device):
    numbered = _numbered_firmware(lost={1})
    sim_device.on(0xA6, numbered)
    async with opened() as h:
        # 20 calls made 10 ms apart while the first one waits for the reply
        # that never comes: they go out one at a time, in call order. The
        # lost one and the one after it (which cannot tell its reply from
        # the lost one) fail; each other call gets its own request's answer.
        calls = []
        for _ in range(20):
            calls.append(asyncio.ensure_future(cs.get_firmware_version(h)))
            await asyncio.sleep(0.01)
        outcomes = await asyncio.gather(*calls, return_exceptions=True)
        failed = [i for i, r in enumerate(outcomes) if isinstance(r, BaseException)]
        assert failed == [0, 1], outcomes
        assert all(str(outcomes[i]) == "Failed to get firmware version" for i in failed)
        # Call i (from 0) wrote request i + 1, in call order.
        assert [_version_number(r) for r in outcomes[2:]] == list(range(3, 21))
        assert numbered.count == 20
        assert _version_number(await cs.get_firmware_version(h)) == 21


# (the getter, what the device answers request n with, what the call returns
#  for it). The armed state alternates, so an answer a request late or early
#  reads the wrong way.
POLLED = [
    pytest.param(cs.get_firmware_version, _numbered_firmware, _version_number, lambda n: n, id="firmware"),
    pytest.param(cs.is_stimulation_armed, lambda **kw: Numbered(lambda n: Reply(0x42, bytes([n % 2])), **kw),
                 lambda armed: armed, lambda n: n % 2 == 1, id="armed"),
]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("getter,numbered_reply,read,answer_to", POLLED)
async def test_two_pollers_after_a_lost_reply_get_only_their_own_answers(sim_device, getter, numbered_reply,
                                                                          read, answer_to):
    # Two tasks poll once a second, half a second apart; the device answers
    # at once, in order, but loses its reply to the third request. At most
    # the lost call and the one after it fail; every other call gets the
    # answer to its own request.
    numbered = numbered_reply(lost={3})
    sim_device.on({cs.get_firmware_version: 0xA6, cs.is_stimulation_armed: 0x41}[getter], numbered)
    async with opened() as h:
        t0 = time.monotonic() + 0.1
        outcomes = {}

        async def poll(offset):
            for i in range(9):
                await _sleep_until(t0 + offset + i)
                started = time.monotonic()
                try:
                    outcomes[started] = read(await getter(h))
                except RuntimeError:
                    outcomes[started] = None

        await asyncio.gather(poll(0.0), poll(0.5))
        assert len(outcomes) == 18 and numbered.count == 18
        failed = [t for t, got in outcomes.items() if got is None]
        assert 1 <= len(failed) <= 2, outcomes
        own = _requests_of(numbered, outcomes)
        wrong = {own[t]: got for t, got in outcomes.items() if got is not None and got != answer_to(own[t])}
        assert not wrong, f"calls got another request's answer: {wrong}"


@pytest.mark.timeout(40)
async def test_the_cap_of_given_up_calls_gives_no_call_another_ones_answer(sim_device):
    # Every battery request answered 0.5 s after it, once each; 100 calls
    # given up after 1 ms each (more than the waiters kept per type), then
    # one that waits: it gets its own, the 101st, answer.
    numbered = _numbered_battery(delay=0.5)
    sim_device.on(0x5C, numbered)
    async with opened() as h:
        for _ in range(100):
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(cs.get_battery_status(h), 0.001)
        await wait_until(lambda: numbered.count == 100, what="the 100 requests")
        started = time.monotonic()
        b = await cs.get_battery_status(h)
        assert b.bat_percent == 101
        assert _own(numbered, 101, started, time.monotonic())


# A go reply usually echoes the command's two bytes: a start and a stop open
# at once each take their own, whatever order they come in; answered with
# another state, they take the replies in turn.
START, STOP = b"\x01\x01", b"\x01\x00"


@pytest.mark.timeout(30)
@pytest.mark.parametrize("start_delay,stop_delay,replies", [
    pytest.param(0.4, 0.1, {}, id="stop first"),
    pytest.param(0.1, 0.4, {}, id="start first"),
    pytest.param(0.3, 0.1, {START: b"\xfd\x07", STOP: b"\xfd\x07"}, id="both answered FD 07"),
])
async def test_a_start_and_a_stop_open_at_once_both_return_none(sim_device, start_delay, stop_delay, replies):
    settings = sim_device.settings
    settings.go_reply_delays = {START: start_delay, STOP: stop_delay}
    settings.go_reply_payloads = replies
    async with opened() as h:
        outcomes = await asyncio.gather(cs.start_stimulation(h), cs.stop_stimulation(h), return_exceptions=True)
        assert outcomes == [None, None]
        assert sorted(settings.stim_go) == [STOP, START]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("next_written", ["after the cancel", "before the cancel"])
async def test_a_go_made_right_after_a_cancelled_one_gets_its_own_reply(sim_device, next_written):
    # Each reply 0.5 s after its command; the first call is cancelled, its
    # reply comes and is not taken for the second one's.
    settings = sim_device.settings
    settings.go_reply_delays = {START: 0.5}
    async with opened() as h:
        first = asyncio.ensure_future(cs.stimulation_go(h, 1, 1))
        await wait_until(lambda: len(settings.stim_go) == 1, timeout=10, what="the first go")
        if next_written == "before the cancel":
            second = asyncio.ensure_future(cs.stimulation_go(h, 1, 1))
            await wait_until(lambda: len(settings.stim_go) == 2, timeout=10, what="the second go")
            first.cancel()
        else:
            first.cancel()
            second = asyncio.ensure_future(cs.stimulation_go(h, 1, 1))
        with pytest.raises(asyncio.CancelledError):
            await first
        assert await second is None
        assert settings.stim_go == [START, START]


@pytest.mark.timeout(30)
async def test_a_start_whose_reply_is_lost_with_a_stop_open_beside_it(sim_device):
    settings = sim_device.settings
    settings.go_replies_dropped = {START}
    settings.go_reply_delays = {STOP: 0.2}
    async with opened() as h:
        start = asyncio.ensure_future(cs.start_stimulation(h))
        await wait_until(lambda: len(settings.stim_go) == 1, timeout=10, what="the start")
        t0 = time.monotonic()
        stop = asyncio.ensure_future(cs.stop_stimulation(h))
        assert await stop is None
        assert not start.done()
        with raises_exact(RuntimeError, "Request timeout"):
            await start
        # At its time-out, counted from its write (just before t0).
        assert 1.5 <= time.monotonic() - t0 < 5.0
        assert settings.stim_go == [START, STOP]


def _echo_go(lost):
    return Numbered(lambda n: Reply(0x46, lambda f: bytes(f.payload)), lost=lost)


@pytest.mark.timeout(30)
async def test_a_start_after_a_lost_one_is_answered_at_once(sim_device):
    numbered = _echo_go(lost={1})
    sim_device.on(0x45, numbered)
    async with opened() as h:
        retry = await _after_a_lost_reply(numbered, lambda: cs.start_stimulation(h), "Request timeout",
                                          lambda: cs.start_stimulation(h))
        t0 = time.monotonic()
        assert await retry is None
        assert time.monotonic() - t0 < 1.5
        assert await cs.stop_stimulation(h) is None
        assert [c.payload for c in sim_device.commands_of(0x45)] == [START, START, STOP]


@pytest.mark.timeout(40)
@pytest.mark.parametrize("start_between", [False, True], ids=["nothing between", "a start between"])
async def test_a_second_stop_settles_one_that_failed(sim_device, start_between):
    # The first stop's reply is lost. A second stop returns None once the
    # device answers it; with a start between the two, its reply may be the
    # first one's late reply, and a third stop settles it.
    numbered = _echo_go(lost={1})
    sim_device.on(0x45, numbered)
    async with opened() as h:
        with raises_exact(RuntimeError, "Request timeout"):
            await cs.stop_stimulation(h)
        sent = [STOP]
        if start_between:
            assert await cs.start_stimulation(h) is None
            with raises_exact(RuntimeError, "Request timeout"):
                await cs.stop_stimulation(h)
            sent += [START, STOP]
        t0 = time.monotonic()
        assert await cs.stop_stimulation(h) is None
        assert time.monotonic() - t0 < 1.5
        assert [c.payload for c in sim_device.commands_of(0x45)] == sent + [STOP]


# ---- stimulation -------------------------------------------------------------------------------

def stim_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == STIM and r.levelno == logging.INFO]


@pytest.mark.timeout(30)
async def test_arm_state(sim_device):
    async with opened() as h:
        assert await cs.is_stimulation_armed(h) is False
        assert await cs.arm_stimulation(h) is None
        assert await cs.is_stimulation_armed(h) is True
        await cs.set_stimulation_arm(h, False)
        assert await cs.is_stimulation_armed(h) is False
        await cs.set_stimulation_arm(h, True)
        assert await cs.is_stimulation_armed(h) is True
        await cs.disarm_stimulation(h)
        assert await cs.is_stimulation_armed(h) is False
        for payload, armed in ((b"\x01\x00", True), (b"\x02", False)):
            sim_device.on(0x41, Reply(0x42, payload))
            assert await cs.is_stimulation_armed(h) is armed
        sim_device.on(0x41, Reply(0x42, b""))
        with raises_exact(RuntimeError, "Empty response from device"):
            await cs.is_stimulation_armed(h)


def params_record(chan, mode, freq, current, up, hold, down, label):
    return struct.pack("<BBHHIIIB", chan, mode, freq, current, up, hold, down, label)


@pytest.mark.timeout(30)
async def test_stimulation_replies_are_logged(sim_device, caplog):
    async with opened() as h:
        caplog.clear()
        assert await cs.set_stimulation_params(h, 1, 1, 105, 1500, 1000, 60000, 2000, 7) is None
        await cs.set_stimulation_params(h, 0, 3, 0, 2000, 30000, 1200000, 30000, 1)
        for freq in (100, 3):
            sim_device.once(0x43, Reply(0x44, params_record(0, 0xFF, freq, 0, 0, 0, 0, 255)))
            await cs.set_stimulation_params(h, 0, 0xFF, 0, 0, 0, 0, 0, 0)
        sim_device.once(0x43, Reply(0x44, bytes(18)))  # short: not logged
        await cs.set_stimulation_params(h, 0, 1, 1, 1, 1, 1, 1, 1)
        assert stim_messages(caplog) == [
            "Stim params response: chan=1, mode=0x01, freq=10.5Hz, current=1500µA, ramp_up=1000ms, hold=60000ms, "
            "ramp_down=2000ms, label_id=7",
            "Stim params response: chan=0, mode=0x03, freq=0Hz, current=2000µA, ramp_up=30000ms, hold=1200000ms, "
            "ramp_down=30000ms, label_id=1",
            "Stim params response: chan=0, mode=0xff, freq=10Hz, current=0µA, ramp_up=0ms, hold=0ms, "
            "ramp_down=0ms, label_id=255",
            "Stim params response: chan=0, mode=0xff, freq=0.3Hz, current=0µA, ramp_up=0ms, hold=0ms, "
            "ramp_down=0ms, label_id=255",
        ]

        caplog.clear()
        assert await cs.stimulation_go(h, 0x03, 1) is None
        assert await cs.start_stimulation(h) is None
        assert await cs.pause_stimulation(h) is None
        assert await cs.stop_stimulation(h) is None
        # One at a time, a go command takes whatever its device answers:
        # another state, other high bits, more bytes, fewer than two.
        for call, reply in ((lambda: cs.stimulation_go(h, 0x03, 1), b"\x00\x07"),
                            (lambda: cs.stimulation_go(h, 0, 0), b"\xfc\xff"),
                            (lambda: cs.stop_stimulation(h), b"\xfd\x00"),
                            (lambda: cs.stimulation_go(h, 0x02, 2), b"\x02\x00\x09"),
                            (lambda: cs.pause_stimulation(h), b""),
                            (lambda: cs.start_stimulation(h), b"\x01")):
            sim_device.once(0x45, Reply(0x46, reply))
            assert await call() is None, reply
        assert stim_messages(caplog) == [
            "Stim go response: channels=[CH0, CH1], action=PLAY (0x01)",
            "Stim go response: channels=[CH0], action=PLAY (0x01)",
            "Stim go response: channels=[CH0], action=PAUSE (0x02)",
            "Stim go response: channels=[CH0], action=STOP (0x00)",
            "Stim go response: channels=[], action=UNKNOWN (0x07)",
            "Stim go response: channels=[], action=QUERY (0xff)",
            "Stim go response: channels=[CH0], action=STOP (0x00)",
            "Stim go response: channels=[CH1], action=STOP (0x00)",
        ]
        sim_device.on(0x45)
        with raises_exact(RuntimeError, "Request timeout"):
            await cs.stop_stimulation(h)


# ---- loss statistics across a paused stream ---------------------------------------------------

@pytest.mark.timeout(40)
@pytest.mark.parametrize("numbering", ["running", "restart", "resume"])
async def test_pause_and_resume_counts_no_phantom_loss(sim_device, numbering):
    # 1000 records a second; "running": the device went on counting while paused
    sim_device.settings.stream_eeg(rate=100, records_per_frame=10, numbering=numbering)
    async with opened() as h:
        async def received():
            return (await cs.get_eeg_loss_stats(h))["total_received"]

        for pause in (0.3, 0.6):
            await cs.set_eeg_transfer(h, True)
            start = await received()
            deadline = asyncio.get_running_loop().time() + 5
            while await received() < start + 100 and asyncio.get_running_loop().time() < deadline:
                await asyncio.sleep(0.02)
            await cs.set_eeg_transfer(h, False)
            await asyncio.sleep(pause)
        await cs.set_eeg_transfer(h, True)
        await asyncio.sleep(0.2)
        await cs.set_eeg_transfer(h, False)
        await sync_with_device(h)    # every record the device sent is in by then
        stats = await cs.get_eeg_loss_stats(h)
        assert stats["total_received"] >= 200
        assert stats["total_lost"] == 0 and stats["loss_rate"] == 0.0, stats
        assert stats["total_received"] == sim_device.settings.eeg_records_sent


@pytest.mark.timeout(30)
async def test_a_real_gap_is_still_counted_after_a_resume(sim_device):
    async with opened() as h:
        await cs.set_eeg_transfer(h, True)
        for seq in (10, 11, 15):
            sim_device.send_frame(P.EEG, P.eeg_record(seq, 25))
        await cs.get_firmware_version(h)  # the frames before its reply are handled
        stats = await cs.get_eeg_loss_stats(h)
        assert (stats["total_received"], stats["total_lost"]) == (3, 3)
        assert stats["loss_rate"] == 50.0
        await cs.reset_eeg_loss_stats(h)
        assert await cs.get_eeg_loss_stats(h) == {"total_received": 0, "total_lost": 0, "loss_rate": 0.0}


# ---- calls while every stream runs, and from many tasks at once --------------------------------

@pytest.mark.timeout(60)
async def test_calls_under_full_stream_load_from_many_tasks(sim_device):
    streams = [
        sim_device.stream(P.EEG, lambda i: P.eeg_record(i & 0xFFFFFF, 25), rate=1000, records_per_frame=2),
        sim_device.stream(P.IMU, lambda i: P.imu_record(i % 100, 0, 0, 0, 0, 0), rate=500),
        sim_device.stream(P.MAG, lambda i: P.mag_record(1, 2, 3), rate=500),
        sim_device.stream(P.BATTERY_STATUS, lambda i: P.battery_status_record(1, 2, 3, 4, 5), rate=50),
    ]
    recorders = {name: Recorder() for name in ("eeg", "imu", "mag")}
    async with opened() as h:
        await cs.subscribe_eeg_data(h, 250, recorders["eeg"])
        await cs.subscribe_imu_data(h, 10, recorders["imu"])
        await cs.subscribe_mag_data(h, 10, recorders["mag"])

        # Stimulation commands one at a time: two that overlap take no reply
        # (they never wait for each other, so their replies could not be
        # told apart after a lost one).
        stimulating = asyncio.Lock()

        async def worker(k):
            for _ in range(10):
                await cs.set_eeg_gains(h, GAINS[k % 8:] + GAINS[:k % 8])
                await cs.set_imu_fullscale(h, cs.ImuFullscale.Accel4G)
                assert (await cs.get_imu_params(h))["fullscale"] == 1
                assert set(await cs.get_eeg_params(h)) == {"sample_rate", "gains", "signal_types"}
                async with stimulating:
                    await cs.stimulation_go(h, 1, 2)
                assert await cs.is_stimulation_armed(h) is False
        sim_device.clear_commands()
        await asyncio.gather(*(worker(k) for k in range(8)))
        for s in streams:
            s.stop()
        got = sim_device.commands
        assert len(got) == 8 * 10 * 6
        assert sim_device.decoder.crc_errors == 0 and sim_device.decoder.discarded_bytes == 0
        gains = [c.payload for c in got if c.msg_type == 0x16]
        assert len(gains) == 80 and all(sorted(p) == sorted([1, 0, 2, 3, 4, 5, 6, 0]) for p in gains)
        await wait_until(lambda: all(r.calls > 0 for r in recorders.values()), timeout=5)
        assert (await cs.get_eeg_loss_stats(h))["total_lost"] == 0


# ---- registration: signatures and docstrings ---------------------------------------------------

SIGNATURES = {
    "set_eeg_transfer": "(handle, enable)", "get_eeg_params": "(handle)",
    "set_eeg_sample_rate": "(handle, sample_rate)", "set_eeg_signal_type": "(handle, signal_type)",
    "set_eeg_signal_types": "(handle, signal_types)", "set_eeg_gain": "(handle, gain)",
    "set_eeg_gains": "(handle, gains)", "set_eeg_leadoff_type": "(handle, leadoff_type)",
    "set_eeg_leadoff_current": "(handle, current)", "set_eeg_leadoff_channel_mask": "(handle, mask)",
    "set_eeg_leadoff_channels": "(handle, channels)", "enable_all_eeg_leadoff_channels": "(handle)",
    "disable_all_eeg_leadoff_channels": "(handle)", "get_imu_params": "(handle)",
    "set_imu_transfer": "(handle, enable)", "set_imu_sample_rate": "(handle, sample_rate)",
    "set_imu_fullscale": "(handle, fullscale)", "get_mag_params": "(handle)", "set_mag_transfer": "(handle, enable)",
    "set_mag_sample_rate": "(handle, sample_rate)", "set_mag_fullscale": "(handle, fullscale)",
    "set_adc_transfer": "(handle, enable)", "set_adc_mode": "(handle, mode)",
    "configure_contact_test": "(handle, action, mode, chan_bits, freq_hz_10x=0, current_ua=0, duration_ms=0, "
                              "report_stream=0)",
    "get_battery_status": "(handle)", "is_stimulation_armed": "(handle)", "set_stimulation_arm": "(handle, armed)",
    "arm_stimulation": "(handle)", "disarm_stimulation": "(handle)",
    "set_stimulation_params": "(handle, chan, mode, freq_hz_10x, current_ua, ramp_up_ms, hold_ms, ramp_down_ms, "
                              "label_id)",
    "stimulation_go": "(handle, channel_mask, action)", "start_stimulation": "(handle)",
    "pause_stimulation": "(handle)", "stop_stimulation": "(handle)",
}

BLE_HANDLE = {"set_eeg_transfer", "get_eeg_params", "set_eeg_sample_rate", "set_eeg_signal_type", "set_eeg_gain"}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_and_handle_line(name):
    fn = getattr(cs, name)
    assert fn.__text_signature__ == SIGNATURES[name]
    doc = fn.__doc__
    single_line = {"set_adc_mode", "configure_contact_test", "get_battery_status"}
    if name in single_line:
        assert "\n" not in doc
    elif name in BLE_HANDLE:
        assert "\n  handle: DeviceApi handle from open_corvane_serial or open_corvane_ble" in doc
    else:
        assert "\n  handle: DeviceApi handle from open_corvane_serial\n" in doc + "\n"


@pytest.mark.parametrize("name,doc", [
    ("set_adc_transfer", "Set ADC transfer (start/stop data streaming)\n\nArgs:\n"
                         "  handle: DeviceApi handle from open_corvane_serial\n"
                         "  enable: True to start streaming, False to stop"),
    ("set_adc_mode", "Set ADC report mode (0=off, 1=常规低速, 2=刺激高速, 3=跟随刺激自动)"),
    ("configure_contact_test", "Configure independent electrode contact test session"),
    ("get_battery_status", "Get current battery status."),
    ("get_eeg_params", "Get EEG parameters\n\nArgs:\n"
                       "  handle: DeviceApi handle from open_corvane_serial or open_corvane_ble\n\n"
                       "Returns: Dictionary with EEG parameters"),
    ("set_eeg_leadoff_channels", "Set EEG leadoff channels (using boolean array)\n\nArgs:\n"
                                 "  handle: DeviceApi handle from open_corvane_serial\n"
                                 "  channels: List of 8 booleans (channels[0] = channel 1, channels[7] = channel 8)"),
    ("get_mag_params", "Get magnetometer parameters\n\nArgs:\n  handle: DeviceApi handle from open_corvane_serial\n\n"
                       "Returns: Dictionary with magnetometer parameters"),
    ("disable_all_eeg_leadoff_channels", "Disable all EEG leadoff channels\n\nArgs:\n"
                                         "  handle: DeviceApi handle from open_corvane_serial"),
])
def test_docstrings(name, doc):
    assert getattr(cs, name).__doc__ == doc
