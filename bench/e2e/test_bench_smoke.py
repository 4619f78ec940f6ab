"""Smoke test of the end-to-end benchmark: a --quick run produces its
numbers and loses nothing at a modest rate.

Needs root (the serial rig works in a private mount namespace) and the
installed corvane_sdk module; skipped otherwise. Run with
    python -m pytest bench/e2e/test_bench_smoke.py
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.join(HERE, "bench_e2e.py")


def skip_reason():
    if os.geteuid() != 0:
        return "needs root for the mount-namespace rig"
    if shutil.which("unshare") is None and not os.path.exists("/usr/bin/unshare"):
        return "unshare(1) not available"
    # Found without importing it: importing starts the module's runtime threads.
    if importlib.util.find_spec("corvane_sdk") is None:
        return "corvane_sdk is not installed in this interpreter"
    return None


@pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")
def test_quick_run_reports_numbers_without_loss(tmp_path):
    out = tmp_path / "results.json"
    proc = subprocess.run([sys.executable, BENCH, "--quick", "--json", str(out)],
                          capture_output=True, text=True, timeout=90)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    r = json.loads(out.read_text())

    # The line-rate arithmetic: 921600 baud carries 92160 bytes/s; a frame of
    # ten packets is 338 bytes.
    assert r["line_bytes_per_s"] == 92160
    assert r["frame_bytes"] == 338
    assert r["line_packets_per_s"] == pytest.approx(92160 * 10 / 338)
    assert r["seconds"] < 30

    first = r["steps"][0]
    assert first["multiple"] == 5
    assert first["ok"], first
    assert first["delivered"] == first["sent"] > 0
    assert first["received"] == first["sent"]
    assert first["lost"] == 0 and first["holes"] == 0 and first["warnings"] == 0
    assert r["best"] is not None and r["best_multiple"] >= 5

    assert r["cpu"], "no CPU comparison"
    for entry in r["cpu"]:
        sdk, py = entry["sdk"], entry["python"]
        assert sdk["zero_loss"], sdk
        assert sdk["cpu_per_mpkt"] > 0
        assert py["packets"] == py["sent"] and py["crc_errors"] == 0 and py["seq_gaps"] == 0
        assert py["cpu_per_mpkt"] > 0
        assert entry["ratio"] == pytest.approx(py["cpu_per_mpkt"] / sdk["cpu_per_mpkt"])
        # Every frame needs at least one read and one wake-up of some thread.
        th = sdk["threads"]
        assert th["reads_per_frame"] >= 1 / 25 and th["switches_per_frame"] > 0
        assert sum(th["threads"].values()) == pytest.approx(th["switches_per_frame"])
        floor = entry.get("floor")
        if floor is not None:  # built when a C compiler is there
            assert floor["bytes"] == sdk["sent"] // 10 * r["frame_bytes"]
            assert 0 < floor["reads_per_frame"] <= 10 and floor["cpu_per_mpkt"] > 0
            assert entry["floor_ratio"] == pytest.approx(sdk["cpu_per_mpkt"] / floor["cpu_per_mpkt"])

    # One latency per batch of the 1x step, all of them positive: a batch
    # cannot reach the callback before its last byte was written.
    lat = r["batch_latency"]
    one_x = next(e for e in r["cpu"] if e["multiple"] == 1)
    # At the line rate a frame comes every 3.7 ms: one wake-up to read it,
    # and the hops after the read stay on that thread (two or more per frame
    # when they wake other threads).
    assert one_x["sdk"]["threads"]["switches_per_frame"] < 1.5, one_x["sdk"]["threads"]
    # The callback's thread keeps its Python thread state: a state made per
    # batch came with a fresh frame stack, one page fault (and an mmap and a
    # munmap) per batch.
    assert one_x["sdk"]["threads"]["faults_per_batch"].get("corvane-callbac", 0) < 0.5, one_x["sdk"]["threads"]
    assert lat["batches"] == one_x["sdk"]["sent"] // 250
    assert 0 < lat["p50"] <= lat["p99"] <= lat["max"] < 1.0
    fw = r["firmware"]
    assert fw["calls"] > 0 and fw["zero_loss"]
    assert 0 < fw["p50"] <= fw["p99"] <= fw["max"]
    # Timed from the feeder's start: a call made while it still encodes the
    # step's frames waits for the encoding, not for the SDK.
    assert fw["first_after_start"] >= 0, fw

    assert "highest zero-loss rate" in proc.stdout
