"""Drives the fake BlueZ of `bluez_rig` from asyncio code, over dbus-fast.

    fake = await FakeBluez.connect(address)
    await fake.add_adapter("hci0")
    dev = await fake.add_device("hci0", "AA:BB:CC:DD:EE:01", "Corvane-01", [SERVICE])
    chars = await fake.add_device_profile(dev)       # {"tx": path, "rx": path, ...}
    await fake.notify(chars["rx"], b"\\x01\\x02")
"""

from __future__ import annotations

from dbus_fast import BusType, Message, MessageType, Variant
from dbus_fast.aio import MessageBus

MOCK = "org.bluez.Mock"
SERVICE = "4de5a20c-0001-ae14-bf63-0242ac130002"


def peripheral_id(address: str) -> str:
    """The SDK's identifier of a device address."""
    return "00000000-0000-0000-0000-" + address.replace(":", "").lower()


class DBusError(Exception):
    def __init__(self, name: str, text: str):
        super().__init__(f"{name}: {text}")
        self.name = name


class FakeBluez:
    def __init__(self, bus: MessageBus):
        self.bus = bus

    @classmethod
    async def connect(cls, address: str) -> "FakeBluez":
        bus = await MessageBus(bus_address=address, bus_type=BusType.SYSTEM).connect()
        return cls(bus)

    def close(self) -> None:
        self.bus.disconnect()

    async def call(self, path, interface, member, signature="", body=(), destination="org.bluez"):
        reply = await self.bus.call(Message(destination=destination, path=path, interface=interface,
                                            member=member, signature=signature, body=list(body)))
        if reply.message_type == MessageType.ERROR:
            raise DBusError(reply.error_name, reply.body[0] if reply.body else "")
        return reply.body

    async def mock(self, member, signature="", *body):
        out = await self.call("/", MOCK, member, signature, body)
        return out[0] if out else None

    # ---- building the world ----
    async def add_adapter(self, name="hci0", powered=True) -> str:
        return await self.mock("AddAdapter", "sb", name, powered)

    async def remove_adapter(self, name="hci0") -> None:
        await self.mock("RemoveAdapter", "s", name)

    async def set_powered(self, name, powered) -> None:
        await self.mock("SetPowered", "sb", name, powered)

    async def add_device(self, adapter, address, name, uuids=(), rssi=-50) -> str:
        return await self.mock("AddDevice", "sssasn", adapter, address, name, list(uuids), rssi)

    async def add_device_profile(self, device, mtu=517) -> dict:
        d = await self.mock("AddDeviceProfile", "oq", device, mtu)
        return {k: v.value for k, v in d.items()}

    async def add_service(self, device, uuid) -> str:
        return await self.mock("AddGattService", "os", device, uuid)

    async def add_characteristic(self, service, uuid, flags, value=b"", mtu=517) -> str:
        return await self.mock("AddGattCharacteristic", "osasayq", service, uuid, list(flags), bytes(value), mtu)

    async def add_battery1(self, device, percentage, hide_characteristic) -> None:
        await self.mock("AddBattery1", "oyb", device, percentage, hide_characteristic)

    # ---- events ----
    async def notify(self, char, value: bytes) -> None:
        await self.mock("Notify", "oay", char, bytes(value))

    async def notify_many(self, char, values) -> None:
        """A burst: one Value change per item, back to back."""
        await self.mock("NotifyMany", "oaay", char, [bytes(v) for v in values])

    async def set_value(self, char, value: bytes) -> None:
        await self.mock("SetValue", "oay", char, bytes(value))

    async def set_battery(self, device, percentage) -> None:
        await self.mock("SetBatteryPercentage", "oy", device, percentage)

    async def advertise_manufacturer_data(self, device, company, data: bytes) -> None:
        await self.mock("AdvertiseManufacturerData", "oqay", device, company, bytes(data))

    async def update_rssi(self, device, rssi) -> None:
        await self.mock("UpdateRssi", "on", device, rssi)

    async def update_rssi_many(self, device, first, count) -> None:
        """A burst of advertisement updates: RSSI first, first + 1, ..."""
        await self.mock("UpdateRssiMany", "onu", device, first, count)

    async def fail_get_managed_objects(self, kind, count=1) -> None:
        """kind "error" (NoReply) or "wrong-type" for the next `count` calls."""
        await self.mock("FailGetManagedObjects", "su", kind, count)

    async def script_connect_failures(self, device, count) -> None:
        await self.mock("ScriptConnectFailures", "ou", device, count)

    async def drop_link_after_writes(self, device, count) -> None:
        await self.mock("DropLinkAfterWrites", "oi", device, count)

    async def drop_link_on_next_read(self, char) -> None:
        await self.mock("DropLinkOnNextRead", "o", char)

    async def drop_link(self, device) -> None:
        await self.mock("DropLink", "o", device)

    # ---- what the fake saw ----
    async def writes(self, char) -> list[tuple[str, bytes]]:
        return [(t, bytes(b)) for t, b in await self.mock("GetWrites", "o", char)]

    async def discovery_filters(self, adapter) -> list[dict]:
        out = []
        for f in await self.mock("GetDiscoveryFilters", "o", adapter):
            out.append({k: v.value for k, v in f.items()})
        return out

    async def method_calls(self, path, method) -> list:
        (calls,) = await self.call(path, "org.freedesktop.DBus.Mock", "GetMethodCalls", "s", [method])
        return calls

    async def get_property(self, path, interface, name):
        (v,) = await self.call(path, "org.freedesktop.DBus.Properties", "Get", "ss", [interface, name])
        return v.value

    # ---- the bus ----
    async def bus_call(self, member, signature="", *body):
        return await self.call("/org/freedesktop/DBus", "org.freedesktop.DBus", member, signature, body,
                               destination="org.freedesktop.DBus")

    async def connections_of_pid(self, pid: int) -> list[str]:
        """Unique names of the bus connections of a process (our own excluded)."""
        (names,) = await self.bus_call("ListNames")
        out = []
        for n in names:
            if not n.startswith(":") or n == self.bus.unique_name:
                continue
            try:
                (p,) = await self.bus_call("GetConnectionUnixProcessID", "s", n)
            except DBusError:
                continue
            if p == pid:
                out.append(n)
        return out

    async def ping(self, unique_name: str) -> None:
        """Answered once the peer has taken in everything sent to it before
        (a bus delivers in order): what the fake signalled before, too."""
        await self.call("/", "org.freedesktop.DBus.Peer", "Ping", destination=unique_name)

    async def match_rules(self, unique_name: str) -> int:
        """The daemon's count of match rules of one connection."""
        (stats,) = await self.call("/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
                                   "GetConnectionStats", "s", [unique_name], destination="org.freedesktop.DBus")
        return stats["MatchRules"].value

    async def send_signal(self, destination, path, interface, member, signature, body) -> None:
        """A signal from this (foreign) connection straight to one receiver."""
        await self.bus.send(Message(message_type=MessageType.SIGNAL, destination=destination, path=path,
                                    interface=interface, member=member, signature=signature, body=list(body)))


def variant_bytes(b: bytes) -> Variant:
    return Variant("ay", bytes(b))
