"""The device model behind the fake BlueZ: a `Transport` whose wire is a
peripheral's GATT profile.

The host's writes to the TX characteristic reach the model (the fake
signals each one as `Written`); what the model sends goes back as RX
notifications of `chunk` bytes (an int, or a list of sizes used in turn),
each written at once and in order. The link runs its own D-Bus connection
on a thread of its own, so the model's threads may call it.

    link = BleLink(address, dev_path, chars, chunk=20)
    dev = SimDevice(link, name="ble")      # the usual SimDevice controls
    ...
    dev.unplug()                           # drops the link (BlueZ reports it)
    dev.close(); link.close()
"""

from __future__ import annotations

import asyncio
import itertools
import queue
import threading
from typing import Sequence

from dbus_fast import BusType, Message, MessageType
from dbus_fast.aio import MessageBus

from .bluez_client import MOCK
from .transport import Transport, TransportClosed


class BleLink(Transport):
    def __init__(self, address: str, device_path: str, chars: dict, chunk: int | Sequence[int] = 244):
        self.device_path = device_path
        self.tx = chars["tx"]
        self.rx = chars["rx"]
        self.notifications = 0
        self.set_chunk(chunk)
        self._inbox: queue.Queue[bytes] = queue.Queue()
        self._closed = False
        self._hung_up = False
        self._wlock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="sim-ble-link", daemon=True)
        self._thread.start()
        self._bus: MessageBus = self._run(self._connect(address))

    def _run(self, coro, timeout: float = 10.0):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    async def _connect(self, address: str) -> MessageBus:
        bus = await MessageBus(bus_address=address, bus_type=BusType.SYSTEM).connect()

        def on_message(m: Message):
            if (m.message_type == MessageType.SIGNAL and m.interface == MOCK and m.member == "Written"
                    and m.body and m.body[0] == self.tx):
                self._inbox.put(bytes(m.body[1]))

        bus.add_message_handler(on_message)
        await bus.call(Message(destination="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                               interface="org.freedesktop.DBus", member="AddMatch", signature="s",
                               body=[f"type='signal',interface='{MOCK}',member='Written'"]))
        return bus

    async def _mock(self, member: str, signature: str, *body):
        reply = await self._bus.call(Message(destination="org.bluez", path="/", interface=MOCK, member=member,
                                             signature=signature, body=list(body)))
        if reply.message_type == MessageType.ERROR:
            raise TransportClosed(f"{reply.error_name}: {reply.body[0] if reply.body else ''}")

    def set_chunk(self, chunk: int | Sequence[int]) -> None:
        """Notification sizes from now on (an int, or sizes used in turn)."""
        self._sizes = itertools.cycle([chunk] if isinstance(chunk, int) else list(chunk))

    @property
    def closed(self) -> bool:
        return self._closed or self._hung_up

    def read(self, max_bytes: int = 65536, timeout: float = 0.05) -> bytes | None:
        if self.closed:
            raise TransportClosed("link closed")
        try:
            return self._inbox.get(timeout=timeout)
        except queue.Empty:
            return None

    def write(self, data: bytes, stop: threading.Event | None = None) -> int:
        data = bytes(data)
        done = 0
        with self._wlock:
            while done < len(data):
                if self.closed:
                    raise TransportClosed("link closed")
                if stop is not None and stop.is_set():
                    return done
                n = max(1, next(self._sizes))
                part = data[done:done + n]
                # Counted before the call returns: the SDK may have handled
                # the notification by then.
                self.notifications += 1
                try:
                    self._run(self._mock("Notify", "oay", self.rx, part))
                except BaseException:
                    self.notifications -= 1
                    raise
                done += len(part)
        return done

    def hangup(self) -> None:
        """The link drops: BlueZ reports the device disconnected."""
        if self.closed:
            return
        self._hung_up = True
        try:
            self._run(self._mock("DropLink", "o", self.device_path))
        except TransportClosed:
            pass

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        try:
            self._bus.disconnect()
        except Exception:  # noqa: BLE001
            pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(2)
