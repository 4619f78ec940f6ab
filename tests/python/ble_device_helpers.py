"""Devices over BLE in the test process: one private bus with the fake
BlueZ for the whole module (the SDK keeps its bus connection and adapter
for the life of the process), and per test simulated devices behind it,
each a `SimDevice` on a `BleLink`."""

from __future__ import annotations

import asyncio
import contextlib
import itertools
import os
from dataclasses import dataclass

import corvane_sdk as cs
from sim import bluez_rig
from sim.ble_link import BleLink
from sim.bluez_client import SERVICE, FakeBluez, peripheral_id
from sim.device import SimDevice

_addresses = itertools.count(1)


def new_address() -> str:
    n = next(_addresses)
    return f"C0:FF:EE:00:{n >> 8:02X}:{n & 0xFF:02X}"


@dataclass
class BleDevice:
    address: str
    path: str
    chars: dict
    link: BleLink
    dev: SimDevice

    @property
    def id(self) -> str:
        return peripheral_id(self.address)

    def close(self) -> None:
        self.dev.close()
        self.link.close()


class BleWorld:
    """The fake BlueZ of a module, with one powered adapter."""

    def __init__(self):
        self.rig = bluez_rig.BluezRig()
        self.fake: FakeBluez | None = None

    def start(self) -> None:
        self.rig.start()
        # Read by the SDK when it first connects to the system bus.
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.rig.address
        asyncio.run(self._add_adapter())

    async def _add_adapter(self) -> None:
        fake = await FakeBluez.connect(self.rig.address)
        try:
            await fake.add_adapter("hci0")
        finally:
            fake.close()

    def stop(self) -> None:
        self.rig.stop()

    async def add_device(self, fake: FakeBluez, name: str = "Corvane-01", chunk=244, mtu=517,
                         address: str | None = None) -> BleDevice:
        address = address or new_address()
        path = await fake.add_device("hci0", address, name, [SERVICE], -40)
        chars = await fake.add_device_profile(path, mtu)
        link = BleLink(self.rig.address, path, chars, chunk)
        return BleDevice(address, path, chars, link, SimDevice(link, name=name))


@contextlib.asynccontextmanager
async def ble_opened(bdev: BleDevice, id_text: str | None = None):
    h = await cs.open_corvane_ble_by_id(id_text or bdev.id)
    try:
        yield h
    finally:
        with contextlib.suppress(ValueError):
            await cs.close_device(h)
