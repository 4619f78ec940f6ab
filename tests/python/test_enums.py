"""The eighteen setting enums and get_eeg_sample_rate_value."""

import operator

import pytest

from corvane_sdk import _native as n
from model_helpers import raises_exact

# class -> members in declaration order (code = position unless given)
MEMBERS = {
    "EegSampleRate": ["Hz250", "Hz500", "Hz1000", "Hz2000", "Hz4000", "Hz8000", "Hz16000"],
    "EegSignalType": ["Normal", "TestSignal", "InternalShort"],
    "EegGain": ["Gain1", "Gain2", "Gain4", "Gain6", "Gain8", "Gain12", "Gain24"],
    "LeadoffType": ["Dc", "Hz7_8", "Hz31_2"],
    "LeadoffCurrent": ["Na6", "Na24"],
    "LeadoffStatus": [("Dc", 0), ("Ac7p8Hz", 1), ("Ac31p2Hz", 2), ("Off", 255)],
    "ImuSampleRate": ["Hz50", "Hz100", "Hz200"],
    "ImuFullscale": ["Accel2G", "Accel4G", "Accel8G", "Accel16G"],
    "MagSampleRate": ["Hz10", "Hz20", "Hz50", "Hz100"],
    "MagFullscale": ["Range0", "Range1", "Range2", "Range3"],
    "AdcReportMode": ["Off", "Normal", "StimHigh", "Auto"],
    "NoiseType": ["Hz50", "Hz60", "Both"],
    "StimMode": ["TDCS", "TACS", "TIS", "Blank"],
    "StimPolarity": ["Anode", "Cathode"],
    "OtaStatus": ["Idle", "Downloading", "Verifying", "Success", "Failed", "DfuRebooting"],
    "ResponseResult": ["Success", "Fail", "Unsupported"],
    "PyDfuState": [
        "Idle", "LoadingFile", "CalculatingChecksums", "Starting", "Uploading", "Processing", "Rebooting",
        "Completed", "Failed",
    ],
    "LogLevel": ["Error", "Warn", "Info", "Debug", "Trace"],
}


def members_of(cls_name):
    out = []
    for i, m in enumerate(MEMBERS[cls_name]):
        out.append(m if isinstance(m, tuple) else (m, i))
    return out


ALL_MEMBERS = [(c, name, code) for c in MEMBERS for name, code in members_of(c)]
CONSTRUCTIBLE = [c for c in MEMBERS if c != "LogLevel"]
CONSTRUCTIBLE_MEMBERS = [x for x in ALL_MEMBERS if x[0] != "LogLevel"]


def member(cls_name, name):
    return getattr(getattr(n, cls_name), name)


def test_table_covers_all_eighteen_classes():
    assert len(MEMBERS) == 18
    for c in MEMBERS:
        assert c in n.__all__


@pytest.mark.parametrize("cls_name", list(MEMBERS))
def test_class_attributes_in_declaration_order(cls_name):
    cls = getattr(n, cls_name)
    names = [k for k, v in vars(cls).items() if type(v) is cls]
    assert names == [name for name, _ in members_of(cls_name)]


# ---- construction --------------------------------------------------------------

def first_gap(cls_name):
    codes = {code for _, code in members_of(cls_name)}
    return next(c for c in range(256) if c not in codes)


@pytest.mark.parametrize("cls_name,name,code", CONSTRUCTIBLE_MEMBERS)
def test_construct_by_code_and_low_byte(cls_name, name, code):
    cls = getattr(n, cls_name)
    cached = member(cls_name, name)
    for value in (code, code + 256, code - 256, code + 256 * 1000, code + 2**40, code - 2**40):
        made = cls(value)
        assert type(made) is cls
        assert made == cached
        assert made is not cached
        assert repr(made) == f"{cls_name}.{name}"
        assert int(made) == code


@pytest.mark.parametrize("cls_name", CONSTRUCTIBLE)
def test_code_naming_no_member_gives_first_member(cls_name):
    cls = getattr(n, cls_name)
    first_name, first_code = members_of(cls_name)[0]
    assert first_code == 0
    codes = {code for _, code in members_of(cls_name)}
    for value in [c for c in range(256) if c not in codes] + [first_gap(cls_name) + 512]:
        made = cls(value)
        assert repr(made) == f"{cls_name}.{first_name}", value
        assert int(made) == 0


