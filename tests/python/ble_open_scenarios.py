"""Opening BLE devices and the transport-handle functions, each scenario in
a fresh process (the handle counters start there) against the fake BlueZ
with the device simulator behind it; prints one JSON line as
ble_scenarios.py does."""

from __future__ import annotations

import asyncio
import json
import sys
import time

from ble_scenarios import ADDR, LOGS, PID, error_of, until  # noqa: E402  (puts tests/ on the path)
from sim.ble_link import BleLink
from sim.bluez_client import SERVICE, FakeBluez, peripheral_id
from sim.device import SimDevice

import corvane_sdk._native as n

ADDR2 = "AA:BB:CC:DD:EE:02"


async def device(fake, address=ADDR, name="Corvane-01"):
    path = await fake.add_device("hci0", address, name, [SERVICE], -40)
    chars = await fake.add_device_profile(path)
    link = BleLink(sys.argv[2], path, chars)
    return SimDevice(link, name=name)


async def version(h):
    try:
        return (await n.get_firmware_version(h))["sw_version"]
    except Exception as e:  # noqa: BLE001
        return [type(e).__name__, str(e)]


async def timed(aw):
    t0 = time.monotonic()
    out = await error_of(aw)
    return out, round(time.monotonic() - t0, 2)


def id_forms(pid):
    bare = pid.replace("-", "")
    return {"upper": pid.upper(), "braces": "{" + pid + "}", "urn": "urn:uuid:" + pid, "bare": bare.upper(),
            "plain": pid}


async def handles(fake):
    await fake.add_adapter("hci0")
    dev = await device(fake)
    await fake.add_device("hci0", ADDR2, "Heart", [], -50)
    out = {"by_name": await n.open_corvane_ble("vANE-0")}
    out["by_name_version"] = await version(out["by_name"])
    out["no_match"] = await timed(n.open_corvane_ble("nomatch"))
    try:
        n.open_corvane_ble(5)
    except TypeError as e:
        out["type_error"] = str(e)
    out["forms"] = {}
    for form, text in id_forms(PID).items():
        h = await n.open_corvane_ble_by_id(text)
        out["forms"][form] = [h, await version(h)]
    # The device opened first was taken over by the open after it.
    out["replaced_version"] = await version(out["by_name"])
    out["bad_id"] = await error_of(n.open_corvane_ble_by_id("AA:BB:CC:DD:EE:FF"))
    out["after_bad"] = await n.open_corvane_ble_by_id(PID)
    out["bad_close"] = await error_of(n.close_device(out["after_bad"] - 1))
    out["reconnects"] = sum(m.startswith("Auto reconnect task started") for m in LOGS.messages())
    dev.close()
    return out


async def no_adapter(fake):
    pid = PID
    out = {"first": await error_of(n.open_corvane_ble_by_id(pid))}
    out["close"] = await error_of(n.close_device(1_000_000))
    out["reconnects"] = sum(m.startswith("Auto reconnect task started") for m in LOGS.messages())
    await fake.add_adapter("hci0")
    dev = await device(fake)
    out["then"] = await error_of(n.open_corvane_ble_by_id(pid))
    out["later"] = await n.open_corvane_ble_by_id(pid)
    out["later_version"] = await version(out["later"])
    dev.close()
    return out


async def transport_handles(fake):
    await fake.add_adapter("hci0")
    for address, name, rssi in ((ADDR2, "Straße-7", -45), (ADDR, "Corvane-01", -40)):
        await fake.add_device_profile(await fake.add_device("hci0", address, name, [SERVICE], rssi))
    conn, scans = [], []
    n.set_connection_state_callback(lambda i, s: conn.append([i, s]))
    n.set_scan_result_callback(lambda r: scans.append(r["id"]))
    out = {"sharp_s": await n.scan_and_connect("strasse")}
    out["connected"] = [c for c in conn if c[1] == "Connected"]
    out["scans_after_first"] = len(scans)
    out["no_match"] = await timed(n.scan_and_connect("zzz"))
    try:
        n.scan_and_connect(None)
    except TypeError as e:
        out["type_error"] = str(e)
    out["empty"] = await n.scan_and_connect("")
    out["scans_at_end"] = len(scans)
    t0 = time.monotonic()
    out["direct"] = [await n.connect_ble_device(peripheral_id(ADDR)), await n.connect_ble_device("not-a-uuid")]
    out["direct_time"] = round(time.monotonic() - t0, 2)
    out["direct_connected"] = [c for c in conn if c[1] == "Connected"]
    return out


SCENARIOS = {f.__name__: f for f in (handles, no_adapter, transport_handles)}


async def main(name, address):
    fake = await FakeBluez.connect(address)
    try:
        out = await SCENARIOS[name](fake)
    finally:
        fake.close()
    print(json.dumps(out))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
