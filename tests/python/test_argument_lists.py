"""Argument-list errors worded as the running interpreter words them.

Each native callable is compared with a Python function of the same
parameters: the texts must agree after the function name.
"""

import re

import pytest

from corvane_sdk import _native as n


def ref_value(value):
    pass


def ref_rate(sample_rate):
    pass


def ref_info(name, model, serial_number, firmware_version, build_time, commit_hash):
    pass


def ref_progress(state, chan_bits, status, progress_percent):
    pass


def ref_lsl(stream_name=None, stream_type=None, channel_count=32, sample_rate=250.0, source_id=None):
    pass


def ref_inlet(stream_name=None, stream_type=None, resolve_timeout=5.0):
    pass


S = "x"
CALLABLES = [
    (n.EegGain, ref_value, [1]),
    (n.get_eeg_sample_rate_value, ref_rate, [n.EegSampleRate.Hz250]),
    (n.DeviceInfo, ref_info, [S] * 6),
    (n.AdcContactTestProgressPacket, ref_progress, [0] * 4),
    (n.LslConfig, ref_lsl, ["a", "b", 1, 1.0, "c"]),
    (n.LslInletConfig, ref_inlet, [None, "b", 1.0]),
]


def call_shapes(good, names):
    """(args, kwargs) shapes that break the argument list in every way."""
    k = len(good)
    first = names[0]
    yield (), {}
    yield tuple(good[:-1]), {}
    yield tuple(good[:1]), {}
    yield tuple(good) + (0,), {}
    yield tuple(good) + (0, 0), {}
    yield tuple(good), {"bogus": 1}
    yield (), {"bogus": 1, first: good[0]}
    yield tuple(good[:1]), {first: good[0]}
    yield tuple(good) + (0,), {first: good[0]}
    yield tuple(good) + (0,), {"bogus": 1}
    yield (), {names[-1]: good[-1]}
    if k > 2:
        yield (), {names[1]: good[1]}


def error_tail(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        text = str(e)
    else:
        return None
    m = re.match(r"^[\w.]+\(\) (.*)$", text, re.S)
    assert m, text
    return m.group(1)


@pytest.mark.parametrize("native,ref,good", CALLABLES, ids=lambda x: getattr(x, "__name__", None))
def test_wording_matches_interpreter(native, ref, good):
    names = ref.__code__.co_varnames[: ref.__code__.co_argcount]
    for args, kwargs in call_shapes(good, names):
        expected = error_tail(ref, args, kwargs)
        if expected is None:
            continue  # a valid call for the reference: nothing to compare
        got = error_tail(native, args, kwargs)
        assert got == expected, (args, kwargs)


@pytest.mark.parametrize(
    "fn,prefix",
    [
        (n.get_eeg_sample_rate_value, "get_eeg_sample_rate_value()"),
        (n.DeviceInfo, "DeviceInfo"),
        (n.EegGain, "EegGain"),
    ],
)
def test_errors_name_the_callable(fn, prefix):
    with pytest.raises(TypeError) as err:
        fn(bogus=1)
    assert str(err.value).startswith(prefix)


# ---- the "argument '{}': {}" rule for conversion errors -------------------------

class SubTypeError(TypeError):
    pass


def raising_index(exc):
    class Index:
        def __index__(self):
            raise exc

    return Index()


CONVERTING_CALLS = [
    ("value", lambda v: n.EegGain(v)),
    ("progress_percent", lambda v: n.AdcContactTestProgressPacket(0, 0, 0, v)),
    ("ces2_resistance_ohm", lambda v: n.AdcContactTestMeasurementPacket(0, 0, 0, 0, 0, 0, 0, 0, 0, v)),
    ("channel_count", lambda v: n.LslConfig(channel_count=v)),
    ("samples", lambda v: n.CesStreamPacket(0, 0, [v])),
]


@pytest.mark.parametrize("param,call", CONVERTING_CALLS)
def test_plain_type_error_gets_prefix_and_keeps_cause(param, call):
    cause = KeyError("inner")
    err = TypeError("bad index")
    err.__cause__ = cause
    with pytest.raises(TypeError) as info:
        call(raising_index(err))
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{param}': bad index"
    assert info.value.__cause__ is cause


@pytest.mark.parametrize("param,call", CONVERTING_CALLS)
@pytest.mark.parametrize("exc", [SubTypeError("sub"), ValueError("val"), ZeroDivisionError("zero")])
def test_other_exceptions_pass_unchanged(param, call, exc):
    with pytest.raises(type(exc)) as info:
        call(raising_index(exc))
    assert info.value is exc
    assert str(info.value) == str(exc)


def test_first_failing_parameter_is_reported():
    # conversions run in parameter order and stop at the first failure
    with pytest.raises(TypeError, match=r"^argument 'name': "):
        n.DeviceInfo(1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError, match=r"^argument 'serial_number': "):
        n.DeviceInfo(model="m", commit_hash=1, serial_number=2, name="n", firmware_version="f", build_time="b")
