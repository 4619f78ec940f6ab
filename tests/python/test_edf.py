"""EDF+ recording end to end against the simulated device: files opened by
pyedflib (EDFlib's strict checks) and MNE, values, annotations, start time,
the recording state and its refusals, and the ways a recording ends by
itself (device closed, feed overflow, process killed)."""

import asyncio
import contextlib
import datetime as dt
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import corvane_sdk as cs
from model_helpers import raises_exact
from sim import namespace as ns
from sim import protocol as P
from stream_helpers import f32, finished, log_messages, microvolt_scale, opened, sync_with_device, wait_until

pyedflib = pytest.importorskip("pyedflib")
mne = pytest.importorskip("mne")

pytestmark = pytest.mark.timeout(90)

# The logging bridge learns each target's levels at its first record.
logging.getLogger("corvane_sdk").setLevel(logging.DEBUG)
mne.set_log_level("WARNING")

EDF = "corvane_sdk.edf"
DATA_STREAM = "corvane_sdk.api.data_stream"
LABELS = ["C6", "C4", "FC4", "FC6", "F2", "Fz", "Cz", "C2"]
GAINS = ["Gain1", "Gain2", "Gain4", "Gain6", "Gain8", "Gain12", "Gain24"]
UNKNOWN_HANDLE = 987654321
HEADER = 256 * 10


@pytest.fixture(autouse=True)
async def default_rate(sim_device):
    """The process-wide EEG rate at 250 Hz before and after (other tests
    change it): a device with no rate of its own records at that rate."""
    async with opened() as h:
        await cs.set_eeg_sample_rate(h, cs.EegSampleRate.Hz250)
    yield
    if not cs.is_edf_recording(0):
        async with opened() as h:
            await cs.set_eeg_sample_rate(h, cs.EegSampleRate.Hz250)


def adc_of(i: int) -> list[int]:
    """Counts of record i: extremes, zero, small EEG-like values and large swings."""
    base = [8388607, -8388608, 0, 1, -1]
    return [base[i % 5] if c == (i % 8) else ((i * 7919 + c * 104729) % 0x1000000) - 0x800000 if c % 2
            else (i * 31 + c * 17) % 2001 - 1000 for c in range(8)]


def records_of(n: int, first: int = 0) -> list[bytes]:
    return [P.eeg_record(seq=(first + i) & 0xFFFFFF, delta_time=25, adc_values=adc_of(first + i)) for i in range(n)]


def patient(**kw):
    fields = dict(code="P 01", sex="f", birthdate="01-jan-1990", name="Zoë Wang")
    fields.update(kw)
    return fields


async def start(h, out_dir, **kw):
    p = patient(**kw)
    return await cs.start_edf_recording(h, str(out_dir), p["code"], p["sex"], p["birthdate"], p["name"])


