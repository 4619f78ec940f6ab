"""The whole Python interface of `_native` against its reference file: every
name, text signature and docstring, each class's members, which attributes
can be written, the repr of a sample of each class, the enum members, and
the argument-error texts of every function, constructor and method. Any
drift of the interface shows here, in one place, as a diff.

It runs on every CPython the wheel is tested on. The texts that differ
between those versions are brought to one form before the comparison (see
VERSION_TEXTS); the reference's first line names the version that wrote it.

After an intended change, rewrite the reference and review its diff:
    CORVANE_WRITE_INTERFACE=1 python -m pytest tests/python/test_interface.py
"""

from __future__ import annotations

import asyncio
import contextlib
import copy
import difflib
import inspect
import os
import pathlib
import re
import sys
import weakref

import pytest

from corvane_sdk import _native as n
from stream_helpers import BY_NAME, Recorder, opened, wait_until

pytestmark = pytest.mark.timeout(60)

REFERENCE = pathlib.Path(__file__).with_name("interface_reference.txt")
WRITE_ENV = "CORVANE_WRITE_INTERFACE"
HEADER = f"CPython {sys.version_info.major}.{sys.version_info.minor}"
# Object addresses differ from run to run.
ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")
# Texts that differ between CPython versions, each brought to the form of
# the other versions, so one reference serves them all.
VERSION_TEXTS = [
    # 3.13 says why an object without a __dict__ refuses an unknown attribute.
    (re.compile(r"(object has no attribute '[^']*') and no __dict__ for setting new attributes"), r"\1"),
]

# Classes built here from fixed arguments (the enums take their lowest member).
CONSTRUCTED = {
    "DeviceInfo": ("CorVane-1", "CV1", "SN0001", "v1.2.1.0", "2024-05-01 12:00:00", "0123abc"),
    "LslConfig": (),
    "LslInletConfig": (),
    "CesStreamPacket": (7, 2, [1, 2, 65535, 0]),
    "AdcElectrodeStatusPacket": tuple(range(1, 7)),
    "AdcContactTestStatusPacket": tuple(range(1, 9)),
    "AdcContactTestProgressPacket": tuple(range(1, 5)),
    "AdcContactTestMeasurementPacket": tuple(range(1, 11)),
    "AdcBatteryStatusPacket": (80, 3900, -5, 1200, 1),
}
# Samples whose attribute values depend on the moment: only their types are kept.
VOLATILE_VALUES = {"ImpedanceData"}
MISSING_IMAGE = "/nonexistent/corvane-interface-test.bin"
# The test hooks exist only under CORVANE_TEST_HOOKS (tests/conftest.py sets it).
TEST_HOOK_PREFIX = "_test_"


def clean(s: str) -> str:
    s = ADDRESS.sub(" at 0x...", s)
    for pattern, common in VERSION_TEXTS:
        s = pattern.sub(common, s)
    return s


def block(label: str, s) -> list[str]:
    if not isinstance(s, str):
        return [f"{label}: {s!r}"]
    return [f"{label}:"] + [f"{label[:len(label) - len(label.lstrip())]}  |{' ' + line if line else ''}" for line in s.split("\n")]


def outcome(fn, *args, show: bool = False, **kwargs) -> str:
    """'ok: <type>' ('ok: <repr>' when shown) or 'Exception: text' of one
    call. An awaitable the call returns is cancelled before it runs."""
    try:
        r = fn(*args, **kwargs)
    except BaseException as e:  # the native panic derives from BaseException
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        return f"{type(e).__name__}: {clean(str(e))}"
    if isinstance(r, asyncio.Future):
        r.cancel()
    elif inspect.iscoroutine(r):
        r.close()
    return f"ok: {clean(repr(r))}" if show else f"ok: {type(r).__name__}"


def params(obj) -> list[tuple[str, bool]] | None:
    """(name, required) per parameter from the text signature; None without one."""
    sig = getattr(obj, "__text_signature__", None)
    if sig is None:
        return None
    out = []
    for part in sig.strip("()").split(","):
        part = part.strip()
        if not part or part in ("/", "*") or part.startswith("$"):
            continue
        out.append((part.split("=")[0].strip().lstrip("*"), "=" not in part))
    return out


