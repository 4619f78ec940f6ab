"""Packet classes: the constructible ADC family and the system-built ones."""

import copy
import re

import pytest

from corvane_sdk import _native as n
from model_helpers import raises_exact

OUT_OF_RANGE = "out of range integral type conversion attempted"

U8 = (0, 255)
U16 = (0, 65535)
U32 = (0, 4294967295)
I16 = (-32768, 32767)

# class -> [(parameter, (min, max))] in constructor order; None marks `samples`
CONSTRUCTIBLE = {
    "CesStreamPacket": [("seq", U16), ("sample_count", U8), ("samples", None)],
    "AdcElectrodeStatusPacket": [
        ("status", U8), ("detect_mode", U8), ("ces1_vpp", U16), ("ces2_vpp", U16),
        ("ces1_dc_offset", U16), ("ces2_dc_offset", U16),
    ],
    "AdcContactTestStatusPacket": [
        ("state", U8), ("chan_bits", U8), ("status", U8), ("detect_mode", U8), ("ces1_vpp", U16),
        ("ces2_vpp", U16), ("ces1_dc_offset", U16), ("ces2_dc_offset", U16),
    ],
    "AdcContactTestProgressPacket": [("state", U8), ("chan_bits", U8), ("status", U8), ("progress_percent", U8)],
    "AdcContactTestMeasurementPacket": [
        ("chan_bits", U8), ("status", U8), ("low_current_ua", U16), ("high_current_ua", U16),
        ("ces1_low_adc_counts", U16), ("ces1_high_adc_counts", U16), ("ces2_low_adc_counts", U16),
        ("ces2_high_adc_counts", U16), ("ces1_resistance_ohm", U32), ("ces2_resistance_ohm", U32),
    ],
    "AdcBatteryStatusPacket": [
        ("bat_percent", U8), ("bat_voltage_mv", U16), ("ntc_temp_c", I16), ("ntc_voltage_mv", U16),
        ("charge_state", U8),
    ],
}

INT_FIELDS = [
    (cls, i, name, rng)
    for cls, params in CONSTRUCTIBLE.items()
    for i, (name, rng) in enumerate(params)
    if rng is not None
]


def valid_args(cls_name):
    """Distinct in-range values, one per parameter."""
    out = []
    for i, (_, rng) in enumerate(CONSTRUCTIBLE[cls_name]):
        out.append([1, 2] if rng is None else rng[0] + i + 1)
    return out


def build(cls_name, index=None, value=None):
    args = valid_args(cls_name)
    if index is not None:
        args[index] = value
    return getattr(n, cls_name)(*args)


def fields_of(obj, cls_name):
    return [getattr(obj, name) for name, _ in CONSTRUCTIBLE[cls_name]]


@pytest.mark.parametrize("cls_name", list(CONSTRUCTIBLE))
def test_positional_and_keyword_construction_agree(cls_name):
    cls = getattr(n, cls_name)
    args = valid_args(cls_name)
    names = [name for name, _ in CONSTRUCTIBLE[cls_name]]
    by_pos = cls(*args)
    by_kw = cls(**dict(reversed(list(zip(names, args)))))
    mixed = cls(*args[:1], **dict(zip(names[1:], args[1:])))
    for obj in (by_pos, by_kw, mixed):
        assert type(obj) is cls
        assert fields_of(obj, cls_name) == args


@pytest.mark.parametrize("cls_name,index,name,rng", INT_FIELDS)
def test_field_width_limits(cls_name, index, name, rng):
    lo, hi = rng
    for value in (lo, hi):
        got = getattr(build(cls_name, index, value), name)
        assert got == value and type(got) is int
    for value in (lo - 1, hi + 1, 2**64, -(2**64), 2**200):
        with raises_exact(OverflowError, OUT_OF_RANGE):
            build(cls_name, index, value)


