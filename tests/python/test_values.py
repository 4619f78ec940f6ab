"""DeviceInfo and the LSL configuration records."""

import re

import pytest

from corvane_sdk import _native as n
from model_helpers import raises_exact

INFO_FIELDS = ["name", "model", "serial_number", "firmware_version", "build_time", "commit_hash"]
EXAMPLE = ["EEG-1", "M2", "SN42", "1.0.3", "2025-01-01", "abc123"]


def info(**over):
    values = dict(zip(INFO_FIELDS, EXAMPLE))
    values.update(over)
    return n.DeviceInfo(**values)


class TestDeviceInfo:
    def test_fields(self):
        d = n.DeviceInfo(*EXAMPLE)
        for name, value in zip(INFO_FIELDS, EXAMPLE):
            got = getattr(d, name)
            assert got == value and type(got) is str

    def test_repr_and_str(self):
        d = n.DeviceInfo(*EXAMPLE)
        assert repr(d) == 'DeviceInfo(name="EEG-1", model="M2", sn="SN42", firmware="1.0.3")'
        assert str(d) == "设备信息: EEG-1 M2 (SN: SN42, FW: 1.0.3)"
        assert str(d).endswith("EEG-1 M2 (SN: SN42, FW: 1.0.3)")
        for hidden in ("2025-01-01", "abc123"):
            assert hidden not in repr(d) and hidden not in str(d)

    @pytest.mark.parametrize(
        "raw,quoted",
        [
            ('a"b', r'"a\"b"'),
            ("a\\b", r'"a\\b"'),
            ("\t\r\n", r'"\t\r\n"'),
            ("x\0y", r'"x\0y"'),
            ("\x01", r'"\u{1}"'),
            ("\x1b[0m", r'"\u{1b}[0m"'),
            ("\x1f", r'"\u{1f}"'),
            ("\x7f", r'"\u{7f}"'),
            ("\x85\x9f", r'"\u{85}\u{9f}"'),
            ("it's", '"it\'s"'),
            ("设备-é", '"设备-é"'),
            ("🧠", '"🧠"'),
            ("", '""'),
            (" ~", '" ~"'),
        ],
    )
    def test_repr_escaping(self, raw, quoted):
        for field, label in (("name", "name"), ("model", "model"), ("serial_number", "sn"),
                             ("firmware_version", "firmware")):
            d = info(**{field: raw})
            assert f"{label}={quoted}" in repr(d), (field, repr(d))
            assert raw in str(d)

    def test_quote_example(self):
        d = info(name='My "EEG"')
        assert repr(d).startswith(r'DeviceInfo(name="My \"EEG\"", ')
        assert str(d).startswith('设备信息: My "EEG" M2')

    def test_keywords_in_any_order(self):
        kwargs = dict(zip(INFO_FIELDS, EXAMPLE))
        d = n.DeviceInfo(**dict(reversed(list(kwargs.items()))))
        assert [getattr(d, f) for f in INFO_FIELDS] == EXAMPLE

    @pytest.mark.parametrize("index", range(6))
    @pytest.mark.parametrize("bad", [1, None, b"abc", ["x"]])
    def test_non_str_argument_names_it(self, index, bad):
        args = list(EXAMPLE)
        args[index] = bad
        with pytest.raises(TypeError, match=rf"^argument '{INFO_FIELDS[index]}': ") as err:
            n.DeviceInfo(*args)
        assert type(err.value) is TypeError

    def test_str_subclass_is_accepted(self):
        class S(str):
            pass

        assert info(name=S("sub")).name == "sub"

    def test_argument_list_errors(self):
        fname = r"DeviceInfo(\.__new__)?\(\)"
        with pytest.raises(TypeError, match=rf"^{fname} missing 1 required positional argument: 'commit_hash'$"):
            n.DeviceInfo(*EXAMPLE[:5])
        with pytest.raises(TypeError, match=rf"^{fname} takes 6 positional arguments but 7 were given$"):
            n.DeviceInfo(*EXAMPLE, "x")
        with pytest.raises(TypeError, match=rf"^{fname} got an unexpected keyword argument 'sn'$"):
            n.DeviceInfo(*EXAMPLE, sn="x")
        with pytest.raises(TypeError, match=rf"^{fname} got multiple values for argument 'name'$"):
            n.DeviceInfo(*EXAMPLE, name="x")

    def test_attributes_are_read_only(self):
        d = n.DeviceInfo(*EXAMPLE)
        for f in INFO_FIELDS:
            with pytest.raises(AttributeError):
                setattr(d, f, "x")
        assert [getattr(d, f) for f in INFO_FIELDS] == EXAMPLE

    def test_default_equality_and_hash(self):
        a, b = n.DeviceInfo(*EXAMPLE), n.DeviceInfo(*EXAMPLE)
        assert a != b and a == a
        assert isinstance(hash(a), int)