def call_lines(fn, indent: str, is_class: bool = False) -> list[str]:
    """The argument-error texts: no arguments (when one is required), one too
    many, a wrong-typed first argument, an unknown keyword."""
    ps = params(fn)
    lines = []
    if ps is None:
        if is_class:
            lines.append(f"{indent}call no arguments: {outcome(fn)}")
        lines.append(f"{indent}call one argument: {outcome(fn, object())}")
    else:
        if any(required for _, required in ps):
            lines.append(f"{indent}call no arguments: {outcome(fn)}")
        lines.append(f"{indent}call too many: {outcome(fn, *[object()] * (len(ps) + 1))}")
        if ps:
            wrong = outcome(fn, *[object()] * len(ps))
            lines.append(f"{indent}call wrong-typed first: {wrong}")
            name = getattr(fn, "__name__", "")
            if wrong.startswith("ok") and name.startswith("set_") and name.endswith("_callback"):
                fn(None)  # back to no callback
    lines.append(f"{indent}call unknown keyword: {outcome(fn, bogus_keyword=1)}")
    return lines


def describe_module() -> list[str]:
    lines = ["module", "  __all__:"] + [f"    {name}" for name in n.__all__]
    for name in sorted(dir(n)):
        if name.startswith(TEST_HOOK_PREFIX):
            continue
        value = getattr(n, name)
        lines.append(f"  attribute {name}: {type(value).__name__}")
        if name in ("__name__", "__doc__", "__package__"):
            lines += block("    value", value)
    return lines


def describe_function(name: str, fn) -> list[str]:
    lines = [f"function {name}", f"  repr: {clean(repr(fn))}", f"  module: {fn.__module__!r}",
             f"  self: {type(fn.__self__).__name__}", f"  signature: {fn.__text_signature__}"]
    lines += block("  doc", fn.__doc__)
    return lines + call_lines(fn, "  ")


def describe_member(cls, name: str, value) -> list[str]:
    if isinstance(value, cls):
        return [f"  member {name} = {int(value)}: {value!r}"]
    lines = [f"  member {name}: {type(value).__name__}"]
    if isinstance(value, str):
        lines += block("    value", value)
    elif value is not None:
        sig = getattr(value, "__text_signature__", None)
        if sig is not None:
            lines.append(f"    signature: {sig}")
        lines += block("    doc", getattr(value, "__doc__", None))
    return lines


def sample_of(cls, given: dict):
    name = cls.__name__
    if name in CONSTRUCTED:
        return cls(*CONSTRUCTED[name]), f"{name}{CONSTRUCTED[name]!r}"
    members = sorted((v for v in vars(cls).values() if isinstance(v, cls)), key=int)
    if members:
        return members[0], "lowest member"
    if name in given:
        return given[name], "from the simulated device"
    return None, None


def describe_sample(cls, sample) -> list[str]:
    lines = [f"    repr: {clean(repr(sample))}", f"    str: {clean(str(sample))}"]
    for name, value in sorted(vars(cls).items()):
        if type(value).__name__ != "getset_descriptor":
            continue
        current = getattr(sample, name)
        shown = type(current).__name__
        if cls.__name__ not in VOLATILE_VALUES:
            shown = f"{clean(repr(current))} ({shown})"
        lines.append(f"    attribute {name} = {shown}")
        lines.append(f"      set same value: {outcome(setattr, sample, name, current)}")
        lines.append(f"      set object(): {outcome(setattr, sample, name, object())}")
        lines.append(f"      delete: {outcome(delattr, sample, name)}")
    lines.append(f"    set unknown attribute: {outcome(setattr, sample, 'bogus_attribute', 1)}")
    lines.append(f"    int: {outcome(int, sample, show=True)}")
    lines.append(f"    hash: {outcome(hash, sample)}")
    lines.append(f"    equal to itself: {outcome(lambda: sample == sample, show=True)}")
    lines.append(f"    unequal to itself: {outcome(lambda: sample != sample, show=True)}")
    lines.append(f"    less than itself: {outcome(lambda: sample < sample, show=True)}")
    lines.append(f"    weak reference: {outcome(weakref.ref, sample)}")
    lines.append(f"    copy: {outcome(copy.copy, sample)}")
    for name, value in sorted(vars(cls).items()):
        if type(value).__name__ == "method_descriptor":
            lines.append(f"    method {name}")
            lines += call_lines(getattr(sample, name), "      ")
    return lines


