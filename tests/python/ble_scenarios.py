"""BLE scenarios, each run in a process of its own against the fake BlueZ.

The SDK's BLE state (held adapter, listener, bus connection, counters) lives
as long as the process, so every scenario starts with none of it: the test
runs `python ble_scenarios.py NAME BUS_ADDRESS`, the scenario drives the SDK
and the fake, and prints what it saw as one JSON line for the test to check.
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import pathlib
import re
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # tests/

from sim.bluez_client import SERVICE, FakeBluez, peripheral_id  # noqa: E402

from model_helpers import device_text_samples  # noqa: E402

import corvane_sdk._native as n  # noqa: E402

ADDR = "AA:BB:CC:DD:EE:01"
PID = peripheral_id(ADDR)
OTHER_SERVICE = "0000180d-0000-1000-8000-00805f9b34fb"


class Seen:
    """Every callback's calls, in order, with the time since start."""

    def __init__(self):
        self.t0 = time.monotonic()
        self.events: list = []

    def add(self, *e):
        self.events.append([round(time.monotonic() - self.t0, 3), *e])

    def of(self, kind):
        return [e[2:] for e in self.events if e[1] == kind]

    def install(self):
        n.set_adapter_state_callback(lambda s: self.add("adapter", s))
        n.set_scan_result_callback(lambda r: self.add("scan", list(r.items())))
        n.set_device_discovered_callback(lambda r: self.add("discovered", list(r.items())))
        n.set_connection_state_callback(lambda i, s: self.add("conn", i, s))
        n.set_received_data_callback(lambda i, d: self.add("data", i, d.hex()))
        n.set_battery_level_callback(lambda i, level: self.add("battery", i, level))