CONSTRUCTION_CASES = [
    ("EegGain", 6, "Gain24"),
    ("EegGain", 7, "Gain1"),
    ("EegGain", -1, "Gain1"),
    ("EegGain", 262, "Gain24"),
    ("EegGain", True, "Gain2"),
    ("EegGain", False, "Gain1"),
    ("LeadoffStatus", 255, "Off"),
    ("LeadoffStatus", -1, "Off"),
    ("LeadoffStatus", 511, "Off"),
    ("LeadoffStatus", 3, "Dc"),
    ("LeadoffStatus", 254, "Dc"),
    ("PyDfuState", 8, "Failed"),
    ("PyDfuState", 9, "Idle"),
    ("StimPolarity", 2, "Anode"),
    ("OtaStatus", 6, "Idle"),
    ("EegSampleRate", 2**63 - 1, "Hz250"),  # low byte 0xFF
    ("EegSampleRate", -(2**63), "Hz250"),
    ("EegSampleRate", -(2**63) + 4, "Hz4000"),
]


@pytest.mark.parametrize("cls_name,value,expected", CONSTRUCTION_CASES)
def test_construction_cases(cls_name, value, expected):
    assert repr(getattr(n, cls_name)(value)) == f"{cls_name}.{expected}"


def test_keyword_and_index_objects():
    class Six:
        def __index__(self):
            return 6

    assert n.EegGain(value=3) == n.EegGain.Gain6
    assert n.EegGain(Six()) == n.EegGain.Gain24


@pytest.mark.parametrize(
    "value,type_name",
    [("6", "str"), (6.0, "float"), (None, "NoneType"), ([], "list"), (b"\x06", "bytes")],
)
def test_constructor_type_error_names_value(value, type_name):
    with pytest.raises(TypeError) as info:
        n.EegGain(value)
    # prefix is ours, the rest is the interpreter's own conversion text
    assert str(info.value).startswith("argument 'value': ")
    assert f"'{type_name}' object cannot be interpreted as an integer" in str(info.value)
    assert type(info.value) is TypeError


@pytest.mark.parametrize("cls_name,other", [("EegGain", n.EegGain.Gain2), ("EegGain", n.LeadoffType.Hz7_8),
                                           ("LeadoffStatus", n.LeadoffStatus.Off)])
def test_constructor_refuses_enum_members(cls_name, other):
    # the interpreter names heap types by their full name
    text = r"^argument 'value': '(builtins\.)?\w+' object cannot be interpreted as an integer$"
    with pytest.raises(TypeError, match=text):
        getattr(n, cls_name)(other)


@pytest.mark.parametrize("value", [2**64, -(2**64), 2**63, -(2**63) - 1, 10**30])
def test_constructor_overflow_has_no_argument_prefix(value):
    with pytest.raises(OverflowError) as info:
        n.EegGain(value)
    assert type(info.value) is OverflowError
    assert "argument" not in str(info.value)
    assert "value" not in str(info.value)


@pytest.mark.parametrize("cls_name", CONSTRUCTIBLE)
def test_constructor_argument_list_errors(cls_name):
    cls = getattr(n, cls_name)
    fname = rf"{cls_name}(\.__new__)?\(\)"
    with pytest.raises(TypeError, match=rf"^{fname} missing 1 required positional argument: 'value'$"):
        cls()
    with pytest.raises(TypeError, match=rf"^{fname} takes 1 positional argument but 2 were given$"):
        cls(1, 2)
    with pytest.raises(TypeError, match=rf"^{fname} got an unexpected keyword argument 'code'$"):
        cls(code=1)
    with pytest.raises(TypeError, match=rf"^{fname} got multiple values for argument 'value'$"):
        cls(1, value=1)


@pytest.mark.parametrize("args,kwargs", [((), {}), ((0,), {}), ((), {"value": 0})])
def test_loglevel_cannot_be_instantiated(args, kwargs):
    with pytest.raises(TypeError):
        n.LogLevel(*args, **kwargs)