# ---- LslConfig / LslInletConfig ---------------------------------------------------

LSL_DEFAULTS = {
    "stream_name": "Melvork-EEG-32Ch",
    "stream_type": "EEG",
    "channel_count": 32,
    "sample_rate": 250.0,
    "source_id": "melvork-eeg-32ch-001",
}
INLET_DEFAULTS = {"stream_name": None, "stream_type": "Markers", "resolve_timeout": 5.0}


def values_of(obj, names):
    return {k: getattr(obj, k) for k in names}


class TestLslConfigConstructor:
    def test_defaults(self):
        c = n.LslConfig()
        assert values_of(c, LSL_DEFAULTS) == LSL_DEFAULTS
        assert type(c.channel_count) is int and type(c.sample_rate) is float

    def test_keywords_keep_other_defaults(self):
        c = n.LslConfig(channel_count=8, sample_rate=500)
        assert values_of(c, LSL_DEFAULTS) == {**LSL_DEFAULTS, "channel_count": 8, "sample_rate": 500.0}
        assert type(c.sample_rate) is float

    def test_positional(self):
        c = n.LslConfig("s", "t", 4, 1.5, "id")
        assert values_of(c, LSL_DEFAULTS) == dict(zip(LSL_DEFAULTS, ["s", "t", 4, 1.5, "id"]))

    @pytest.mark.parametrize("value", [0, 4294967295])
    def test_channel_count_limits(self, value):
        assert n.LslConfig(channel_count=value).channel_count == value

    @pytest.mark.parametrize("value", [-1, 4294967296, 2**64])
    def test_channel_count_overflow(self, value):
        with pytest.raises(OverflowError) as err:
            n.LslConfig(channel_count=value)
        assert "channel_count" not in str(err.value)

    @pytest.mark.parametrize(
        "name,bad",
        [
            ("stream_name", None), ("stream_name", 1), ("stream_type", None), ("stream_type", b"EEG"),
            ("source_id", None), ("source_id", 3.0), ("channel_count", "8"), ("channel_count", 8.0),
            ("channel_count", None), ("sample_rate", "250"), ("sample_rate", None), ("sample_rate", [1.0]),
        ],
    )
    def test_type_error_names_argument(self, name, bad):
        with pytest.raises(TypeError, match=rf"^argument '{name}': ") as err:
            n.LslConfig(**{name: bad})
        assert type(err.value) is TypeError

    def test_sample_rate_takes_float_convertibles(self):
        class F:
            def __float__(self):
                return 12.5

        assert n.LslConfig(sample_rate=F()).sample_rate == 12.5
        assert n.LslConfig(sample_rate=True).sample_rate == 1.0

    def test_argument_list_errors(self):
        fname = r"LslConfig(\.__new__)?\(\)"
        with pytest.raises(TypeError, match=rf"^{fname} takes from 0 to 5 positional arguments but 6 were given$"):
            n.LslConfig("a", "b", 1, 1.0, "c", "d")
        with pytest.raises(TypeError, match=rf"^{fname} got an unexpected keyword argument 'rate'$"):
            n.LslConfig(rate=1.0)
        with pytest.raises(TypeError, match=rf"^{fname} got multiple values for argument 'stream_name'$"):
            n.LslConfig("a", stream_name="b")