async def stream_seconds(dev, h, seconds: int, rate: int, extra: int = 130, realtime: bool = False, first: int = 0):
    """Streams `seconds` of EEG at `rate` plus `extra` records (less than a
    record's worth), from record `first` on, and waits until all of it is
    dispatched; faster than real time unless asked."""
    total = seconds * rate + extra
    per_frame = 10 if rate <= 1000 else 50
    s = dev.stream(P.EEG, records_of(total, first), rate=rate / per_frame if realtime else 200,
                   records_per_frame=per_frame, frames=-(-total // per_frame))
    assert finished(s, seconds + 60)
    await sync_with_device(h)
    return total


def read_pyedflib(path):
    f = pyedflib.EdfReader(path)
    try:
        return dict(
            labels=f.getSignalLabels(),
            rates=list(f.getSampleFrequencies()),
            records=f.datarecords_in_file,
            start=f.getStartdatetime(),
            annotations=list(zip(*[list(a) for a in f.readAnnotations()])),
            signals=[f.readSignal(c) for c in range(8)],
            phys_max=[f.getPhysicalMaximum(c) for c in range(8)],
            patient=(f.getPatientCode(), f.getSex(), f.getPatientName()),
        )
    finally:
        f.close()


def read_mne(path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return mne.io.read_raw_edf(path, preload=True, verbose="WARNING")


def check_values(signal_uv, gain: str, phys_max: float, n: int):
    k = microvolt_scale(gain)
    step = 2 * phys_max / 65535
    for i in range(n):
        want = f32(k * f32(adc_of(i)[signal_uv[0]]))
        got = signal_uv[1][i]
        assert abs(got - want) <= step, (i, got, want, step)


# ---- recordings read back -------------------------------------------------------------------

CASES = [
    pytest.param(250, None, id="250Hz"),
    pytest.param(1000, None, id="1000Hz"),
    pytest.param(250, ["Gain1", "Gain24", "Gain2", "Gain12", "Gain4", "Gain8", "Gain6", "Gain24"], id="mixed-gains"),
]


@pytest.mark.parametrize("rate,gains", CASES)
async def test_recording_reads_back_in_pyedflib_and_mne(sim_device, tmp_path, rate, gains, caplog):
    seconds = 3
    async with opened() as h:
        if rate != 250:
            await cs.set_eeg_sample_rate(h, getattr(cs.EegSampleRate, f"Hz{rate}"))
        if gains:
            await cs.set_eeg_gains(h, [getattr(cs.EegGain, g) for g in gains])
        before = dt.datetime.now().replace(microsecond=0)
        path = await start(h, tmp_path)
        after = dt.datetime.now()
        assert cs.is_edf_recording(h) is True
        assert re.fullmatch(re.escape(str(tmp_path)) + r"/streaming_EEG_\d{8}_\d{6}\.edf", path)
        notes = [(0.5, None, "stimulus_onset"), (1.25, 0.5, "task_block"), (2.0, 0.0, "Zoë's blink 眨眼"),
                 (0.043, None, "truncated onset")]
        for onset, duration, text in notes:
            assert cs.add_edf_annotation(onset, duration, text) is None
        cs.add_edf_annotation(2.5, None, "two\nlines")
        await stream_seconds(sim_device, h, seconds, rate)
        assert await cs.stop_edf_recording(h) is None
        assert cs.is_edf_recording(h) is False

    gains = gains or ["Gain24"] * 8
    r = read_pyedflib(path)
    assert r["labels"] == LABELS
    assert r["rates"] == [rate] * 8
    assert r["records"] == seconds
    assert before <= r["start"] <= after
    assert path.endswith(r["start"].strftime("streaming_EEG_%Y%m%d_%H%M%S.edf"))
    # EDFlib reads the "_" that stand for blanks as blanks.
    assert r["patient"] == ("P 01", "Female", "Zo  Wang")
    with open(path, "rb") as f:
        assert f.read(88)[8:].rstrip() == b"P_01 F 01-JAN-1990 Zo__Wang X"
    want_notes = [(0.5, -1.0, "stimulus_onset"), (1.25, 0.5, "task_block"), (2.0, 0.0, "Zoë's blink 眨眼"),
                  (0.0429999, -1.0, "truncated onset"), (2.5, -1.0, "two\nlines")]
    assert [(pytest.approx(o, abs=1e-7), pytest.approx(d, abs=1e-7), t) for o, d, t in want_notes] == r["annotations"]
    for c in range(8):
        assert r["phys_max"][c] == 4500000 / {"Gain1": 1, "Gain2": 2, "Gain4": 4, "Gain6": 6, "Gain8": 8,
                                               "Gain12": 12, "Gain24": 24}[gains[c]]
        assert len(r["signals"][c]) == seconds * rate
        check_values((c, r["signals"][c]), gains[c], r["phys_max"][c], seconds * rate)

    raw = read_mne(path)
    assert raw.ch_names == LABELS
    assert raw.info["sfreq"] == rate
    assert raw.n_times == seconds * rate
    assert raw.info["meas_date"].replace(tzinfo=None) == r["start"]
    # MNE drops the annotation whose text holds a line feed.
    got = [(a["onset"], a["duration"], a["description"]) for a in raw.annotations]
    assert got == [(pytest.approx(o, abs=1e-6), 0.0 if d is None else d, t)
                   for o, d, t in sorted(notes, key=lambda n: n[0])]
    data_uv = raw.get_data() * 1e6
    for c in range(8):
        step = 2 * r["phys_max"][c] / 65535
        assert max(abs(data_uv[c] - r["signals"][c])) <= step * 1e-3 + 1e-6
    assert not log_messages(caplog, DATA_STREAM, "⚠️ EDF recording channel is full")
    assert not [m for m in log_messages(caplog, EDF, "") if "did not reach the file" in m]


async def test_stopped_before_a_whole_record_leaves_an_empty_file(sim_device, tmp_path, caplog):
    async with opened() as h:
        path = await start(h, tmp_path)
        s = sim_device.stream(P.EEG, records_of(240), rate=200, records_per_frame=10, frames=24)
        assert finished(s)
        await sync_with_device(h)
        await cs.stop_edf_recording(h)
    assert os.path.getsize(path) == 0
    info = log_messages(caplog, EDF, "", logging.INFO)
    assert f"Starting EDF recording, code: P 01, sex: f, birthdate: 01-jan-1990, name: Zoë Wang, file: {path}, " \
           "samples_per_record: 250 (sample_rate)" in info
    assert info.index("EDF recording started") < info.index("Stopping EDF recording") < \
        info.index("Finalizing EDF recording")


async def test_default_directory_and_relative_path(sim_device, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    async with opened() as h:
        path = await cs.start_edf_recording(h, None, "c", "M", "01-JAN-1990", "n")
        await cs.stop_edf_recording(h)
    assert re.fullmatch(r"edf_recording/streaming_EEG_\d{8}_\d{6}\.edf", path)
    assert (tmp_path / path).is_file()


async def test_two_starts_in_one_second_make_two_files(sim_device, tmp_path):
    async with opened() as h:
        for _ in range(5):
            first = await start(h, tmp_path)
            await cs.stop_edf_recording(h)
            second = await start(h, tmp_path)
            await cs.stop_edf_recording(h)
            if first[:-len(".edf")] == second[:-len("_1.edf")]:
                break
            for p in (first, second):
                os.remove(p)
        else:
            pytest.fail("no two starts within one second")
    assert second == first[:-len(".edf")] + "_1.edf"
    assert os.path.exists(first) and os.path.exists(second)


async def test_bad_birthdate_is_written_as_x_with_a_warning(sim_device, tmp_path, caplog):
    async with opened() as h:
        path = await start(h, tmp_path, sex="m", birthdate="31-FEB-1990")
        await stream_seconds(sim_device, h, 1, 250, extra=0)
        await cs.stop_edf_recording(h)
    with open(path, "rb") as f:
        assert f.read(88)[8:].rstrip() == b"P_01 M X Zo__Wang X"
    assert [m for m in log_messages(caplog, EDF, "Birthdate", logging.WARNING) if "31-FEB-1990" in m]
    assert read_pyedflib(path)["records"] == 1


def annotation_areas(path, records):
    """The 120-byte annotation area of each record (at 250 Hz)."""
    with open(path, "rb") as f:
        data = f.read()
    return [data[HEADER + (n + 1) * 4120 - 120:HEADER + (n + 1) * 4120] for n in range(records)]


async def test_an_annotation_that_does_not_fit_whole_goes_to_the_next_record(sim_device, tmp_path):
    # Two 40-byte texts leave 21 bytes of record 0's area: the third goes
    # whole to record 1, and the short fourth with it, not before it.
    notes = [(0.1, "a" * 40), (0.2, "b" * 40), (0.3, "c" * 60), (0.4, "d")]
    async with opened() as h:
        path = await start(h, tmp_path)
        for onset, text in notes:
            cs.add_edf_annotation(onset, None, text)
        await stream_seconds(sim_device, h, 2, 250, extra=0)
        await cs.stop_edf_recording(h)
    tal = lambda onset, text: b"+%s\x14%s\x14\x00" % (onset.encode(), text.encode())
    assert annotation_areas(path, 2) == [
        (b"+0\x14\x14\x00" + tal("0.1", "a" * 40) + tal("0.2", "b" * 40)).ljust(120, b"\0"),
        (b"+1\x14\x14\x00" + tal("0.3", "c" * 40) + tal("0.4", "d")).ljust(120, b"\0"),
    ]
    r = read_pyedflib(path)
    assert r["annotations"] == [(o, -1.0, t[:40]) for o, t in notes]
    read_mne(path)


@pytest.mark.parametrize("ending", ["stop", "device closed"])
async def test_annotations_that_never_reach_the_file_are_counted(sim_device, tmp_path, caplog, ending):
    h = await cs.open_corvane_serial()
    try:
        path = await start(h, tmp_path)
        burst = 2000
        for i in range(burst):
            cs.add_edf_annotation(i / 1000, None, f"burst {i}")
        await stream_seconds(sim_device, h, 2, 250, extra=0)
        if ending == "stop":
            await cs.stop_edf_recording(h)
        else:
            await cs.close_device(h)
            await wait_until(lambda: not cs.is_edf_recording(0), timeout=10, what="the recording to stop")
    finally:
        with contextlib.suppress(ValueError):
            await cs.close_device(h)
    placed = read_pyedflib(path)["annotations"]
    assert [t for _, _, t in placed] == [f"burst {i}" for i in range(len(placed))]
    assert 0 < len(placed) < burst
    records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == EDF]
    at = records.index((logging.INFO, "Finalizing EDF recording"))
    assert records[at + 1] == (logging.WARNING, f"{burst - len(placed)} accepted annotations did not reach the file")


@contextlib.contextmanager
def small_disk(path, size):
    """A tmpfs of `size` at `path` (in the session's own mount namespace)."""
    path.mkdir()
    ns.mount("corvane-edf-disk", str(path), "tmpfs", 0, f"size={size},mode=755")
    try:
        yield path
    finally:
        ns.umount(str(path))


@pytest.mark.parametrize("then", ["stop", "new recording"])
async def test_a_full_disk_ends_the_recording_at_once(sim_device, tmp_path, caplog, then):
    with small_disk(tmp_path / "disk", "16k") as disk:
        async with opened() as h:
            path = await start(h, disk)
            cs.add_edf_annotation(0.5, None, "before")
            await stream_seconds(sim_device, h, 6, 250, extra=0)
            # Over for every caller, without a stop call.
            await wait_until(lambda: not cs.is_edf_recording(h), timeout=5, what="the recording to end")
            with pytest.raises(RuntimeError, match="^EDF recording is not active$"):
                cs.add_edf_annotation(5.0, None, "after")
            await cs.set_eeg_gain(h, cs.EegGain.Gain24)
            if then == "stop":
                # The writer's error, once.
                with pytest.raises(RuntimeError, match=r"^IO error: No space left on device \(os error 28\)$"):
                    await cs.stop_edf_recording(h)
            else:
                second = await start(h, tmp_path)
                await stream_seconds(sim_device, h, 1, 250, extra=0)
                assert await cs.stop_edf_recording(h) is None
                assert read_pyedflib(second)["records"] == 1
            with pytest.raises(RuntimeError, match="^EDF recording is not running$"):
                await cs.stop_edf_recording(h)
        # Whole records, their count in the header.
        size = os.path.getsize(path)
        assert (size - HEADER) % 4120 == 0
        r = read_pyedflib(path)
        assert r["records"] == (size - HEADER) // 4120 == 3
        assert r["annotations"] == [(0.5, -1.0, "before")]
        read_mne(path)
    assert log_messages(caplog, EDF, "Failed to write samples to EDF") == [
        "Failed to write samples to EDF: IO error: No space left on device (os error 28)"]


def remove_directory(path):
    shutil.rmtree(os.path.dirname(path))


def remove_file(path):
    os.unlink(path)


@pytest.mark.parametrize("lose", [remove_directory, remove_file], ids=["directory removed", "file removed"])
@pytest.mark.parametrize("then", ["stop", "device closed"])
async def test_a_file_deleted_while_recording_fails_the_next_stop_once(sim_device, tmp_path, lose, then):
    out_dir = tmp_path / "rec"
    h = await cs.open_corvane_serial()
    try:
        path = await start(h, out_dir)
        await stream_seconds(sim_device, h, 1, 250, extra=0)
        lose(path)
        # Nothing notices before the end: the writes into the nameless file succeed.
        cs.add_edf_annotation(1.5, None, "after the deletion")
        await stream_seconds(sim_device, h, 1, 250, extra=0, first=250)
        assert cs.is_edf_recording(h) is True
        if then == "device closed":
            await cs.close_device(h)
            await wait_until(lambda: not cs.is_edf_recording(0), timeout=10, what="the recording to stop")
            h = await cs.open_corvane_serial()
        with raises_exact(RuntimeError, f"IO error: EDF file was deleted while recording: {path}"):
            await cs.stop_edf_recording(h)
        with raises_exact(RuntimeError, "EDF recording is not running"):
            await cs.stop_edf_recording(h)
        # The next recording, in the same place, is whole and says nothing.
        second = await start(h, out_dir)
        await stream_seconds(sim_device, h, 1, 250, extra=0)
        assert await cs.stop_edf_recording(h) is None
        assert read_pyedflib(second)["records"] == 1
    finally:
        with contextlib.suppress(ValueError):
            await cs.close_device(h)


def rename_file(path):
    moved = path[:-len(".edf")] + "_moved.edf"
    os.rename(path, moved)
    return moved


def rename_directory(path):
    moved = os.path.dirname(path) + "_moved"
    os.rename(os.path.dirname(path), moved)
    return os.path.join(moved, os.path.basename(path))


def link_elsewhere_and_remove(path):
    moved = os.path.join(os.path.dirname(os.path.dirname(path)), "linked.edf")
    os.link(path, moved)
    os.unlink(path)
    return moved


@pytest.mark.parametrize("move", [rename_file, rename_directory, link_elsewhere_and_remove],
                         ids=["file renamed", "directory renamed", "other link kept"])
async def test_a_file_that_keeps_a_name_is_recorded_whole(sim_device, tmp_path, move):
    async with opened() as h:
        path = await start(h, tmp_path / "rec")
        cs.add_edf_annotation(0.5, None, "before")
        await stream_seconds(sim_device, h, 1, 250, extra=0)
        moved = move(path)
        cs.add_edf_annotation(1.5, None, "after")
        await stream_seconds(sim_device, h, 2, 250, extra=0, first=250)
        assert await cs.stop_edf_recording(h) is None
    assert not os.path.exists(path)
    r = read_pyedflib(moved)
    assert r["records"] == 3
    assert r["annotations"] == [(0.5, -1.0, "before"), (1.5, -1.0, "after")]
    check_values((0, r["signals"][0]), "Gain24", r["phys_max"][0], 3 * 250)
    assert read_mne(moved).n_times == 3 * 250


async def test_output_dir_with_a_nul_is_refused_at_the_call(sim_device, tmp_path):
    async with opened() as h:
        for bad in (str(tmp_path / "made") + "\0/elsewhere", "\0"):
            with pytest.raises(ValueError, match="^embedded null byte$"):
                cs.start_edf_recording(h, bad, "c", "M", "01-JAN-1990", "n")
        assert cs.is_edf_recording(h) is False
    assert list(tmp_path.iterdir()) == []


# ---- state, refusals and errors -------------------------------------------------------------------

async def test_recording_state_and_refusals(sim_device, tmp_path):
    async with opened() as h:
        assert cs.is_edf_recording(UNKNOWN_HANDLE) is False
        with pytest.raises(RuntimeError, match="^EDF recording is not active$"):
            cs.add_edf_annotation(1.0, None, "x")
        with pytest.raises(RuntimeError, match="^EDF recording is not running$"):
            await cs.stop_edf_recording(h)
        with pytest.raises(ValueError, match="^Invalid device handle$"):
            await cs.start_edf_recording(UNKNOWN_HANDLE, str(tmp_path), "c", "M", "01-JAN-1990", "n")
        with pytest.raises(OverflowError):
            cs.is_edf_recording(-1)

        path = await start(h, tmp_path)
        try:
            assert cs.is_edf_recording(UNKNOWN_HANDLE) is True
            with pytest.raises(RuntimeError, match="^EDF recording is already running$"):
                await start(h, tmp_path)
            with pytest.raises(RuntimeError, match=re.escape(
                    "Cannot change batch size during EDF recording. Please stop recording first.")):
                await cs.subscribe_eeg_data(h, 500, lambda b: None)
            fmt = "Invalid file format: {}"
            for args, text in [((-0.1, None, "x"), "Annotation onset cannot be negative"),
                               ((-0.1, -1.0, "x"), "Annotation onset cannot be negative"),
                               ((0.0, -0.5, "x"), "Annotation duration cannot be negative"),
                               ((0.0, None, ""), "Annotation description cannot be empty"),
                               ((0.0, None, "a" * 513), "Annotation description too long (max 512 characters)"),
                               ((0.0, None, "語" * 200), "Annotation description too long (max 512 characters)")]:
                with pytest.raises(RuntimeError, match="^" + re.escape(fmt.format(text)) + "$"):
                    cs.add_edf_annotation(*args)
            assert cs.add_edf_annotation(0.0, None, "a" * 512) is None
            assert cs.add_edf_annotation(1, 2, "ints are floats") is None
            assert cs.add_edf_annotation(float("nan"), float("nan"), "nan") is None
            with pytest.raises(TypeError, match="^argument 'onset_seconds': "):
                cs.add_edf_annotation("soon", None, "x")
            with pytest.raises(TypeError, match="^argument 'duration_seconds': "):
                cs.add_edf_annotation(0.0, "long", "x")
            with pytest.raises(TypeError):
                cs.add_edf_annotation(0.0, None)
            with pytest.raises(ValueError, match="^Invalid device handle$"):
                await cs.stop_edf_recording(UNKNOWN_HANDLE)
            assert cs.is_edf_recording(h) is True
            await stream_seconds(sim_device, h, 1, 250, extra=0)
        finally:
            await cs.stop_edf_recording(h)
    r = read_pyedflib(path)
    assert [(o, d, t) for o, d, t in r["annotations"]] == [
        (0.0, -1.0, "a" * 40), (1.0, 2.0, "ints are floats"), (0.0, 0.0, "nan")]


SETTERS = [
    pytest.param("set_eeg_sample_rate", lambda h: cs.set_eeg_sample_rate(h, cs.EegSampleRate.Hz500),
                 "Cannot change sample rate during EDF recording. Please stop recording first.", id="sample_rate"),
    pytest.param("set_eeg_gain", lambda h: cs.set_eeg_gain(h, cs.EegGain.Gain1),
                 "Cannot change gain during EDF recording. Please stop recording first.", id="gain"),
    pytest.param("set_eeg_gains", lambda h: cs.set_eeg_gains(h, [cs.EegGain.Gain1] * 8),
                 "Cannot change gains during EDF recording. Please stop recording first.", id="gains"),
    pytest.param("enable_impedance_detection_mode", lambda h: cs.enable_impedance_detection_mode(h),
                 "Cannot change sample rate during EDF recording. Please stop recording first.", id="impedance_enable"),
    pytest.param("disable_impedance_detection_mode", lambda h: cs.disable_impedance_detection_mode(h),
                 "Cannot change sample rate during EDF recording. Please stop recording first.", id="impedance_disable"),
]


@pytest.mark.parametrize("name,call,text", SETTERS)
async def test_settings_are_refused_while_recording(sim_device, tmp_path, name, call, text):
    async with opened() as h:
        await start(h, tmp_path)
        try:
            await sync_with_device(h)
            sent = len(sim_device.commands)
            with pytest.raises(RuntimeError, match="^" + re.escape(text) + "$"):
                await call(h)
            await sync_with_device(h)
            assert len(sim_device.commands) == sent + 1, "only the sync request reached the device"
        finally:
            await cs.stop_edf_recording(h)


async def test_a_failed_start_leaves_no_recording(sim_device, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    async with opened() as h:
        with pytest.raises(RuntimeError, match=r"^File exists \(os error 17\)$|^Not a directory \(os error 20\)$"):
            await cs.start_edf_recording(h, str(blocker), "c", "M", "01-JAN-1990", "n")
        assert cs.is_edf_recording(h) is False
        ro = tmp_path / "ro"
        ro.mkdir()
        path = await start(h, ro)
        await cs.stop_edf_recording(h)
        assert os.path.exists(path)


async def test_stop_with_another_devices_handle(sim_rig, sim_device, tmp_path):
    # Two devices: the stop through the one that does not feed the
    # recording still ends it, and never waits for ever.
    sim_rig.add_corvane("ttyACM1")
    async with opened() as h1, opened() as h2:
        path = await start(h1, tmp_path)
        await asyncio.wait_for(cs.stop_edf_recording(h2), 10)
        assert cs.is_edf_recording(h1) is False
        assert os.path.getsize(path) == 0
        second = await start(h2, tmp_path)
        await asyncio.wait_for(cs.stop_edf_recording(h1), 10)
        assert os.path.exists(second)


# ---- recordings that end by themselves ---------------------------------------------------------------

async def test_closing_the_recorded_device_finalises_its_file(sim_device, tmp_path):
    h = await cs.open_corvane_serial()
    path = await start(h, tmp_path)
    cs.add_edf_annotation(0.5, None, "before close")
    await stream_seconds(sim_device, h, 2, 250)
    await cs.close_device(h)
    await wait_until(lambda: not cs.is_edf_recording(0), timeout=10, what="the recording to stop")
    r = read_pyedflib(path)
    assert r["records"] == 2
    assert r["annotations"] == [(0.5, -1.0, "before close")]
    read_mne(path)
    async with opened() as h2:
        with pytest.raises(RuntimeError, match="^EDF recording is not running$"):
            await cs.stop_edf_recording(h2)


@contextlib.contextmanager
def writer_held(timeout):
    """Holds the record writer in a log handler (it logs under the writer's
    lock while it places an annotation) until `release` is set; `blocked`
    is set once it holds."""
    release, blocked = threading.Event(), threading.Event()

    class Block(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("TAL generation"):
                blocked.set()
                release.wait(timeout)

    handler = Block(logging.DEBUG)
    writer_log = logging.getLogger("corvane_sdk.edf.writer")
    writer_log.addHandler(handler)
    try:
        yield blocked, release
    finally:
        release.set()
        writer_log.removeHandler(handler)


async def test_an_overflowing_feed_stops_the_recording_once(sim_device, tmp_path, caplog):
    # Holding the record writer lets both queues fill up.
    with writer_held(60) as (blocked, release):
        async with opened() as h:
            path = await start(h, tmp_path)
            cs.add_edf_annotation(0.0, None, "hold")
            frame = P.encode_frame(P.EEG, b"".join(records_of(250)))
            sim_device.send_raw(frame * 8)
            await wait_until(blocked.is_set, timeout=10, what="the record writer to block")
            # 2048 batches in each queue, one in the conversion's hands.
            chunk = frame * 64
            for _ in range(4200 // 64 + 2):
                sim_device.send_raw(chunk)
            await sync_with_device(h)
            await wait_until(lambda: log_messages(caplog, DATA_STREAM, "⚠️ EDF recording channel is full"),
                             timeout=30, what="the overflow")
            release.set()
            await wait_until(lambda: not cs.is_edf_recording(h), timeout=30, what="the recording to stop")
            with pytest.raises(RuntimeError, match="^EDF recording is not running$"):
                await cs.stop_edf_recording(h)
            # The stream goes on; later batches are not offered to a feed.
            sim_device.send_raw(frame * 4)
            await sync_with_device(h)
    errors = log_messages(caplog, DATA_STREAM, "⚠️ EDF recording channel is full")
    assert errors == ["⚠️ EDF recording channel is full or closed: no available capacity. "
                      "Stopping EDF recording to prevent OOM!"]
    assert not log_messages(caplog, DATA_STREAM, "Failed to stop EDF recording")
    assert [m for m in log_messages(caplog, EDF, "Finalizing EDF recording")] == ["Finalizing EDF recording"]
    r = read_pyedflib(path)
    assert r["records"] >= 4000
    assert r["annotations"] == [(0.0, -1.0, "hold")]


async def test_annotation_waits_for_the_writer_without_holding_the_gil(sim_device, tmp_path):
    # The record writer logs (through the GIL) while it holds the writer; an
    # annotation made meanwhile must let go of the GIL while it waits, or
    # neither could go on. Here the writer is held in a log handler that
    # only another Python thread releases.
    with writer_held(20) as (blocked, release):
        async with opened() as h:
            path = await start(h, tmp_path)
            cs.add_edf_annotation(0.1, None, "first")
            sim_device.send_frame(P.EEG, b"".join(records_of(250)))
            await wait_until(blocked.is_set, timeout=10, what="the record writer to block")
            threading.Timer(0.3, release.set).start()
            t0 = time.monotonic()
            cs.add_edf_annotation(1.5, None, "second")
            assert time.monotonic() - t0 >= 0.2, "it waited for the writer"
            assert release.is_set()
            sim_device.send_frame(P.EEG, b"".join(records_of(250, 250)))
            await sync_with_device(h)
            await cs.stop_edf_recording(h)
    assert read_pyedflib(path)["annotations"] == [(0.1, -1.0, "first"), (1.5, -1.0, "second")]


KILLED_CHILD = textwrap.dedent("""
    import asyncio, sys, time
    import corvane_sdk as cs

    async def main():
        h = await cs.open_corvane_serial()
        path = await cs.start_edf_recording(h, sys.argv[1], "c", "M", "01-JAN-1990", "n")
        print(path, flush=True)
        await asyncio.sleep(600)

    asyncio.run(main())
""")


async def test_a_killed_process_leaves_a_file_pyedflib_opens(sim_device, tmp_path):
    child = subprocess.Popen([sys.executable, "-c", KILLED_CHILD, str(tmp_path)], stdout=subprocess.PIPE, text=True)
    try:
        path = await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, child.stdout.readline), 20)
        path = path.strip()
        s = sim_device.stream(P.EEG, (r for i in range(10**9) for r in records_of(1, i)), rate=100,
                              records_per_frame=10)
        await wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > HEADER + 3 * 4120, timeout=20,
                         what="three records on disk")
        await asyncio.sleep(0.37)
        child.send_signal(signal.SIGKILL)
        child.wait(10)
        s.stop()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    size = os.path.getsize(path)
    whole = (size - HEADER) // 4120
    with open(path, "rb") as f:
        f.seek(236)
        count = int(f.read(8))
    assert count in (whole, whole - 1)
    r = read_pyedflib(path)
    assert r["records"] == count >= 3
    check_values((0, r["signals"][0]), "Gain24", 187500, count * 250)


async def test_16khz_for_10s_keeps_up(sim_device, tmp_path, caplog):
    async with opened() as h:
        await cs.set_eeg_sample_rate(h, cs.EegSampleRate.Hz16000)
        path = await start(h, tmp_path)
        total = await stream_seconds(sim_device, h, 10, 16000, extra=0, realtime=True)
        await cs.stop_edf_recording(h)
    assert not log_messages(caplog, DATA_STREAM, "⚠️ EDF recording channel is full")
    r = read_pyedflib(path)
    assert r["records"] == total // 16000 == 10
    check_values((3, r["signals"][3]), "Gain24", 187500, total)