def describe_class(cls, given: dict) -> list[str]:
    lines = [f"class {cls.__name__}", f"  module: {cls.__module__}", f"  qualname: {cls.__qualname__}",
             f"  bases: {', '.join(b.__name__ for b in cls.__bases__)}",
             f"  signature: {cls.__text_signature__}",
             f"  subclass: {outcome(type, 'Sub', (cls,), {})}"]
    set_attr = outcome(setattr, cls, "bogus_attribute", 1)
    if set_attr.startswith("ok"):
        delattr(cls, "bogus_attribute")
    lines.append(f"  set class attribute: {set_attr}")
    for name, value in sorted(vars(cls).items()):
        lines += describe_member(cls, name, value)
    lines += call_lines(cls, "  ", is_class=True)
    sample, how = sample_of(cls, given)
    if sample is None:
        return lines + ["  sample: none"]
    assert type(sample) is cls, (cls, sample)
    return lines + [f"  sample: {how}"] + describe_sample(cls, sample)


def describe(given: dict) -> list[str]:
    lines = [HEADER] + describe_module()
    for name in sorted(n.__all__):
        obj = getattr(n, name)
        lines += describe_class(obj, given) if isinstance(obj, type) else describe_function(name, obj)
    return lines


async def system_built_samples(sim_device) -> dict:
    """Instances of classes only the system builds, as a program gets them."""
    samples = {}
    async with opened() as h:
        for stream in (BY_NAME[s] for s in ("eeg_data", "imu_data", "mag_data", "adc_data")):
            rec = Recorder()
            size = stream.batch_sizes[0]
            per_frame = 10 if stream.is_eeg else 1
            await stream.subscribe(h, size, rec)
            sim_device.stream(stream.frame_type, stream.record, rate=200, records_per_frame=per_frame,
                              frames=-(-size // per_frame))
            await wait_until(lambda: rec.calls >= 1, timeout=10, what=f"a {stream.name} batch")
            await stream.unsubscribe(h)
            samples[stream.cls_name] = rec.batches[0][0]
        samples["EegStatus"] = samples["EegDataPacket"].status

        measured = []
        await n.set_impedance_callback(h, measured.append)
        sine = sim_device.stream_sine_eeg([0.0] * 8)
        await wait_until(lambda: measured, timeout=10, what="an impedance result")
        sine.stop()
        await n.clear_impedance_callback(h)
        samples["ImpedanceData"] = measured[0]

        reports = []
        with contextlib.suppress(Exception):  # the image is missing: the first report comes before the read
            await n.start_dfu(h, MISSING_IMAGE, None, reports.append)
        assert reports, "no progress report"
        samples["PyDfuProgress"] = reports[0]
    return samples


async def test_interface_matches_the_reference(sim_device):
    got = describe(await system_built_samples(sim_device))
    if os.environ.get(WRITE_ENV) == "1":
        REFERENCE.write_text("\n".join(got) + "\n", encoding="utf-8")
        return
    want = REFERENCE.read_text(encoding="utf-8").split("\n")[:-1]
    # The first line only says which version wrote the file.
    if got[1:] != want[1:]:
        diff = difflib.unified_diff(want, want[:1] + got[1:], REFERENCE.name, f"running module ({HEADER})",
                                    n=2, lineterm="")
        pytest.fail(f"the interface drifted from {REFERENCE.name} (set {WRITE_ENV}=1 to rewrite it "
                    "after an intended change):\n" + "\n".join(diff), pytrace=False)
