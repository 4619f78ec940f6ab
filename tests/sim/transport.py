"""Byte transports the device model talks through.

A transport is the device's end of the wire: the pty master in both serial
rigs. `read` polls with a short time-out so that the threads using it can
notice a stop request; `write` writes everything or gives up when asked to
stop.
"""

from __future__ import annotations

import errno
import os
import select
import termios
import threading
import tty


class TransportClosed(Exception):
    """The wire is gone (unplugged or closed)."""


class Transport:
    def read(self, max_bytes: int = 65536, timeout: float = 0.05) -> bytes | None:
        """Bytes from the host, or None when nothing came within `timeout`."""
        raise NotImplementedError

    def write(self, data: bytes, stop: threading.Event | None = None) -> int:
        """Writes all of `data`; returns the count written (less only if `stop` was set)."""
        raise NotImplementedError

    def hangup(self) -> None:
        """Pulls the cable: the host side sees end of data / errors."""
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError

    @property
    def closed(self) -> bool:
        raise NotImplementedError


class PtyTransport(Transport):
    """The master side of a pseudo-terminal.

    `hold_slave` keeps one slave descriptor open inside the simulator so that
    the master never reads EIO while the host has the port closed (between an
    SDK close and the next open), and bytes written meanwhile stay buffered
    like in a USB serial driver.
    """

    def __init__(self, master_fd: int | None = None, slave_fd: int | None = None, *,
                 hold_slave: bool = True, raw: bool = True, owns_fd: bool = True,
                 keep_slave_on_hangup: bool = False):
        if master_fd is None:
            master_fd, slave_fd = os.openpty()
        self._fd = master_fd
        self._owns_fd = owns_fd
        self._keep_slave_on_hangup = keep_slave_on_hangup
        self.slave_name = os.ttyname(slave_fd) if slave_fd is not None else _ptsname(master_fd)
        self._slave_fd = slave_fd
        if raw:
            # Termios ioctls on a master act on the slave's settings; raw mode
            # keeps the line discipline from echoing or translating bytes
            # before the host program sets its own mode.
            tty.setraw(master_fd, termios.TCSANOW)
        if not hold_slave and self._slave_fd is not None:
            os.close(self._slave_fd)
            self._slave_fd = None
        os.set_blocking(master_fd, False)
        self._lock = threading.Lock()
        self._closed = False
        self._hung_up = False

    @property
    def fd(self) -> int:
        return self._fd

    @property
    def closed(self) -> bool:
        return self._closed or self._hung_up

    def read(self, max_bytes: int = 65536, timeout: float = 0.05) -> bytes | None:
        if self.closed:
            raise TransportClosed("transport closed")
        p = select.poll()
        try:
            p.register(self._fd, select.POLLIN)
            ev = p.poll(max(0, int(timeout * 1000)))
        except (OSError, ValueError) as e:
            raise TransportClosed(str(e)) from e
        if not ev:
            return None
        try:
            data = os.read(self._fd, max_bytes)
        except BlockingIOError:
            return None
        except OSError as e:
            if self.closed:
                raise TransportClosed(str(e)) from e
            if e.errno == errno.EIO:
                # No slave open: nobody on the host side. Wait, don't spin.
                threading.Event().wait(timeout)
                return None
            raise TransportClosed(str(e)) from e
        if not data:
            if self.closed:
                raise TransportClosed("end of data")
            return None
        return data

    def write(self, data: bytes, stop: threading.Event | None = None) -> int:
        view = memoryview(bytes(data))
        done = 0
        while done < len(view):
            if self.closed:
                raise TransportClosed("transport closed")
            if stop is not None and stop.is_set():
                return done
            try:
                n = os.write(self._fd, view[done:])
                done += n
                continue
            except BlockingIOError:
                pass
            except InterruptedError:
                continue
            except OSError as e:
                if e.errno == errno.EIO and not self.closed:
                    # No slave open; bytes would be lost on a real line too.
                    threading.Event().wait(0.01)
                    continue
                raise TransportClosed(str(e)) from e
            p = select.poll()
            try:
                p.register(self._fd, select.POLLOUT)
                p.poll(50)
            except (OSError, ValueError) as e:
                raise TransportClosed(str(e)) from e
        return done

    def hangup(self) -> None:
        """Releases the master, which hangs up every slave descriptor: reads
        on the host side give end of data (b''), writes fail with EIO.

        The master's descriptor number is kept occupied by /dev/null (dup2)
        rather than closed, so a thread still polling it can never pick up a
        descriptor the host program opens meanwhile under the same number.
        """
        with self._lock:
            if self._hung_up or self._closed:
                return
            self._hung_up = True
            null = os.open(os.devnull, os.O_RDWR)
            try:
                os.dup2(null, self._fd)
            finally:
                os.close(null)
            if not self._keep_slave_on_hangup:
                self._close_slave()

    def _close_slave(self) -> None:
        if self._slave_fd is not None:
            try:
                os.close(self._slave_fd)
            except OSError:
                pass
            self._slave_fd = None

    def close(self) -> None:
        """Call only after every thread using the transport has stopped."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._close_slave()
            if self._owns_fd:
                try:
                    os.close(self._fd)
                except OSError:
                    pass
            elif not self._hung_up:
                # Not ours to close (umockdev keeps it): detach it instead.
                null = os.open(os.devnull, os.O_RDWR)
                try:
                    os.dup2(null, self._fd)
                finally:
                    os.close(null)


def _ptsname(fd: int) -> str:
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptsname.restype = ctypes.c_char_p
    name = libc.ptsname(fd)
    if not name:
        raise OSError(ctypes.get_errno(), "ptsname failed")
    return name.decode()
