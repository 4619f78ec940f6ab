"""Self-test of the fake BlueZ: the private bus, the template's BlueZ
behaviour (where it differs from the stock bluez5 template), and its controls."""

from __future__ import annotations

import asyncio

import pytest

from sim import bluez_rig
from sim.bluez_client import SERVICE, DBusError, FakeBluez

pytestmark = pytest.mark.skipif(bluez_rig.available() is not None, reason=str(bluez_rig.available()))

DEVICE = "org.bluez.Device1"
ADAPTER = "org.bluez.Adapter1"
CHAR = "org.bluez.GattCharacteristic1"


@pytest.fixture
async def fake():
    with bluez_rig.BluezRig() as rig:
        f = await FakeBluez.connect(rig.address)
        f.rig = rig
        try:
            yield f
        finally:
            f.close()


async def managed(fake):
    (objs,) = await fake.call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
    return objs


async def test_the_bus_is_private_and_owned_by_the_fake(fake):
    import os
    assert fake.rig.address != os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    (owner,) = await fake.bus_call("GetNameOwner", "s", "org.bluez")
    (pid,) = await fake.bus_call("GetConnectionUnixProcessID", "s", owner)
    assert pid == fake.rig.fake_pid


async def test_tree_connect_disconnect_and_discovery(fake):
    adapter = await fake.add_adapter("hci0")
    dev = await fake.add_device("hci0", "AA:BB:CC:DD:EE:01", "Corvane-01", [SERVICE], -42)
    chars = await fake.add_device_profile(dev)
    objs = await managed(fake)
    assert objs[dev][DEVICE]["Name"].value == "Corvane-01"
    assert objs[dev][DEVICE]["ManufacturerData"].signature == "a{qv}"
    assert objs[dev][DEVICE]["ServiceData"].signature == "a{sv}"
    assert objs[dev][DEVICE]["AdvertisingData"].signature == "a{yv}"
    assert objs[chars["rx"]][CHAR]["Flags"].value == ["notify"]

    await fake.call(dev, DEVICE, "Connect")
    assert await fake.get_property(dev, DEVICE, "Connected") is True  # stored, not only signalled
    assert await fake.get_property(dev, DEVICE, "ServicesResolved") is True
    await fake.call(dev, DEVICE, "Connect")  # a second Connect succeeds
    await fake.call(dev, DEVICE, "Disconnect")
    assert await fake.get_property(dev, DEVICE, "Connected") is False
    with pytest.raises(DBusError) as e:
        await fake.call(dev, DEVICE, "Disconnect")
    assert e.value.name == "org.bluez.Error.NotConnected"

    await fake.call(adapter, ADAPTER, "StartDiscovery")
    with pytest.raises(DBusError) as e:
        await fake.call(adapter, ADAPTER, "StartDiscovery")
    assert e.value.name == "org.bluez.Error.InProgress"
    await fake.call(adapter, ADAPTER, "StopDiscovery")
    await fake.set_powered("hci0", False)
    for call in ("StartDiscovery",):
        with pytest.raises(DBusError) as e:
            await fake.call(adapter, ADAPTER, call)
        assert e.value.name == "org.bluez.Error.NotReady"
    with pytest.raises(DBusError) as e:
        await fake.call(dev, DEVICE, "Connect")
    assert e.value.name == "org.bluez.Error.NotReady"


async def test_gatt_reads_writes_notifications_and_scripts(fake):
    await fake.add_adapter("hci0")
    dev = await fake.add_device("hci0", "AA:BB:CC:DD:EE:02", "Corvane-02", [SERVICE])
    chars = await fake.add_device_profile(dev)
    seen = []
    fake.bus.add_message_handler(lambda m: seen.append(m) if m.member == "PropertiesChanged" else None)
    await fake.bus_call("AddMatch", "s", "type='signal',interface='org.freedesktop.DBus.Properties'")

    with pytest.raises(DBusError):  # not connected
        await fake.call(chars["battery"], CHAR, "ReadValue", "a{sv}", [{}])
    await fake.script_connect_failures(dev, 2)
    for _ in range(2):
        with pytest.raises(DBusError) as e:
            await fake.call(dev, DEVICE, "Connect")
        assert e.value.name == "org.bluez.Error.Failed"
    await fake.call(dev, DEVICE, "Connect")

    (value,) = await fake.call(chars["battery"], CHAR, "ReadValue", "a{sv}", [{}])
    assert value == bytes([87])
    (maker,) = await fake.call(chars["2a29"], CHAR, "ReadValue", "a{sv}", [{}])
    assert maker == b"Corvane"
    await fake.call(chars["rx"], CHAR, "StartNotify")
    with pytest.raises(DBusError) as e:
        await fake.call(chars["rx"], CHAR, "StartNotify")
    assert e.value.name == "org.bluez.Error.InProgress"
    await fake.notify(chars["rx"], b"\x01\x02")

    from dbus_fast import Variant
    await fake.call(chars["tx"], CHAR, "WriteValue", "aya{sv}", [b"abc", {"type": Variant("s", "command")}])
    await fake.drop_link_after_writes(dev, 1)
    await fake.call(chars["tx"], CHAR, "WriteValue", "aya{sv}", [b"de", {"type": Variant("s", "request")}])
    with pytest.raises(DBusError):
        await fake.call(chars["tx"], CHAR, "WriteValue", "aya{sv}", [b"f", {}])
    assert await fake.writes(chars["tx"]) == [("command", b"abc"), ("request", b"de")]
    assert await fake.get_property(dev, DEVICE, "Connected") is False

    await asyncio.sleep(0.1)
    values = [m.body[1]["Value"].value for m in seen if m.path == chars["rx"] and "Value" in m.body[1]]
    assert values == [b"\x01\x02"]
    # ReadValue signals Value, as BlueZ does.
    assert any(m.path == chars["battery"] and "Value" in m.body[1] for m in seen)


async def test_battery1_without_the_characteristic(fake):
    await fake.add_adapter("hci0")
    dev = await fake.add_device("hci0", "AA:BB:CC:DD:EE:03", "", [])
    chars = await fake.add_device_profile(dev)
    await fake.add_battery1(dev, 64, True)
    objs = await managed(fake)
    assert chars["battery"] not in objs
    assert objs[dev]["org.bluez.Battery1"]["Percentage"].value == 64
    assert "Name" not in objs[dev][DEVICE]


async def test_no_bluez_on_a_bare_bus():
    with bluez_rig.BluezRig(start_bluez=False) as rig:
        f = await FakeBluez.connect(rig.address)
        try:
            with pytest.raises(DBusError) as e:
                await f.bus_call("GetNameOwner", "s", "org.bluez")
            assert e.value.name == "org.freedesktop.DBus.Error.NameHasNoOwner"
        finally:
            f.close()