def test_loglevel_members():
    assert [int(member("LogLevel", m)) for m in MEMBERS["LogLevel"]] == [0, 1, 2, 3, 4]
    assert int(n.LogLevel.Trace) == 4
    assert not hasattr(n.LogLevel.Trace, "int_value")
    assert "int_value" not in vars(n.LogLevel)
    assert repr(n.LogLevel.Warn) == "LogLevel.Warn"
    assert n.LogLevel.Trace == 4 and 4 == n.LogLevel.Trace
    assert n.LogLevel.Trace != n.LogLevel.Debug


# ---- members: identity, text, integer value --------------------------------------

@pytest.mark.parametrize("cls_name,name,code", ALL_MEMBERS)
def test_member_behaviour(cls_name, name, code):
    cls = getattr(n, cls_name)
    m = member(cls_name, name)
    assert type(m) is cls
    assert member(cls_name, name) is m
    text = f"{cls_name}.{name}"
    assert repr(m) == text
    assert str(m) == text
    assert format(m, "") == text
    assert f"{m}" == text
    assert int(m) == code and type(int(m)) is int
    if cls_name != "LogLevel":
        assert m.int_value == code and type(m.int_value) is int
        # a member read through an instance is the cached object
        assert getattr(cls(code), name) is m
        assert getattr(cls(code + 1), name) is m
    assert bool(m) is True
    assert m == code and code == m
    assert not (m != code) and not (code != m)
    assert m == m and not (m != m)


def test_int_value_property():
    assert n.EegGain.int_value.__doc__ == ""
    assert int(n.LeadoffStatus.Off) == 255
    assert n.LeadoffStatus.Off.int_value == 255
    with pytest.raises(AttributeError):
        n.EegGain.Gain24.int_value = 1
    assert n.EegGain.Gain24.int_value == 6


def test_members_are_immutable_and_have_no_dict():
    m = n.EegGain(6)
    with pytest.raises(AttributeError):
        m.code = 1
    with pytest.raises(AttributeError):
        n.EegGain.Gain1.extra = 1
    assert not hasattr(m, "__dict__")


@pytest.mark.parametrize("cls_name", sorted(MEMBERS))
def test_classes_cannot_be_rebound(cls_name):
    cls = getattr(n, cls_name)
    first, code = members_of(cls_name)[0]
    member = getattr(cls, first)
    for change in (lambda: setattr(cls, first, 5), lambda: delattr(cls, first), lambda: setattr(cls, "extra", 1)):
        with pytest.raises(TypeError, match="immutable type"):
            change()
    assert getattr(cls, first) is member and int(member) == code
    assert not hasattr(cls, "extra")


def test_distinct_members_of_one_class():
    assert n.EegGain.Gain1 != n.EegGain.Gain2
    assert not (n.EegGain.Gain1 == n.EegGain.Gain2)
    assert n.EegGain(2) == n.EegGain(258)


NOT_EQUAL = [
    (n.EegGain.Gain1, 256),
    (n.EegGain.Gain1, 0.0),
    (n.EegGain.Gain24, 6.0),
    (n.EegGain.Gain1, n.LeadoffType.Dc),
    (n.EegGain.Gain1, n.EegSampleRate.Hz250),
    (n.LeadoffStatus.Off, -1),
    (n.LeadoffStatus.Off, 255 + 256),
    (n.EegGain.Gain1, "0"),
    (n.EegGain.Gain1, None),
    (n.EegGain.Gain1, 2**64),
    (n.EegGain.Gain1, -(2**70)),
    (n.EegGain.Gain1, n.LogLevel.Error),
]


@pytest.mark.parametrize("a,b", NOT_EQUAL)
def test_not_equal_both_ways(a, b):
    assert (a == b) is False
    assert (b == a) is False
    assert (a != b) is True
    assert (b != a) is True


