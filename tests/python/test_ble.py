"""The BLE central against the fake BlueZ on a private D-Bus bus.

Each test starts its own bus and fake and runs one scenario of
ble_scenarios.py in a fresh process (the SDK's BLE state never resets);
that process ends before the bus stops.
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys

import pytest

from sim import bluez_rig
from sim.bluez_client import peripheral_id

pytestmark = pytest.mark.skipif(bluez_rig.available() is not None, reason=str(bluez_rig.available()))

SCENARIOS = pathlib.Path(__file__).with_name("ble_scenarios.py")
PID = peripheral_id("AA:BB:CC:DD:EE:01")
SERVICE = "4de5a20c-0001-ae14-bf63-0242ac130002"
NO_ADAPTER = "No central adapter available."


def run(name: str, start_bluez: bool = True, timeout: float = 60, script: pathlib.Path = SCENARIOS) -> dict:
    """Runs a scenario; its "@restart-bluez" line restarts the fake for it."""
    with bluez_rig.BluezRig(start_bluez=start_bluez) as rig:
        p = subprocess.Popen([sys.executable, str(script), name, rig.address], env=rig.env, text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            lines = []
            for line in p.stdout:
                if line.strip() == "@restart-bluez":
                    rig.stop_fake()
                    rig.start_fake()
                    p.stdin.write("ok\n")
                    p.stdin.flush()
                else:
                    lines.append(line)
            err = p.stderr.read()
            rc = p.wait(timeout)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert rc == 0, err[-4000:]
    return json.loads(lines[-1])


def scan_dict(address, name, rssi):
    return [["id", peripheral_id(address)], ["name", name], ["rssi", rssi]]


# ---- adapter ---------------------------------------------------------------------------

@pytest.mark.parametrize("start_bluez", [False, True], ids=["no-bluez", "no-adapter"])
def test_without_an_adapter_every_operation_says_so(start_bluez):
    out = run("no_adapter", start_bluez=start_bluez)
    assert out["init"] is None
    assert out["scan"] == ["RuntimeError", NO_ADAPTER]
    assert out["scanning"] is False
    assert out["write"] == ["RuntimeError", NO_ADAPTER]
    # The write and the connect log it; the initialisation itself stays silent.
    assert out["errors"] == [NO_ADAPTER, NO_ADAPTER]


def test_adapter_power_and_presence_reach_the_adapter_state_callback():
    out = run("adapter_states")
    # Powered off: the client's refusal is raised and leaves no scan flag behind.
    assert out["scan_powered_off"][0] == "RuntimeError"
    assert "org.bluez.Error.NotReady" in out["scan_powered_off"][1]
    assert out["scanning"] is False
    assert out["scan_powered_on"] is None and out["scanning_on"] is True
    assert out["states"] == ["PoweredOn", "PoweredOff", "Unknown", "PoweredOn"]


@pytest.mark.parametrize("scenario", ["tree_error", "tree_wrong_type"])
def test_a_failed_first_object_tree_is_asked_for_again(scenario):
    out = run(scenario)
    assert out["first"] == ["RuntimeError", NO_ADAPTER]
    assert out["second"] is None and out["scanning"] is True
    # Only the owner and the tree are asked again: no second set of matches.
    assert out["rules"][0] == out["rules"][1]
    assert out["tree_calls"] == 2


# ---- scanning --------------------------------------------------------------------------

def test_scans_with_and_without_a_filter():
    out = run("scans")
    assert (out["before"], out["during"], out["still"], out["after_stop"]) == (False, True, True, False)
    assert out["double"] == ["RuntimeError", "Scan already running."]
    dev = scan_dict("AA:BB:CC:DD:EE:01", "Corvane-01", -40)
    # Discovered, then its scan result; manufacturer data adds one scan result
    # only; the device outside the filter is dropped.
    assert out["filtered"][:3] == [["discovered", dev], ["scan", dev], ["scan", dev]]
    assert all(e[1][0][1] == peripheral_id("AA:BB:CC:DD:EE:01") for e in out["filtered"])
    assert [e[0] for e in out["filtered"]].count("discovered") == 1
    # Unfiltered: every device, the one without a name as "N/A" with rssi 0;
    # the device-discovered callback stayed cleared by stop_scan.
    unfiltered = out["unfiltered"]
    assert scan_dict("AA:BB:CC:DD:EE:03", "N/A", 0) in unfiltered
    assert scan_dict("AA:BB:CC:DD:EE:02", "Heart", -50) in unfiltered
    assert dev in unfiltered
    assert out["discovered_after_stop"] == 1
    filters = out["filters"]
    assert filters[0] == {"UUIDs": [SERVICE], "Transport": "le"}  # the invalid text was skipped
    assert filters[1] == {"UUIDs": [], "Transport": "le"}  # BlueZ keeps a client's last filter
    assert out["str_arg"] == "argument 'service_uuids': a str is not accepted as a sequence"


# ---- connections -----------------------------------------------------------------------

def test_connect_notifications_battery_info_and_disconnect():
    out = run("connect_and_notify")
    info = [["manufacturer", "Corvane"], ["model", "CV-8"], ["serial", "SN0001"], ["hardware", "hw1.2"],
            ["firmware", "fw3.4.5"]]
    # The connect-time battery read is no notification; each notification
    # arrives once although the peripheral was connected twice.
    events = [e for e in out["events"] if e[0] != "battery"]
    assert events == [
        ["conn", PID, "Connecting"],
        ["info", PID, info],
        ["conn", PID, "Connected"],
        ["data", PID, "010203"],
        ["data", PID, ""],
        ["conn", PID, "Connecting"],
        ["info", PID, info],
        ["conn", PID, "Connected"],
        ["data", PID, "ff"],
        ["conn", PID, "Disconnecting"],
        ["conn", PID, "Disconnected"],
    ]
    # The notified level, then BlueZ's Value signal after the second
    # connect's read, which the running handler sees.
    assert [e for e in out["events"] if e[0] == "battery"] == [["battery", PID, 0x41]] * 2
    assert out["handler_warnings"] == 1


def test_battery_through_battery1_when_the_characteristic_is_hidden():
    out = run("battery1_only")
    assert out["battery"] == [[PID, 63]]
    assert out["conn"] == [[PID, "Connecting"], [PID, "Connected"]]
    assert "Battery characteristic not found" in out["debug"]
    assert "Read battery level: 64" in out["debug"]
    # No device-info callback: nothing of Device Information is read.
    assert out["info_reads"] == [0, 0, 0, 0, 0]


def test_signals_sent_straight_to_the_sdk_by_another_client_are_ignored():
    out = run("spoofed_signals")
    # Neither the forged Value, nor the forged link loss, nor the forged
    # owner change reached the SDK: the real notification still does.
    assert out["data"] == [[PID, "01"]]
    assert out["conn"] == [[PID, "Connecting"], [PID, "Connected"]]
    assert out["adapter"] == []


def test_a_link_lost_during_the_connect_time_reads_fails_the_connection():
    out = run("link_lost_during_reads")
    # Not Connected: the listener reports the link going down, the caller
    # the failed connection, and reconnection starts.
    assert out["conn"] == [[PID, "Connecting"], [PID, "Disconnected"], [PID, "Disconnected"]]
    assert len(out["errors"]) == 1 and "Connection lost during read battery level" in out["errors"][0]
    assert out["reconnect_started"] is True


# One value in the callback's hands, the queue of 4096 full behind it; or
# 1024 values of 2048 bytes, the byte budget (2 MiB, values in hand included).
@pytest.mark.parametrize("scenario, sent, kept", [("lagging_small_values", 6001, 4097),
                                                  ("lagging_large_values", 3001, 1024)],
                         ids=["item-bound", "byte-bound"])
def test_a_blocked_data_callback_keeps_a_bounded_backlog_and_says_what_it_dropped(scenario, sent, kept):
    out = run(scenario)
    assert out["kept"] == kept and out["in_order"]
    assert out["warnings"] == [f"Dropped {sent - kept} notifications from device: Corvane-01 (handler lagging)"]
    assert out["after"] == list(range(sent, sent + 100))


def test_link_losses_reach_their_callback_at_once_behind_slow_scan_callbacks():
    out = run("lagging_scan_callbacks")
    assert sorted(i for i, _ in out["lost"]) == sorted([PID, peripheral_id("AA:BB:CC:DD:EE:02")])
    assert all(t < 2.0 for _, t in out["lost"]), out["lost"]
    # Nothing of the peripheral comes after its loss.
    assert out["a_after_loss"] == []
    # Every advertisement update (6000 + 50, 3 at the scan start) was either
    # delivered or counted in a warning.
    assert out["dropped"], out
    assert out["discovered"] + sum(out["dropped"]) >= 6053


# The handler is still on the last link's notifications when the next link
# notifies: the new link's notifications wait for it, after the old ones.
@pytest.mark.parametrize("scenario", ["relinks_behind_a_slow_callback", "relinks_behind_a_held_callback"],
                         ids=["callback-0.1s", "callback-held"])
def test_a_new_links_notifications_wait_for_a_busy_handler(scenario):
    assert run(scenario)["got"] == list(range(31))


def test_a_new_links_notifications_come_after_the_old_links_backlog():
    out = run("relinks_behind_a_backlog")
    # Each time, the old link's notifications were still waiting (besides the new one).
    assert min(out["waiting"]) > 1, out["waiting"]
    assert out["count"] == out["sent"] and out["in_order"], out
    assert out["dropped"] == []


@pytest.mark.parametrize("scenario", ["quick_updates_then_link_loss", "held_updates_then_link_loss"])
def test_a_link_loss_comes_after_its_peripherals_updates_and_drops_nothing(scenario):
    out = run(scenario)
    # Each of p's five updates reached the discovered callback before its
    # loss (each reports the RSSI known when it is handled: never falling).
    assert [kind for kind, _ in out["p"]] == ["discovered"] * 5 + ["conn"], out
    rssi = [v for kind, v in out["p"][:5]]
    assert rssi == sorted(rssi) and rssi[-1] == -26, out
    assert out["q"] == sorted(out["q"]) and len(out["q"]) == 5 and out["q"][-1] == -56, out
    assert out["dropped"] == []


def test_a_link_loss_that_waited_a_second_drops_its_peripherals_waiting_updates():
    out = run("slow_updates_then_link_loss")
    # The first update in the callback's hands, the next two handed on
    # already (one of them an RSSI event, which calls nothing); the other 77
    # of the burst's 80 events waited behind the loss and were dropped.
    assert len(out["before_loss"]) == 2, out
    assert out["dropped"] == [77], out
    # Not behind 39 more calls of 50 ms: the loss came once it had waited 1 s.
    assert out["lost_after"] < 2.0, out
    assert out["after_loss"] == [], out


# ---- writes ------------------------------------------------------------------------------

def test_writes_go_in_mtu_sized_chunks():
    out = run("writes")
    assert out["chunks"] == [["request", 20], ["request", 20], ["request", 5], ["command", 20], ["command", 1],
                             ["command", 3]]
    assert out["first_frame_intact"] is True
    assert out["warnings"] == ["MTU value is too small, setting to minimum value of 23.",
                               "MTU value is too large, setting to maximum value of 517."]
    assert out["negative"] == "OverflowError"
    assert out["bad_id"][0] == "RuntimeError"
    assert out["bad_id"][1].startswith(
        "ble_write_value failed - invalid peripheral ID 'AA:BB:CC:DD:EE:FF': "
        "Failed to parse UUID from device ID 'AA:BB:CC:DD:EE:FF': ")
    assert out["unknown"] == ["RuntimeError", "Device not found: " + peripheral_id("AA:BB:CC:DD:EE:99")]


def test_the_link_mtu_limits_the_chunks():
    assert run("link_mtu")["chunks"] == [20, 20, 5]


def test_a_link_dropped_mid_frame_stops_the_write_and_reports_it():
    out = run("write_link_drop")
    assert out["error"][0] == "RuntimeError"
    assert out["chunks"] == [["command", 20]]
    # One Disconnected from the write path, one from the listener for the link.
    assert out["write_path"] == 1
    assert out["conn"] == [[PID, "Disconnected"], [PID, "Disconnected"]]


# ---- reconnection ----------------------------------------------------------------------------

def test_a_failed_connect_is_retried_until_it_connects():
    out = run("reconnect_until_connected")
    states = [s for _, s in out["conn"]]
    assert states == ["Connecting", "Disconnected"] * 3 + ["Connecting", "Connected"]
    times = [t for t, s in out["conn"] if s == "Connecting"]
    # First retry 3 s after the failure (+ 500 ms for the scan), then every 1 s (+ 500 ms).
    assert 3.3 <= times[1] - times[0] <= 4.5
    assert 1.3 <= times[2] - times[1] <= 2.3
    assert out["scanning"] is False
    assert (out["start_discovery"], out["stop_discovery"]) == (1, 1)
    assert out["data"] == [[PID, "42"]]


def test_disconnect_in_another_case_stops_the_retries():
    out = run("reconnect_stopped_by_disconnect")
    assert out["scanning_while_retrying"] is True
    states = [s for _, s in out["conn"]]
    assert states[:6] == ["Connecting", "Disconnected"] * 3
    assert states[-1] == "Disconnecting"
    assert out["more_after_stop"] == 0
    assert out["scanning"] is False


# ---- robustness ----------------------------------------------------------------------------

def test_callbacks_may_replace_themselves_and_raise():
    out = run("reentrant_callbacks")
    assert out["events"] == [["first", "PoweredOff"], ["second", "PoweredOn"], ["second", "PoweredOff"],
                             ["raised", "Disconnecting"]]


def test_connect_cycles_leak_no_fd_thread_or_match():
    out = run("cycles")
    assert out["data"] == 15 and out["connected"] == 16
    assert out["after"] == out["before"]


def test_a_restarted_bluez_rebuilds_the_cache_and_the_events_go_on():
    out = run("bluez_restart")
    # The old owner's exit ends the link and the adapter; the new owner's
    # objects come in through the same listener.
    assert out["conn"] == [[PID, "Connecting"], [PID, "Connected"], [PID, "Disconnected"], [PID, "Connecting"],
                           [PID, "Connected"]]
    assert out["adapter"] == [["Unknown"], ["PoweredOn"]]
    assert out["data"] == [[PID, "07"]]


# ---- device information ----------------------------------------------------------------

def test_device_information_is_decoded_as_pythons_decoder_does():
    out = run("device_info_texts")
    assert len(out["groups"]) == -(-out["samples"] // 5)
    wrong = []
    for sent, got in out["groups"]:
        want = [bytes.fromhex(t).decode("utf-8", "replace") for t in sent]
        wrong += [(t, g, w) for t, g, w in zip(sent, got, want, strict=True) if g != w]
    assert wrong == []