@pytest.mark.parametrize("cls_name,index,name,rng", INT_FIELDS)
@pytest.mark.parametrize("bad", ["1", 1.0, None, [1], b"\x01"])
def test_field_type_error_names_argument(cls_name, index, name, rng, bad):
    with pytest.raises(TypeError) as info:
        build(cls_name, index, bad)
    assert type(info.value) is TypeError
    assert str(info.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("cls_name,index,name,rng", INT_FIELDS)
def test_field_accepts_index_objects_and_bool(cls_name, index, name, rng):
    class Index:
        def __index__(self):
            return 1

    assert getattr(build(cls_name, index, Index()), name) == 1
    assert getattr(build(cls_name, index, True), name) == 1


def test_first_failing_argument_wins():
    # an overflow in the first argument is reported before a type error later on
    with raises_exact(OverflowError, OUT_OF_RANGE):
        n.AdcContactTestProgressPacket(256, "x", 0, 0)
    with pytest.raises(TypeError, match=r"^argument 'chan_bits': "):
        n.AdcContactTestProgressPacket(1, "x", 0, 256)


@pytest.mark.parametrize("cls_name", list(CONSTRUCTIBLE))
def test_argument_list_errors(cls_name):
    cls = getattr(n, cls_name)
    names = [name for name, _ in CONSTRUCTIBLE[cls_name]]
    args = valid_args(cls_name)
    k = len(names)
    fname = rf"{cls_name}(\.__new__)?\(\)"
    with pytest.raises(TypeError, match=rf"^{fname} missing 1 required positional argument: '{names[-1]}'$"):
        cls(*args[:-1])
    two = rf"'{names[-2]}' and '{names[-1]}'"
    with pytest.raises(TypeError, match=rf"^{fname} missing 2 required positional arguments: {two}$"):
        cls(*args[:-2])
    every = ", ".join(f"'{x}'" for x in names[:-1]) + f", and '{names[-1]}'"
    with pytest.raises(TypeError, match=rf"^{fname} missing {k} required positional arguments: {re.escape(every)}$"):
        cls()
    with pytest.raises(TypeError, match=rf"^{fname} takes {k} positional arguments but {k + 1} were given$"):
        cls(*args, 0)
    with pytest.raises(TypeError, match=rf"^{fname} got an unexpected keyword argument 'bogus'$"):
        cls(*args, bogus=1)
    with pytest.raises(TypeError, match=rf"^{fname} got multiple values for argument '{names[0]}'$"):
        cls(*args, **{names[0]: args[0]})


@pytest.mark.parametrize("cls_name", list(CONSTRUCTIBLE))
def test_attributes_are_read_only(cls_name):
    obj = build(cls_name)
    before = fields_of(obj, cls_name)
    for name, _ in CONSTRUCTIBLE[cls_name]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
        with pytest.raises(AttributeError):
            delattr(obj, name)
    with pytest.raises(AttributeError):
        obj.other = 1
    assert fields_of(obj, cls_name) == before


@pytest.mark.parametrize("cls_name", list(CONSTRUCTIBLE))
def test_default_object_protocols(cls_name):
    a, b = build(cls_name), build(cls_name)
    assert repr(a).startswith(f"<builtins.{cls_name} object at 0x")
    assert a != b and a == a  # identity only
    assert isinstance(hash(a), int)


# ---- documented examples ----------------------------------------------------------

def test_progress_packet_example():
    p = n.AdcContactTestProgressPacket(1, 3, 0, 50)
    assert (p.state, p.chan_bits, p.status, p.progress_percent) == (1, 3, 0, 50)
    with pytest.raises(OverflowError):
        n.AdcContactTestProgressPacket(256, 0, 0, 0)


def test_battery_packet_example():
    p = n.AdcBatteryStatusPacket(50, 3700, -5, 900, 1)
    assert (p.bat_percent, p.bat_voltage_mv, p.ntc_temp_c, p.ntc_voltage_mv, p.charge_state) == (50, 3700, -5, 900, 1)


# ---- CesStreamPacket samples --------------------------------------------------------

@pytest.mark.parametrize(
    "samples,expected",
    [
        ([1, 2], [1, 2]),
        ((0, 65535), [0, 65535]),
        ([], []),
        (range(3), [0, 1, 2]),
        (b"\x01\x02", [1, 2]),
        (bytearray(b"\x07"), [7]),
        ([True, False], [1, 0]),
    ],
)
def test_ces_samples_accept_sequences(samples, expected):
    p = n.CesStreamPacket(7, 5, samples)
    assert p.samples == expected
    assert all(type(x) is int for x in p.samples)


def test_ces_sample_count_is_kept_as_given():
    p = n.CesStreamPacket(7, 5, [1, 2])
    assert p.seq == 7
    assert p.sample_count == 5
    assert p.samples == [1, 2]


def test_ces_samples_give_a_new_list_each_read():
    p = n.CesStreamPacket(1, 1, [10, 20])
    first = p.samples
    first.append(99)
    first[0] = 0
    assert p.samples == [10, 20]
    assert p.samples is not p.samples


def test_ces_samples_copy_the_argument():
    src = [1, 2, 3]
    p = n.CesStreamPacket(1, 1, src)
    src[0] = 100
    assert p.samples == [1, 2, 3]


@pytest.mark.parametrize("samples", ["ab", "", "12"])
def test_ces_samples_refuse_str(samples):
    with pytest.raises(TypeError, match=r"^argument 'samples': ") as info:
        n.CesStreamPacket(1, 1, samples)
    assert type(info.value) is TypeError


@pytest.mark.parametrize("samples", [5, None, 1.5, {1: 2}, {1, 2}, iter([1, 2]), (x for x in [1])])
def test_ces_samples_refuse_non_sequences(samples):
    with pytest.raises(TypeError, match=r"^argument 'samples': "):
        n.CesStreamPacket(1, 1, samples)


@pytest.mark.parametrize("bad", [65536, -1, 2**64])
def test_ces_sample_out_of_range(bad):
    with raises_exact(OverflowError, OUT_OF_RANGE):
        n.CesStreamPacket(1, 1, [0, bad])


@pytest.mark.parametrize("bad", ["1", 1.0, None, [1]])
def test_ces_sample_wrong_type_names_samples(bad):
    with pytest.raises(TypeError, match=r"^argument 'samples': "):
        n.CesStreamPacket(1, 1, [0, bad])


def test_ces_sequence_that_fails_while_read():
    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise KeyError(i)

    with pytest.raises(KeyError):
        n.CesStreamPacket(1, 1, Broken())


# ---- classes that only the system builds -------------------------------------------

SYSTEM_BUILT = [
    "EegDataPacket", "EegStatus", "ImuDataPacket", "MagDataPacket", "AdcDataPacket", "ImpedanceData",
    "StimulationParams", "PyDfuProgress",
]


@pytest.mark.parametrize("cls_name", SYSTEM_BUILT)
@pytest.mark.parametrize("args,kwargs", [((), {}), ((0,), {}), ((), {"value": 0}), ((1, 2, 3), {})])
def test_system_built_classes_cannot_be_called(cls_name, args, kwargs):
    cls = getattr(n, cls_name)
    with pytest.raises(TypeError):
        cls(*args, **kwargs)
    with pytest.raises(TypeError):
        cls.__new__(cls)


@pytest.mark.parametrize("cls_name", SYSTEM_BUILT + list(CONSTRUCTIBLE))
def test_no_object_without_its_native_value(cls_name):
    # object.__new__ and copying would make an instance with no value inside
    cls = getattr(n, cls_name)
    with pytest.raises(TypeError):
        object.__new__(cls)
    if cls_name in CONSTRUCTIBLE:
        obj = build(cls_name)
        with pytest.raises(TypeError):
            copy.copy(obj)
        with pytest.raises(TypeError):
            obj.__class__ = n.LslConfig


@pytest.mark.parametrize("cls_name", SYSTEM_BUILT + list(CONSTRUCTIBLE))
def test_classes_cannot_be_subclassed(cls_name):
    # none is a base type: a subclass could not reach the native value safely
    with pytest.raises(TypeError):
        type("Sub", (getattr(n, cls_name),), {})


def test_system_built_attribute_sets():
    expect = {
        "EegDataPacket": {"seq_num", "delta_time", "status", "adc_values", "to_microvolts", "to_volts",
                          "delta_time_us", "delta_time_ms", "is_impedance_mode"},
        "EegStatus": {"trig_in_status", "leadoff_status", "stim_label_idx"},
        "ImuDataPacket": {"accel_x", "accel_y", "accel_z", "gyro_x", "gyro_y", "gyro_z", "to_accel_g",
                          "to_gyro_dps"},
        "MagDataPacket": {"mag_x", "mag_y", "mag_z", "to_gauss"},
        "AdcDataPacket": {"voltage_reference", "ces_channel_1", "ces_channel_2", "battery_voltage",
                          "battery_temperature", "voltage_reference_volts", "ces_channel_1_volts",
                          "ces_channel_2_volts", "battery_voltage_volts", "battery_temperature_volts"},
        "ImpedanceData": {"impedances", "timestamp"},
        "StimulationParams": {"chan", "mode", "freq_hz_10x", "current_ua", "ramp_up_ms", "hold_ms",
                              "ramp_down_ms", "label_id"},
        "PyDfuProgress": {"state", "total_bytes", "uploaded_bytes", "percentage", "speed_kbps", "eta_secs",
                          "message"},
    }
    for cls_name, names in expect.items():
        own = {k for k in vars(getattr(n, cls_name)) if not k.startswith("__")}
        assert own == names, cls_name