class TestLslConfigAttributes:
    @pytest.mark.parametrize(
        "name,value,expected",
        [
            ("stream_name", "X", "X"),
            ("stream_type", "", ""),
            ("source_id", "id-2", "id-2"),
            ("channel_count", 4294967296, 4294967296),
            ("channel_count", 2**64 - 1, 2**64 - 1),
            ("channel_count", 0, 0),
            ("sample_rate", 1, 1.0),
            ("sample_rate", 0.5, 0.5),
        ],
    )
    def test_write_then_read(self, name, value, expected):
        c = n.LslConfig()
        setattr(c, name, value)
        got = getattr(c, name)
        assert got == expected and type(got) is type(expected)
        others = {k: v for k, v in LSL_DEFAULTS.items() if k != name}
        assert values_of(c, others) == others

    @pytest.mark.parametrize(
        "name,bad,exc",
        [
            ("stream_name", None, TypeError),
            ("stream_name", 1, TypeError),
            ("stream_type", None, TypeError),
            ("source_id", b"x", TypeError),
            ("channel_count", "8", TypeError),
            ("channel_count", 8.0, TypeError),
            ("channel_count", None, TypeError),
            ("channel_count", -1, OverflowError),
            ("channel_count", 2**64, OverflowError),
            ("sample_rate", "1", TypeError),
            ("sample_rate", None, TypeError),
        ],
    )
    def test_failed_write_keeps_old_value(self, name, bad, exc):
        c = n.LslConfig()
        with pytest.raises(exc) as err:
            setattr(c, name, bad)
        assert type(err.value) is exc
        if exc is TypeError:
            assert re.search(rf"\b{name}\b", str(err.value)), str(err.value)
        assert values_of(c, LSL_DEFAULTS) == LSL_DEFAULTS

    @pytest.mark.parametrize("name", list(LSL_DEFAULTS))
    def test_delete_refused(self, name):
        c = n.LslConfig()
        with raises_exact(AttributeError, "property has no deleter"):
            delattr(c, name)
        assert getattr(c, name) == LSL_DEFAULTS[name]

    def test_no_other_attributes(self):
        c = n.LslConfig()
        with pytest.raises(AttributeError):
            c.extra = 1

    def test_objects_are_independent(self):
        a, b = n.LslConfig(), n.LslConfig()
        a.stream_name = "A"
        assert b.stream_name == LSL_DEFAULTS["stream_name"]


class TestLslInletConfig:
    def test_defaults(self):
        c = n.LslInletConfig()
        assert values_of(c, INLET_DEFAULTS) == INLET_DEFAULTS

    @pytest.mark.parametrize(
        "args,kwargs,expected",
        [
            ((None,), {}, INLET_DEFAULTS),
            (("EEG-1", "EEG", 1), {}, {"stream_name": "EEG-1", "stream_type": "EEG", "resolve_timeout": 1.0}),
            ((), {"stream_name": "x"}, {**INLET_DEFAULTS, "stream_name": "x"}),
            ((), {"resolve_timeout": 0.25, "stream_type": "M"},
             {"stream_name": None, "stream_type": "M", "resolve_timeout": 0.25}),
        ],
    )
    def test_constructor(self, args, kwargs, expected):
        c = n.LslInletConfig(*args, **kwargs)
        assert values_of(c, INLET_DEFAULTS) == expected
        assert type(c.resolve_timeout) is float

    @pytest.mark.parametrize(
        "name,bad", [("stream_name", 1), ("stream_type", None), ("stream_type", 2), ("resolve_timeout", "5")]
    )
    def test_constructor_type_error_names_argument(self, name, bad):
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            n.LslInletConfig(**{name: bad})

    def test_constructor_argument_list_errors(self):
        fname = r"LslInletConfig(\.__new__)?\(\)"
        with pytest.raises(TypeError, match=rf"^{fname} takes from 0 to 3 positional arguments but 4 were given$"):
            n.LslInletConfig(None, "a", 1.0, 2)
        with pytest.raises(TypeError, match=rf"^{fname} got an unexpected keyword argument 'timeout'$"):
            n.LslInletConfig(timeout=1.0)

    def test_stream_name_write_accepts_str_and_none(self):
        c = n.LslInletConfig()
        c.stream_name = "s"
        assert c.stream_name == "s"
        c.stream_name = None
        assert c.stream_name is None

    @pytest.mark.parametrize("name,bad", [("stream_name", 5), ("stream_type", None), ("resolve_timeout", "x")])
    def test_failed_write_keeps_old_value(self, name, bad):
        c = n.LslInletConfig("keep", "T", 2.0)
        before = values_of(c, INLET_DEFAULTS)
        with pytest.raises(TypeError) as err:
            setattr(c, name, bad)
        assert re.search(rf"\b{name}\b", str(err.value)), str(err.value)
        assert values_of(c, INLET_DEFAULTS) == before

    def test_resolve_timeout_write(self):
        c = n.LslInletConfig()
        c.resolve_timeout = 3
        assert c.resolve_timeout == 3.0 and type(c.resolve_timeout) is float

    @pytest.mark.parametrize("name", list(INLET_DEFAULTS))
    def test_delete_refused(self, name):
        c = n.LslInletConfig()
        with raises_exact(AttributeError, "property has no deleter"):
            delattr(c, name)