def test_equality_with_index_objects():
    class Idx:
        def __index__(self):
            return 6

    class BadIdx:
        def __index__(self):
            raise ValueError("no")

    assert n.EegGain.Gain24 == Idx()
    assert Idx() == n.EegGain.Gain24
    # a failing conversion is swallowed: plain identity fallback
    assert (n.EegGain.Gain24 == BadIdx()) is False
    assert (n.EegGain.Gain24 != BadIdx()) is True


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("other", [n.EegGain.Gain2, 1, 1.0])
def test_no_ordering(op, other):
    with pytest.raises(TypeError):
        op(n.EegGain.Gain1, other)
    with pytest.raises(TypeError):
        op(other, n.EegGain.Gain1)


@pytest.mark.parametrize("cls_name", list(MEMBERS))
def test_unhashable(cls_name):
    m = getattr(getattr(n, cls_name), members_of(cls_name)[0][0])
    with pytest.raises(TypeError):
        hash(m)
    with pytest.raises(TypeError):
        {m}
    with pytest.raises(TypeError):
        {m: 1}
    assert getattr(n, cls_name).__hash__ is None


def test_no_index_conversion_iteration_or_lookup():
    m = n.EegGain.Gain2
    for use in (lambda: [0, 1, 2][m], lambda: range(m), lambda: hex(m), lambda: operator.index(m)):
        with pytest.raises(TypeError):
            use()
    with pytest.raises(TypeError):
        iter(n.EegGain)
    with pytest.raises(TypeError):
        n.EegGain["Gain1"]
    with pytest.raises(TypeError):
        len(n.EegGain)


def test_documented_strings():
    assert str(n.NoiseType.Both) == "NoiseType.Both"
    assert repr(n.LeadoffStatus.Off) == "LeadoffStatus.Off"
    assert repr(n.LeadoffStatus(255)) == "LeadoffStatus.Off"


# ---- get_eeg_sample_rate_value --------------------------------------------------

RATES = [("Hz250", 250), ("Hz500", 500), ("Hz1000", 1000), ("Hz2000", 2000), ("Hz4000", 4000),
         ("Hz8000", 8000), ("Hz16000", 16000)]


@pytest.mark.parametrize("name,hz", RATES)
def test_sample_rate_value(name, hz):
    rate = getattr(n.EegSampleRate, name)
    out = n.get_eeg_sample_rate_value(rate)
    assert out == hz and type(out) is int
    assert n.get_eeg_sample_rate_value(sample_rate=rate) == hz
    assert n.get_eeg_sample_rate_value(n.EegSampleRate(int(rate))) == hz


def test_sample_rate_value_of_fallback_member():
    assert n.get_eeg_sample_rate_value(n.EegSampleRate(9)) == 250


@pytest.mark.parametrize(
    "arg,text",
    [
        (4, "argument 'sample_rate': 'int' object is not an instance of 'EegSampleRate'"),
        (True, "argument 'sample_rate': 'bool' object is not an instance of 'EegSampleRate'"),
        (4.0, "argument 'sample_rate': 'float' object is not an instance of 'EegSampleRate'"),
        ("Hz4000", "argument 'sample_rate': 'str' object is not an instance of 'EegSampleRate'"),
        (n.EegGain.Gain1, "argument 'sample_rate': 'EegGain' object is not an instance of 'EegSampleRate'"),
        (None, "argument 'sample_rate': 'None' is not an instance of 'EegSampleRate'"),
    ],
)
def test_sample_rate_value_type_errors(arg, text):
    with raises_exact(TypeError, text):
        n.get_eeg_sample_rate_value(arg)


def test_sample_rate_value_argument_list_errors():
    f = n.get_eeg_sample_rate_value
    with raises_exact(TypeError, "get_eeg_sample_rate_value() missing 1 required positional argument: 'sample_rate'"):
        f()
    with raises_exact(TypeError, "get_eeg_sample_rate_value() takes 1 positional argument but 2 were given"):
        f(n.EegSampleRate.Hz250, n.EegSampleRate.Hz250)
    with raises_exact(TypeError, "get_eeg_sample_rate_value() got an unexpected keyword argument 'rate'"):
        f(rate=n.EegSampleRate.Hz250)
    with raises_exact(TypeError, "get_eeg_sample_rate_value() got multiple values for argument 'sample_rate'"):
        f(n.EegSampleRate.Hz250, sample_rate=n.EegSampleRate.Hz250)