class Logs(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records: list = []

    def emit(self, r):
        self.records.append([r.name, r.levelname, r.getMessage()])

    def messages(self, level=None):
        return [m for _, lv, m in self.records if level is None or lv == level]


LOGS = Logs()
logging.getLogger().addHandler(LOGS)
logging.getLogger().setLevel(logging.DEBUG)


async def until(cond, limit=5.0):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            return False
        await asyncio.sleep(0.01)
    return True


async def world(fake, powered=True, name="Corvane-01", uuids=(SERVICE,), mtu=517):
    await fake.add_adapter("hci0", powered)
    dev = await fake.add_device("hci0", ADDR, name, list(uuids), -40)
    chars = await fake.add_device_profile(dev, mtu)
    return dev, chars


async def error_of(aw):
    try:
        await aw
    except Exception as e:  # noqa: BLE001
        return [type(e).__name__, str(e)]
    return None


async def sdk_connection(fake):
    names = await fake.connections_of_pid(os.getpid())
    assert len(names) == 1, names
    return names[0]


# ---- adapter ---------------------------------------------------------------------------

async def no_adapter(fake):
    """No BlueZ, or BlueZ without an adapter (the test decides)."""
    out = {"init": await n.ble_init_adapter()}
    out["scan"] = await error_of(n.start_scan_with_uuids([]))
    out["scanning"] = n.is_scanning()
    out["write"] = await error_of(n.ble_write_value(PID, b"\x01", True))
    await n.connect_ble(PID)
    out["errors"] = LOGS.messages("ERROR")
    return out


async def adapter_states(fake):
    seen = Seen()
    seen.install()
    await fake.add_adapter("hci0", False)
    await n.ble_init_adapter()
    out = {"scan_powered_off": await error_of(n.start_scan_with_uuids([])), "scanning": n.is_scanning()}
    await fake.set_powered("hci0", True)
    await until(lambda: len(seen.of("adapter")) >= 1)
    out["scan_powered_on"] = await error_of(n.start_scan_with_uuids([]))
    out["scanning_on"] = n.is_scanning()
    await n.stop_scan()
    seen.install()  # stop_scan cleared the scan slots, not the adapter's
    await fake.set_powered("hci0", False)
    await fake.remove_adapter("hci0")
    await until(lambda: len(seen.of("adapter")) >= 3)
    await fake.add_adapter("hci0", True)
    await until(lambda: len(seen.of("adapter")) >= 4)
    out["states"] = [e[0] for e in seen.of("adapter")]
    return out


# ---- scanning --------------------------------------------------------------------------

async def scans(fake):
    seen = Seen()
    await fake.add_adapter("hci0")
    await n.ble_init_adapter()
    seen.install()
    out = {"before": n.is_scanning()}
    await n.start_scan_with_uuids([SERVICE.upper(), "not-a-uuid"])
    out["during"] = n.is_scanning()
    out["double"] = await error_of(n.start_scan_with_uuids([]))
    out["still"] = n.is_scanning()
    dev = await fake.add_device("hci0", ADDR, "Corvane-01", [SERVICE], -40)
    await fake.add_device("hci0", "AA:BB:CC:DD:EE:02", "Heart", [OTHER_SERVICE], -50)  # misses the filter
    await until(lambda: len(seen.of("scan")) >= 1)
    await fake.advertise_manufacturer_data(dev, 0x0059, b"\x01\x02")
    await until(lambda: len(seen.of("scan")) >= 2)  # one more, and no other
    await asyncio.sleep(0.2)
    out["filtered"] = [e[1:] for e in seen.events]
    await n.stop_scan()
    out["after_stop"] = n.is_scanning()

    # Unfiltered: the callbacks must be set again after stop_scan.
    n.set_scan_result_callback(lambda r: seen.add("scan2", list(r.items())))
    await n.start_scan_with_uuids([])
    await fake.add_device("hci0", "AA:BB:CC:DD:EE:03", "", [], 0)  # no name, no RSSI
    every = {peripheral_id(a) for a in (ADDR, "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03")}
    await until(lambda: {dict(e[0])["id"] for e in seen.of("scan2")} >= every)
    out["unfiltered"] = [e[0] for e in seen.of("scan2")]
    out["discovered_after_stop"] = len(seen.of("discovered"))
    await n.stop_scan()
    out["filters"] = await fake.discovery_filters("/org/bluez/hci0")
    out["str_arg"] = None
    try:
        n.start_scan_with_uuids(SERVICE)
    except TypeError as e:
        out["str_arg"] = str(e)
    return out


async def first_tree_fails(fake, kind):
    """org.bluez answers the first GetManagedObjects badly, then well."""
    await fake.add_adapter("hci0")
    await fake.fail_get_managed_objects(kind, 1)
    await n.ble_init_adapter()
    out = {"first": await error_of(n.start_scan_with_uuids([]))}
    me = await sdk_connection(fake)
    rules = await fake.match_rules(me)
    await n.ble_init_adapter()
    out["second"] = await error_of(n.start_scan_with_uuids([]))
    out["scanning"] = n.is_scanning()
    await n.stop_scan()
    out["rules"] = [rules, await fake.match_rules(me)]
    out["tree_calls"] = len(await fake.method_calls("/", "GetManagedObjects"))
    return out


async def tree_error(fake):
    return await first_tree_fails(fake, "error")


async def tree_wrong_type(fake):
    return await first_tree_fails(fake, "wrong-type")


# ---- connections -----------------------------------------------------------------------

async def connect_and_notify(fake):
    seen = Seen()
    dev, chars = await world(fake)
    seen.install()
    n.set_device_info_callback(lambda i, d: seen.add("info", i, list(d.items())))
    await n.ble_init_adapter()
    await n.connect_ble(PID.upper())
    await fake.notify(chars["rx"], b"\x01\x02\x03")
    await fake.notify(chars["battery"], b"\x41")
    await fake.notify(chars["rx"], b"")
    await until(lambda: len(seen.of("data")) >= 2 and seen.of("battery"))
    # Connecting again starts no second handler: each notification once.
    await n.connect_ble(PID)
    await fake.notify(chars["rx"], b"\xff")
    await until(lambda: len(seen.of("data")) >= 3)
    await asyncio.sleep(0.2)
    await n.disconnect_ble(PID)
    await until(lambda: seen.of("conn")[-1:] == [[PID, "Disconnected"]])
    # The handler's end and the listener's Disconnected come on two threads.
    ended = lambda: LOGS.messages("WARNING").count("Notification stream ended for device: Corvane-01")  # noqa: E731
    await until(lambda: ended() >= 1, 2)
    await asyncio.sleep(0.2)
    out = {"events": [e[1:] for e in seen.events]}
    out["handler_warnings"] = ended()
    return out


def dropped_reports(what):
    """The counts of the "Dropped N <what> ..." warnings, in order."""
    out = []
    for m in LOGS.messages("WARNING"):
        hit = re.fullmatch(r"Dropped (\d+) " + what, m)
        if hit:
            out.append(int(hit.group(1)))
    return out


async def lagging_data_handler(fake, size, burst):
    """The received-data callback blocks while a burst arrives."""
    dev, chars = await world(fake)
    got, entered, release = [], threading.Event(), threading.Event()

    def on_data(i, d):
        entered.set()
        if not got:
            release.wait(20)
        got.append(int.from_bytes(d[:4], "big"))

    n.set_received_data_callback(on_data)
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    value = lambda k: k.to_bytes(4, "big") + bytes(size - 4)  # noqa: E731
    await fake.notify(chars["rx"], value(0))
    await until(entered.is_set)
    for at in range(1, burst + 1, 500):
        await fake.notify_many(chars["rx"], [value(k) for k in range(at, min(at + 500, burst + 1))])
    await fake.ping(await sdk_connection(fake))  # all of it has reached the SDK
    release.set()
    # The drops are said while the backlog drains; then what was kept arrives.
    drops = lambda: dropped_reports("notifications from device: Corvane-01 \\(handler lagging\\)")  # noqa: E731
    await until(lambda: drops() and len(got) >= burst + 1 - sum(drops()), 30)
    kept = len(got)
    # The handler caught up: the stream goes on whole.
    await fake.notify_many(chars["rx"], [value(burst + 1 + k) for k in range(100)])
    await until(lambda: len(got) >= kept + 100)
    await asyncio.sleep(0.2)
    return {"kept": kept, "in_order": got[:kept] == list(range(kept)), "after": got[kept:],
            "dropped": dropped_reports("notifications from device: Corvane-01 \\(handler lagging\\)"),
            "warnings": [m for m in LOGS.messages("WARNING") if m.startswith("Dropped")]}


async def lagging_small_values(fake):
    return await lagging_data_handler(fake, 4, 6000)


async def lagging_large_values(fake):
    return await lagging_data_handler(fake, 2048, 3000)


async def lagging_scan_callbacks(fake):
    """A slow device-discovered callback, a burst of advertisement updates,
    then the links of two connected peripherals drop."""
    await fake.add_adapter("hci0")
    a = await fake.add_device("hci0", ADDR, "Corvane-01", [SERVICE], -40)
    await fake.add_device_profile(a)
    b = await fake.add_device("hci0", "AA:BB:CC:DD:EE:02", "Corvane-02", [SERVICE], -40)
    await fake.add_device_profile(b)
    chatty = await fake.add_device("hci0", "AA:BB:CC:DD:EE:03", "Chatty", [], -40)
    pid_b = peripheral_id("AA:BB:CC:DD:EE:02")
    seen = Seen()

    def discovered(r):
        time.sleep(0.004)
        seen.add("discovered", r["id"])

    n.set_connection_state_callback(lambda i, s: seen.add("conn", i, s))
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    await n.connect_ble(pid_b)
    n.set_device_discovered_callback(discovered)
    await n.start_scan_with_uuids([])
    await fake.update_rssi_many(chatty, -20000, 6000)
    await fake.update_rssi_many(a, -10000, 50)
    t_drop = time.monotonic() - seen.t0
    await fake.drop_link(a)
    await fake.drop_link(b)
    lost = lambda: [e for e in seen.events if e[1] == "conn" and e[3] == "Disconnected"]  # noqa: E731
    await until(lambda: len(lost()) >= 2, 30)
    out = {"lost": [[e[2], round(e[0] - t_drop, 2)] for e in lost()]}
    # The backlog drains; what was dropped is said once it has.
    drops = lambda: dropped_reports("central events from adapter: /org/bluez/hci0 \\(listener lagging\\)")  # noqa: E731
    await until(lambda: drops() and len(seen.of("discovered")) + sum(drops()) >= 6053, 30)
    await n.stop_scan()
    of_a = [e[1:] for e in seen.events if e[2] == PID]
    loss = ["conn", PID, "Disconnected"]
    out["a_after_loss"] = of_a[of_a.index(loss) + 1:] if loss in of_a else None
    out["discovered"] = len(seen.of("discovered"))
    out["dropped"] = dropped_reports("central events from adapter: /org/bluez/hci0 \\(listener lagging\\)")
    return out


async def linked_and_scanning(fake, seen, discovered, *others):
    """The SDK's link to the peripheral at ADDR, then a scan that has
    reported it and the devices at the `others` addresses once; `seen` gets
    the connection states. Returns the devices' paths."""
    await fake.add_adapter("hci0")
    p = await fake.add_device("hci0", ADDR, "Corvane-01", [SERVICE], -40)
    await fake.add_device_profile(p)
    paths = [p] + [await fake.add_device("hci0", a, "Other", [], -40) for a in others]
    n.set_connection_state_callback(lambda i, s: seen.add("conn", i, s))
    n.set_device_discovered_callback(discovered)
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    await n.start_scan_with_uuids([])
    ids = {PID, *(peripheral_id(a) for a in others)}
    assert await until(lambda: {e[2] for e in seen.events if e[1] == "discovered"} >= ids)
    return paths


async def updates_then_link_loss(fake, hold):
    """A quick discovered callback during a scan; five RSSI updates each of
    p and q, interleaved, then p's link drops. With `hold` the first update's
    callback waits until the SDK has taken the loss in, so p's updates are
    still waiting when it comes."""
    q_addr = "AA:BB:CC:DD:EE:02"
    pid_q = peripheral_id(q_addr)
    seen = Seen()
    updating, gate = threading.Event(), threading.Event()

    def discovered(r):
        if hold and updating.is_set():
            gate.wait(10)
        seen.add("discovered", r["id"], r["rssi"])

    p, q = await linked_and_scanning(fake, seen, discovered, q_addr)
    start = len(seen.events)
    updating.set()
    for i in range(5):
        await fake.update_rssi(p, -30 + i)
        await fake.update_rssi(q, -60 + i)
    await fake.drop_link(p)
    if hold:
        await fake.ping(await sdk_connection(fake))
        gate.set()
    after = lambda: seen.events[start:]  # noqa: E731
    of = lambda pid: [e[1:] for e in after() if e[2] == pid]  # noqa: E731
    await until(lambda: ["conn", PID, "Disconnected"] in of(PID) and len(of(pid_q)) >= 5, 10)
    await n.stop_scan()
    return {"p": [[e[0], e[2]] for e in of(PID)], "q": [e[2] for e in of(pid_q)],
            "dropped": dropped_reports("central events from adapter: .*")}


async def quick_updates_then_link_loss(fake):
    return await updates_then_link_loss(fake, hold=False)


async def held_updates_then_link_loss(fake):
    return await updates_then_link_loss(fake, hold=True)


async def slow_updates_then_link_loss(fake):
    """A discovered callback that blocks in its first call of a burst of 40
    RSSI updates of p (80 events), then takes 50 ms a call; p's link drops
    meanwhile. The loss waits behind p's updates until it has waited 1 s."""
    seen = Seen()
    updating, entered, gate = threading.Event(), threading.Event(), threading.Event()

    def discovered(r):
        if updating.is_set():
            if not gate.is_set():
                entered.set()
                gate.wait(10)
            else:
                time.sleep(0.05)
        seen.add("discovered", r["id"], r["rssi"])

    (p,) = await linked_and_scanning(fake, seen, discovered)
    start = len(seen.events)
    updating.set()
    await fake.update_rssi_many(p, -10000, 40)
    assert await asyncio.to_thread(entered.wait, 10)
    t_drop = time.monotonic()
    await fake.drop_link(p)
    await fake.ping(await sdk_connection(fake))
    # The loss is in the SDK's hands: it has waited 1 s at least once this
    # has passed (the rule under test; nothing else to wait for).
    in_hand = time.monotonic()
    await until(lambda: time.monotonic() - in_hand >= 1.0)
    gate.set()
    loss = ["conn", PID, "Disconnected"]
    after = lambda: [e[1:] for e in seen.events[start:]]  # noqa: E731
    await until(lambda: loss in after(), 10)
    lost_at = next(e[0] for e in seen.events[start:] if e[1:] == loss)
    before_loss = after()[:after().index(loss)]
    await until(lambda: dropped_reports("central events from adapter: .*"))
    await n.stop_scan()
    return {"before_loss": [e[2] for e in before_loss], "lost_after": round(lost_at + seen.t0 - t_drop, 3),
            "after_loss": after()[after().index(loss) + 1:],
            "dropped": dropped_reports("central events from adapter: /org/bluez/hci0 \\(listener lagging\\)")}


async def battery1_only(fake):
    seen = Seen()
    await fake.add_adapter("hci0")
    dev = await fake.add_device("hci0", ADDR, "Corvane-01", [SERVICE], -40)
    chars = await fake.add_device_profile(dev)
    await fake.add_battery1(dev, 64, True)
    seen.install()
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    await fake.set_battery(dev, 63)
    await until(lambda: seen.of("battery"))
    await asyncio.sleep(0.1)
    info_reads = [len(await fake.method_calls(chars[k], "ReadValue")) for k in ("2a29", "2a24", "2a25", "2a27", "2a26")]
    return {"battery": seen.of("battery"), "conn": seen.of("conn"), "info_reads": info_reads,
            "debug": [m for m in LOGS.messages("DEBUG") if "attery" in m]}


async def spoofed_signals(fake):
    """Signals another client sends straight to the SDK's unique name."""
    seen = Seen()
    dev, chars = await world(fake)
    seen.install()
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    me = await sdk_connection(fake)
    from dbus_fast import Variant
    await fake.send_signal(me, chars["rx"], "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                           ["org.bluez.GattCharacteristic1", {"Value": Variant("ay", b"\xde\xad")}, []])
    await fake.send_signal(me, dev, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                           ["org.bluez.Device1", {"Connected": Variant("b", False)}, []])
    await fake.send_signal(me, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", "sss",
                           ["org.bluez", (await fake.bus_call("GetNameOwner", "s", "org.bluez"))[0], ""])
    await asyncio.sleep(0.3)
    await fake.notify(chars["rx"], b"\x01")  # the real owner still gets through
    await until(lambda: seen.of("data"))
    await asyncio.sleep(0.2)
    return {"data": seen.of("data"), "conn": seen.of("conn"), "adapter": seen.of("adapter")}


async def link_lost_during_reads(fake):
    seen = Seen()
    dev, chars = await world(fake)
    await fake.drop_link_on_next_read(chars["battery"])
    seen.install()
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    # The listener's Disconnected and the reconnection's start come on their own.
    await until(lambda: len(seen.of("conn")) >= 3
                and "Auto reconnect task started for device: " + PID in LOGS.messages("INFO"))
    out = {"conn": seen.of("conn")}
    await n.disconnect_ble(PID)  # ends the reconnection the failure started
    out["errors"] = [m for m in LOGS.messages("ERROR") if m.startswith("Failed to connect")]
    out["reconnect_started"] = "Auto reconnect task started for device: " + PID in LOGS.messages("INFO")
    return out


# ---- writes ------------------------------------------------------------------------------

async def writes(fake):
    dev, chars = await world(fake)
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    out = {}
    n.set_mtu(23)
    await n.ble_write_value(PID.upper(), bytes(range(45)), False)
    await n.ble_write_value(PID, bytearray(b"\x07" * 21), True)
    await n.ble_write_value(PID, b"", True)
    await n.ble_write_value(PID, [1, 2, 3], True)
    out["chunks"] = [[t, len(b)] for t, b in await fake.writes(chars["tx"])]
    joined = b"".join(b for _, b in (await fake.writes(chars["tx"]))[:3])
    out["first_frame_intact"] = joined == bytes(range(45))
    n.set_mtu(22)
    n.set_mtu(10000)
    n.set_mtu(517)
    out["warnings"] = LOGS.messages("WARNING")
    try:
        n.set_mtu(-1)
    except OverflowError:
        out["negative"] = "OverflowError"
    out["bad_id"] = await error_of(n.ble_write_value("AA:BB:CC:DD:EE:FF", b"\x01", True))
    out["unknown"] = await error_of(n.ble_write_value(peripheral_id("AA:BB:CC:DD:EE:99"), b"\x01", True))
    return out


async def link_mtu(fake):
    dev, chars = await world(fake, mtu=23)
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    await n.ble_write_value(PID, bytes(45), True)
    return {"chunks": [len(b) for _, b in await fake.writes(chars["tx"])]}


async def write_link_drop(fake):
    seen = Seen()
    dev, chars = await world(fake)
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    seen.install()
    n.set_mtu(23)
    await fake.drop_link_after_writes(dev, 1)
    out = {"error": await error_of(n.ble_write_value(PID, bytes(45), True))}
    await until(lambda: len(seen.of("conn")) >= 2)
    await asyncio.sleep(0.3)
    out["chunks"] = [[t, len(b)] for t, b in await fake.writes(chars["tx"])]
    out["conn"] = seen.of("conn")
    out["write_path"] = LOGS.messages("INFO").count(
        "Connection lost detected during write value, triggering Disconnected callback")
    return out


# ---- reconnection ----------------------------------------------------------------------------

async def reconnect_until_connected(fake):
    seen = Seen()
    dev, chars = await world(fake)
    await fake.script_connect_failures(dev, 3)
    seen.install()
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    await until(lambda: [PID, "Connected"] in seen.of("conn"), 12)
    await asyncio.sleep(0.3)
    out = {"conn": [[e[0], e[3]] for e in seen.events if e[1] == "conn"], "scanning": n.is_scanning(),
           "start_discovery": len(await fake.method_calls("/org/bluez/hci0", "StartDiscovery")),
           "stop_discovery": len(await fake.method_calls("/org/bluez/hci0", "StopDiscovery"))}
    await fake.notify(chars["rx"], b"\x42")
    await until(lambda: seen.of("data"))
    out["data"] = seen.of("data")
    return out


async def reconnect_stopped_by_disconnect(fake):
    seen = Seen()
    dev, chars = await world(fake)
    await fake.script_connect_failures(dev, 1000)
    seen.install()
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    await until(lambda: len(seen.of("conn")) >= 6, 10)
    out = {"scanning_while_retrying": n.is_scanning()}
    await n.disconnect_ble(PID.upper())
    await until(lambda: not n.is_scanning())
    count = len(seen.of("conn"))
    await asyncio.sleep(2.5)
    out["conn"] = [[e[0], e[3]] for e in seen.events if e[1] == "conn"]
    out["more_after_stop"] = len(seen.of("conn")) - count
    out["scanning"] = n.is_scanning()
    return out


# ---- robustness ----------------------------------------------------------------------------

async def reentrant_callbacks(fake):
    seen = Seen()
    await fake.add_adapter("hci0")

    def replaces_itself(state):
        seen.add("first", state)
        n.set_adapter_state_callback(lambda s: seen.add("second", s))

    def raises(i, s):
        seen.add("raised", s)
        raise ValueError("dropped")

    n.set_adapter_state_callback(replaces_itself)
    n.set_connection_state_callback(raises)
    await n.ble_init_adapter()
    for powered in (False, True, False):
        await fake.set_powered("hci0", powered)
    await until(lambda: len(seen.events) >= 3)
    await n.disconnect_ble(PID)  # Disconnecting through a raising callback
    await until(lambda: len(seen.events) >= 4)
    await asyncio.sleep(0.2)
    return {"events": [e[1:] for e in seen.events]}


def census():
    fds = len(os.listdir("/proc/self/fd"))
    threads = len(os.listdir("/proc/self/task"))
    return fds, threads


async def cycles(fake):
    seen = Seen()
    dev, chars = await world(fake)
    seen.install()
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    await n.disconnect_ble(PID)
    await until(lambda: seen.of("conn")[-1:] == [[PID, "Disconnected"]])
    # The handler's end comes after Disconnected, on its own thread.
    await until(lambda: LOGS.messages("WARNING").count("Notification stream ended for device: Corvane-01") >= 1)
    me = await sdk_connection(fake)
    before = census() + (await fake.match_rules(me),)
    for i in range(15):
        await n.connect_ble(PID)
        await fake.notify(chars["rx"], bytes([i]))
        await until(lambda: len(seen.of("data")) == i + 1)
        await n.disconnect_ble(PID)
        await until(lambda: seen.of("conn")[-1:] == [[PID, "Disconnected"]])
    # What the cycles used goes a moment after each; a blocking-pool thread
    # one of them needed more idles out after 10 s.
    end = time.monotonic() + 20
    while (after := census() + (await fake.match_rules(me),)) != before and time.monotonic() < end:
        await asyncio.sleep(0.05)
    return {"before": before, "after": after, "data": len(seen.of("data")),
            "connected": seen.of("conn").count([PID, "Connected"])}


async def relink():
    """The SDK's link goes down and is made again."""
    await n.disconnect_ble(PID)
    await n.connect_ble(PID)


async def relinks_behind_a_busy_handler(fake, hold, notified=None):
    """The received-data callback holds the handler on the last link's
    notification (`hold` gets its number) while the link is made again and
    the new link notifies at once (then `notified` gets the new number), 30
    times; what arrived, in order."""
    dev, chars = await world(fake)
    got = []

    def on_data(i, d):
        got.append(d[0])
        hold(d[0])

    n.set_received_data_callback(on_data)
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    await fake.notify(chars["rx"], bytes([0]))
    for k in range(1, 31):
        await until(lambda: len(got) >= k, 2)  # k - 1 in the callback's hands, unless lost
        await relink()
        await fake.notify(chars["rx"], bytes([k]))
        if notified:
            await notified(k)
    await until(lambda: len(got) >= 31, 5)
    await asyncio.sleep(0.2)
    return {"got": got}


async def relinks_behind_a_slow_callback(fake):
    return await relinks_behind_a_busy_handler(fake, lambda k: time.sleep(0.1))


async def relinks_behind_a_held_callback(fake):
    """As above, each callback held until the next link's notification has
    reached the SDK."""
    released = [threading.Event() for _ in range(31)]
    released[30].set()

    async def notified(k):
        await fake.ping(await sdk_connection(fake))
        released[k - 1].set()

    return await relinks_behind_a_busy_handler(fake, lambda k: released[k].wait(5), notified)


async def relinks_behind_a_backlog(fake):
    """A 1 ms received-data callback has 2,000 notifications waiting when
    the link is made again and the new link notifies once, 9 times. What
    came, and how many were still waiting each time the new link's
    notification had reached the SDK."""
    dev, chars = await world(fake)
    got, waiting = [], []
    burst_in, paced = threading.Event(), threading.Event()

    def on_data(i, d):
        k = int.from_bytes(d, "big")
        if k % 2001 == 0:
            burst_in.wait(5)  # the first of a burst: the rest of it queues behind
        got.append(k)
        if paced.is_set():
            time.sleep(0.001)

    n.set_received_data_callback(on_data)
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    me = await sdk_connection(fake)
    sent = 0
    for _ in range(9):
        burst_in.clear()
        paced.set()
        await fake.notify_many(chars["rx"], [(sent + k).to_bytes(4, "big") for k in range(2000)])
        await fake.ping(me)
        burst_in.set()
        await relink()
        await fake.notify(chars["rx"], (sent + 2000).to_bytes(4, "big"))
        sent += 2001
        await fake.ping(me)
        waiting.append(sent - len(got))
        paced.clear()  # the rest goes quickly
        await until(lambda: len(got) >= sent, 10)
    await asyncio.sleep(0.2)
    return {"in_order": got == list(range(sent)), "lost": sorted(set(range(sent)) - set(got))[:20],
            "count": len(got), "sent": sent, "waiting": waiting,
            "dropped": dropped_reports("notifications from device: .*")}


async def restart_bluez():
    """Has the test restart the fake (a new owner of org.bluez)."""
    print("@restart-bluez", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)


async def bluez_restart(fake):
    seen = Seen()
    dev, chars = await world(fake)
    seen.install()
    await n.ble_init_adapter()
    await n.connect_ble(PID)
    fake.close()
    await restart_bluez()
    await until(lambda: len(seen.of("conn")) >= 3 and seen.of("adapter"))
    fake = await FakeBluez.connect(sys.argv[2])
    try:
        dev, chars = await world(fake)
        await until(lambda: len(seen.of("adapter")) >= 2)
        await n.connect_ble(PID)
        await fake.notify(chars["rx"], b"\x07")
        await until(lambda: seen.of("data"))
        await asyncio.sleep(0.2)
    finally:
        fake.close()
    return {"conn": seen.of("conn"), "adapter": seen.of("adapter"), "data": seen.of("data")}


async def device_info_texts(fake):
    """Device Information strings of every kind of ill-formed UTF-8, five a
    connection; each group's bytes (hex) with the texts the callback got."""
    seen = Seen()
    dev, chars = await world(fake)
    seen.install()
    n.set_device_info_callback(lambda i, d: seen.add("info", i, list(d.values())))
    await n.ble_init_adapter()
    samples = device_text_samples(seed=25, count=40, size=24)
    groups = []
    for at in range(0, len(samples), 5):
        texts = (samples[at:at + 5] + [b""] * 5)[:5]
        for key, text in zip(("2a29", "2a24", "2a25", "2a27", "2a26"), texts):
            await fake.set_value(chars[key], text)
        await n.connect_ble(PID)
        await until(lambda: len(seen.of("info")) == len(groups) + 1)
        await n.disconnect_ble(PID)
        await until(lambda: seen.of("conn")[-1:] == [[PID, "Disconnected"]])
        groups.append([[t.hex() for t in texts], seen.of("info")[-1][1]])
    return {"groups": groups, "samples": len(samples)}


SCENARIOS = {f.__name__: f for f in (tree_error, tree_wrong_type, lagging_small_values, lagging_large_values,
                                     lagging_scan_callbacks, quick_updates_then_link_loss, held_updates_then_link_loss,
                                     slow_updates_then_link_loss, bluez_restart, link_lost_during_reads, no_adapter, adapter_states, scans, connect_and_notify, battery1_only,
                                     spoofed_signals, writes, link_mtu, write_link_drop, reconnect_until_connected,
                                     reconnect_stopped_by_disconnect, reentrant_callbacks, cycles,
                                     device_info_texts, relinks_behind_a_slow_callback,
                                     relinks_behind_a_held_callback, relinks_behind_a_backlog)}


async def main(name, address):
    fake = await FakeBluez.connect(address)
    try:
        out = await SCENARIOS[name](fake)
    finally:
        fake.close()  # a second close is harmless
    print(json.dumps(out))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
