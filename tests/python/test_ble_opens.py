"""Opening BLE devices and the transport-handle functions, each in a fresh
process (ble_open_scenarios.py): first handles, counters, the IOErrors and
their timings, every id form, the name matcher end to end."""

from __future__ import annotations

import pathlib

import pytest

from sim import bluez_rig
from sim.bluez_client import peripheral_id
from test_ble import run

pytestmark = pytest.mark.skipif(bluez_rig.available() is not None, reason=str(bluez_rig.available()))

SCRIPT = pathlib.Path(__file__).with_name("ble_open_scenarios.py")
PID = peripheral_id("AA:BB:CC:DD:EE:01")
V = "v1.2.1.0"


def test_handles_by_name_and_by_every_id_form():
    out = run("handles", script=SCRIPT, timeout=120)
    assert out["by_name"] == 1_000_000 and out["by_name_version"] == V
    err, took = out["no_match"]
    assert err == ["OSError", "Failed to open BLE device: No Corvane devices found matching 'nomatch'"]
    assert 6.0 <= took <= 8.5
    assert out["type_error"].startswith("argument 'device_name': ")
    # 1000001 went to the failed open, none to the refused call.
    assert out["forms"] == {"upper": [1_000_002, V], "braces": [1_000_003, V], "urn": [1_000_004, V],
                            "bare": [1_000_005, V], "plain": [1_000_006, V]}
    assert out["replaced_version"] == ["RuntimeError", f"BLE peripheral {PID} was taken over by handle 1000002"]
    assert out["bad_id"][0] == "OSError"
    assert out["bad_id"][1].startswith("Failed to open BLE device by ID: Failed to parse UUID from device ID "
                                       "'AA:BB:CC:DD:EE:FF': ")
    assert out["after_bad"] == 1_000_008
    assert out["bad_close"] == ["ValueError", "Invalid or already closed device handle: 1000007"]
    assert out["reconnects"] == 0


def test_an_open_by_id_without_an_adapter_raises_and_registers_nothing():
    out = run("no_adapter", script=SCRIPT)
    no_adapter = ["OSError", "Failed to open BLE device by ID: No central adapter available."]
    assert out["first"] == no_adapter
    assert out["close"] == ["ValueError", "Invalid or already closed device handle: 1000000"]
    assert out["reconnects"] == 0
    # The next initialisation finds the adapter that came meanwhile.
    assert out["then"] is None
    assert out["later"] == 1_000_002
    assert out["later_version"] == V


def test_scan_and_connect_and_connect_ble_device_count_from_zero():
    out = run("transport_handles", script=SCRIPT, timeout=120)
    # ß upper-cases to SS: "strasse" finds "Straße-7", the first reported.
    assert out["sharp_s"] == 0
    assert out["connected"] == [[peripheral_id("AA:BB:CC:DD:EE:02"), "Connected"]]
    err, took = out["no_match"]
    assert err == ["OSError", "Failed to scan and connect to BLE device 'zzz': No Corvane devices found matching 'zzz'"]
    assert 6.0 <= took <= 8.5
    assert out["type_error"].startswith("argument 'target_name': ")
    assert out["empty"] == 2
    # stop_scan cleared the scan-result callback set before.
    assert out["scans_at_end"] == out["scans_after_first"]
    assert out["direct"] == [0, 1]
    assert out["direct_time"] >= 6.0
    assert out["direct_connected"][-1] == [PID, "Connected"]
