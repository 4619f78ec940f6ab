"""Mount-namespace serial rig: pseudo-terminals presented as USB serial ports.

Inside a private mount namespace (see namespace.py) the rig mounts:

- /sys/class, /sys/bus, /sys/devices: tmpfs copies of the real directories
  (every real entry bound or linked back in) plus a fake USB tree:
  /sys/devices/pci0000:40/0000:40:14.0/usb1/1-N/1-N:1.0/tty/<name>, with
  idVendor, idProduct, serial, manufacturer, product in the USB device dir
  and the usual interface and tty attributes, `device`, `subsystem` and
  `driver` links, /sys/bus/usb/devices/1-N links;
- /sys/class/tty: the host's entries (non-USB: console, tty0, ttyS0, ...)
  and the rig's, listed in the order they were added;
- /dev: a tmpfs with null, zero, full, random, urandom, tty bound in, a new
  devpts instance at /dev/pts (ptmxmode=666), /dev/ptmx -> pts/ptmx,
  /dev/shm, /dev/fd and the std* links; each port's pty slave is bound onto
  /dev/<name> (a character device node, not a symlink).

The simulator holds the pty master of each port (`SimPort.transport`); a
`SimDevice` speaks the protocol on it.
"""

from __future__ import annotations

import os
import shutil
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Iterable, Sequence

from . import namespace as ns
from .device import SimDevice
from .transport import PtyTransport

CURRENT_VID, CURRENT_PID = 0x5243, 0x0008
LEGACY_VID, LEGACY_PID = 0xCAFE, 0x4012

USB_HOST = "pci0000:40/0000:40:14.0"   # fake xHCI controller
USB_BUS = 1
ACM_MAJOR, USB_SERIAL_MAJOR, USB_DEV_MAJOR, RFCOMM_MAJOR = 166, 188, 189, 216

_DEV_NODES = ("null", "zero", "full", "random", "urandom", "tty")


def _write(path: str, text: str) -> None:
    with open(path, "w") as f:
        f.write(text)


def _relink(target: str, link: str) -> None:
    os.symlink(os.path.relpath(target, os.path.dirname(link)), link)


@dataclass
class SimPort:
    """One serial port of the rig."""

    name: str                       # e.g. "ttyACM0"
    path: str                       # e.g. "/dev/ttyACM0"
    aliases: list[str]              # further names of the same port
    transport: PtyTransport
    device: SimDevice | None
    vid: int | None = None          # None for a non-USB tty
    pid: int | None = None
    serial: str | None = None
    manufacturer: str | None = None
    product: str | None = None
    sysfs_tty: list[str] = field(default_factory=list)   # resolved tty dirs
    usb_dir: str | None = None      # the USB device dir (idVendor lives here)
    present: bool = True
    _rig: "NamespaceRig | None" = field(default=None, repr=False)
    _dev_nodes: list[str] = field(default_factory=list, repr=False)
    _sys_links: list[str] = field(default_factory=list, repr=False)
    _sys_dirs: list[str] = field(default_factory=list, repr=False)

    @property
    def paths(self) -> list[str]:
        return ["/dev/" + n for n in [self.name, *self.aliases]]

    @property
    def slave_path(self) -> str:
        return self.transport.slave_name

    def unplug(self, remove: bool = True) -> None:
        """Hangs up the line (host readers see end of data, writes fail with
        EIO) and, with `remove`, deletes the port's /dev and /sys entries as
        udev would."""
        if self.device is not None:
            self.device.unplug()
        else:
            self.transport.hangup()
        if remove and self._rig is not None:
            self._rig._remove(self)


class NamespaceRig:
    """Fake /sys and /dev for serial ports, inside a private mount namespace.

    Use as a context manager or call `start()` / `close()`. `close()` stops
    every simulated device and unmounts everything the rig mounted.
    """

    def __init__(self, *, mirror_host_ttys: bool = True, node: str = "bind"):
        if node not in ("bind", "symlink"):
            raise ValueError("node must be 'bind' or 'symlink'")
        self.mirror_host_ttys = mirror_host_ttys
        self.node = node
        self.ports: list[SimPort] = []
        self._lock = threading.RLock()
        self._root: str | None = None
        self._mounts: list[str] = []     # top-level mounts, unmounted in reverse
        self._overlaid: set[str] = set()
        self._tty_entries: list[tuple[str, str]] = []   # (name, link text), listing order
        self._newest_first = True
        self._next_usb_port = 1
        self._next_minor = {ACM_MAJOR: 0, USB_SERIAL_MAJOR: 0}
        self._next_pnp = 5
        self._started = False

    # --- lifecycle -------------------------------------------------------

    def __enter__(self) -> "NamespaceRig":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    def start(self) -> "NamespaceRig":
        if self._started:
            return self
        if not ns.in_private_namespace():
            raise ns.NamespaceError(
                "not in a private mount namespace (see tests/sim/README.md)")
        ns.make_private("/")
        self._started = True
        try:
            self._root = tempfile.mkdtemp(prefix="corvane-sim-")
            ns.mount("corvane-sim", self._root, "tmpfs", 0, "mode=755")
            self._mounts.append(self._root)
            self._real_sys = os.path.join(self._root, "realsys")
            os.mkdir(self._real_sys)
            ns.bind("/sys", self._real_sys)
            self._real_dev = os.path.join(self._root, "realdev")
            os.mkdir(self._real_dev)
            ns.bind("/dev", self._real_dev)
            self._newest_first = self._probe_order()
            self._setup_sys()
            self._setup_dev()
        except BaseException:
            self.close()
            raise
        return self

    def close(self) -> None:
        with self._lock:
            for p in self.ports:
                if p.device is not None:
                    p.device.close()
            for p in self.ports:
                p.transport.close()
            self.ports.clear()
            for m in reversed(self._mounts):
                try:
                    ns.umount(m)
                except OSError:
                    pass
            self._mounts.clear()
            self._overlaid.clear()
            if self._root is not None:
                try:
                    os.rmdir(self._root)
                except OSError:
                    pass
                self._root = None
            self._started = False

    def _probe_order(self) -> bool:
        d = os.path.join(self._root, "order-probe")
        os.mkdir(d)
        for n in ("a", "b"):
            open(os.path.join(d, n), "w").close()
        first = os.listdir(d)[0]
        shutil.rmtree(d)
        return first == "b"

    # --- /sys ------------------------------------------------------------

    def _overlay(self, path: str, exclude: Iterable[str] = ()) -> None:
        """Replaces the real sysfs dir `path` by a tmpfs holding the same
        entries (dirs and files bound, links copied), minus `exclude`."""
        if path in self._overlaid:
            return
        real = os.path.join(self._real_sys, os.path.relpath(path, "/sys"))
        ns.mount("corvane-sim", path, "tmpfs", 0, "mode=755")
        self._mounts.append(path)
        self._overlaid.add(path)
        skip = set(exclude)
        for entry in os.scandir(real):
            if entry.name in skip:
                continue
            dst = os.path.join(path, entry.name)
            if entry.is_symlink():
                os.symlink(os.readlink(entry.path), dst)
            elif entry.is_dir():
                os.mkdir(dst)
                ns.bind(entry.path, dst)
            else:
                open(dst, "w").close()
                ns.bind(entry.path, dst)

    def _setup_sys(self) -> None:
        self._overlay("/sys/class", exclude=("tty",))
        os.mkdir("/sys/class/tty")
        if self.mirror_host_ttys:
            real_tty = os.path.join(self._real_sys, "class", "tty")
            for name in sorted(os.listdir(real_tty)):
                link = os.path.join(real_tty, name)
                if os.path.islink(link):
                    self._tty_entries.append((name, os.readlink(link)))
        self._overlay("/sys/bus", exclude=("usb", "usb-serial"))
        for d in ("usb/devices", "usb/drivers/usb", "usb/drivers/cdc_acm",
                  "usb-serial/devices", "usb-serial/drivers/ftdi_sio"):
            os.makedirs(os.path.join("/sys/bus", d))
        self._overlay("/sys/devices")
        host = os.path.join("/sys/devices", USB_HOST)
        root_hub = os.path.join(host, f"usb{USB_BUS}")
        os.makedirs(root_hub)
        _write(os.path.join(host, "vendor"), "0x8086\n")
        _write(os.path.join(host, "device"), "0x7ae0\n")
        _write(os.path.join(host, "class"), "0x0c0330\n")
        self._usb_attrs(root_hub, 0x1D6B, 0x0002, None, "Linux Foundation",
                        "xHCI Host Controller", devnum=1, devpath="0")
        self._write_tty_listing()

    def _usb_attrs(self, d: str, vid: int, pid: int, serial: str | None,
                   manufacturer: str | None, product: str | None, *, devnum: int,
                   devpath: str) -> None:
        attrs = {
            "idVendor": f"{vid:04x}", "idProduct": f"{pid:04x}", "bcdDevice": "0100",
            "bDeviceClass": "02" if devpath != "0" else "09", "bDeviceSubClass": "00",
            "bDeviceProtocol": "00", "bNumConfigurations": "1", "bNumInterfaces": " 2",
            "bConfigurationValue": "1", "bMaxPacketSize0": "64", "speed": "12",
            "version": " 2.00", "busnum": str(USB_BUS), "devnum": str(devnum),
            "devpath": devpath, "maxchild": "0", "removable": "removable",
        }
        if serial is not None:
            attrs["serial"] = serial
        if manufacturer is not None:
            attrs["manufacturer"] = manufacturer
        if product is not None:
            attrs["product"] = product
        for k, v in attrs.items():
            _write(os.path.join(d, k), v + "\n")
        _write(os.path.join(d, "dev"), f"{USB_DEV_MAJOR}:{devnum - 1}\n")
        _write(os.path.join(d, "uevent"),
               f"MAJOR={USB_DEV_MAJOR}\nMINOR={devnum - 1}\n"
               f"DEVNAME=bus/usb/{USB_BUS:03d}/{devnum:03d}\nDEVTYPE=usb_device\n"
               f"DRIVER=usb\nPRODUCT={vid:x}/{pid:x}/100\nTYPE=2/0/0\n"
               f"BUSNUM={USB_BUS:03d}\nDEVNUM={devnum:03d}\n")
        _relink("/sys/bus/usb", os.path.join(d, "subsystem"))
        _relink("/sys/bus/usb/drivers/usb", os.path.join(d, "driver"))
        os.symlink(os.path.relpath(d, "/sys/bus/usb/devices"),
                   os.path.join("/sys/bus/usb/devices", os.path.basename(d)))

    def _write_tty_listing(self) -> None:
        """Rewrites /sys/class/tty so that it lists entries in
        `_tty_entries` order whatever order the tmpfs lists in."""
        d = "/sys/class/tty"
        for name in os.listdir(d):
            os.unlink(os.path.join(d, name))
        entries = list(reversed(self._tty_entries)) if self._newest_first else self._tty_entries
        for name, target in entries:
            os.symlink(target, os.path.join(d, name))

    # --- /dev ------------------------------------------------------------

    def _setup_dev(self) -> None:
        ns.mount("corvane-sim-dev", "/dev", "tmpfs", ns.MS_NOSUID, "mode=755")
        self._mounts.append("/dev")
        for n in _DEV_NODES:
            src = os.path.join(self._real_dev, n)
            if os.path.exists(src):
                open(os.path.join("/dev", n), "w").close()
                ns.bind(src, os.path.join("/dev", n))
        os.mkdir("/dev/pts")
        ns.mount("devpts", "/dev/pts", "devpts", ns.MS_NOSUID | ns.MS_NOEXEC,
                 "newinstance,ptmxmode=0666,mode=0620,gid=5")
        os.symlink("pts/ptmx", "/dev/ptmx")
        os.mkdir("/dev/shm", 0o1777)
        ns.mount("corvane-sim-shm", "/dev/shm", "tmpfs", ns.MS_NOSUID | ns.MS_NODEV,
                 "mode=1777")
        os.symlink("/proc/self/fd", "/dev/fd")
        for i, n in enumerate(("stdin", "stdout", "stderr")):
            os.symlink(f"/proc/self/fd/{i}", f"/dev/{n}")

    def _make_node(self, name: str, slave: str) -> str:
        path = os.path.join("/dev", name)
        if os.path.lexists(path):
            raise FileExistsError(f"{path} exists already")
        if self.node == "symlink":
            os.symlink(slave, path)
        else:
            open(path, "w").close()
            ns.bind(slave, path)
        return path

    # --- ports -----------------------------------------------------------

    def _check_name(self, name: str) -> None:
        if not name or "/" in name or name in (".", ".."):
            raise ValueError(f"bad tty name {name!r}")
        if any(n == name for n, _ in self._tty_entries) or os.path.lexists("/dev/" + name):
            raise FileExistsError(f"tty name {name!r} is in use")

    def _new_port(self, name: str, aliases: Sequence[str], device) -> SimPort:
        transport = PtyTransport()
        if device is True:
            device = SimDevice(name=name)
        if device:
            device.attach(transport)
        else:
            device = None
        return SimPort(name=name, path="/dev/" + name, aliases=list(aliases),
                       transport=transport, device=device, _rig=self)

    def add_usb_serial(self, name: str = "ttyACM0", *, vid: int = CURRENT_VID,
                       pid: int = CURRENT_PID, serial: str | None = "CV0001",
                       manufacturer: str | None = "Corvane", product: str | None = "Corvane EEG",
                       aliases: Sequence[str] = (), device: SimDevice | bool = True,
                       interface_number: int = 0, layout: str = "acm") -> SimPort:
        """Plugs a USB serial port in.

        `device`: True makes a new SimDevice on the port, a SimDevice is
        attached as given, False leaves the pty master to the test.
        `aliases`: further tty names of the same interface and line (e.g.
        "tty.usbmodem2" beside "cu.usbmodem2").
        `layout`: "acm" (tty under the interface, like cdc_acm) or
        "usb-serial" (interface/ttyUSBn/tty/ttyUSBn, like ftdi_sio).
        """
        if layout not in ("acm", "usb-serial"):
            raise ValueError("layout must be 'acm' or 'usb-serial'")
        with self._lock:
            self._require_started()
            names = [name, *aliases]
            for n in names:
                self._check_name(n)
            usb_port = self._next_usb_port
            self._next_usb_port += 1
            dev_name = f"{USB_BUS}-{usb_port}"
            usb_dir = os.path.join("/sys/devices", USB_HOST, f"usb{USB_BUS}", dev_name)
            os.makedirs(usb_dir)
            self._usb_attrs(usb_dir, vid, pid, serial, manufacturer, product,
                            devnum=usb_port + 1, devpath=str(usb_port))
            intf_name = f"{dev_name}:1.{interface_number}"
            intf = os.path.join(usb_dir, intf_name)
            os.mkdir(intf)
            for k, v in {"bInterfaceNumber": f"{interface_number:02x}",
                         "bInterfaceClass": "02" if layout == "acm" else "ff",
                         "bInterfaceSubClass": "02" if layout == "acm" else "ff",
                         "bInterfaceProtocol": "01" if layout == "acm" else "ff",
                         "bAlternateSetting": " 0", "bNumEndpoints": "01"}.items():
                _write(os.path.join(intf, k), v + "\n")
            driver = "cdc_acm" if layout == "acm" else "ftdi_sio"
            _write(os.path.join(intf, "uevent"),
                   f"DEVTYPE=usb_interface\nDRIVER={driver}\nPRODUCT={vid:x}/{pid:x}/100\n"
                   f"TYPE=2/0/0\nINTERFACE=2/2/1\n"
                   f"MODALIAS=usb:v{vid:04X}p{pid:04X}d0100dc02dsc00dp00ic02isc02ip01"
                   f"in{interface_number:02X}\n")
            _relink("/sys/bus/usb", os.path.join(intf, "subsystem"))
            if layout == "acm":
                _relink("/sys/bus/usb/drivers/cdc_acm", os.path.join(intf, "driver"))
            else:
                _relink("/sys/bus/usb/drivers/ftdi_sio", os.path.join(intf, "driver"))
            os.symlink(os.path.relpath(intf, "/sys/bus/usb/devices"),
                       os.path.join("/sys/bus/usb/devices", intf_name))

            port = self._new_port(name, aliases, device)
            port.vid, port.pid, port.serial = vid, pid, serial
            port.manufacturer, port.product, port.usb_dir = manufacturer, product, usb_dir
            port._sys_dirs.append(usb_dir)
            port._sys_links += [os.path.join("/sys/bus/usb/devices", dev_name),
                                os.path.join("/sys/bus/usb/devices", intf_name)]
            major = ACM_MAJOR if layout == "acm" else USB_SERIAL_MAJOR
            for n in names:
                if layout == "acm":
                    parent = intf
                else:
                    parent = os.path.join(intf, n)
                    os.mkdir(parent)
                    _relink("/sys/bus/usb-serial", os.path.join(parent, "subsystem"))
                    _relink("/sys/bus/usb-serial/drivers/ftdi_sio",
                            os.path.join(parent, "driver"))
                    os.symlink(os.path.relpath(parent, "/sys/bus/usb-serial/devices"),
                               os.path.join("/sys/bus/usb-serial/devices", n))
                    port._sys_links.append(os.path.join("/sys/bus/usb-serial/devices", n))
                tty_dir = self._tty_dir(os.path.join(parent, "tty", n), n, major, parent)
                port.sysfs_tty.append(tty_dir)
            self._attach_nodes(port, names)
            return port

    def add_corvane(self, name: str = "ttyACM0", *, legacy: bool = False, **kw) -> SimPort:
        """A port of the device family: current identity, or legacy."""
        vid, pid = (LEGACY_VID, LEGACY_PID) if legacy else (CURRENT_VID, CURRENT_PID)
        return self.add_usb_serial(name, vid=vid, pid=pid, **kw)

    def add_tty(self, name: str = "ttyS4", *, kind: str = "pnp",
                device: SimDevice | bool = False) -> SimPort:
        """A serial port with no USB ancestor, backed by a pty like the others.

        kind: "pnp" (a legacy UART, /sys/devices/pnp1/00:NN/tty/<name>),
        "pci" (a PCI UART with PCI vendor/device files but no idVendor) or
        "virtual" (/sys/devices/virtual/tty/<name>, like rfcomm0).
        """
        with self._lock:
            self._require_started()
            self._check_name(name)
            port = self._new_port(name, (), device)
            if kind == "pnp":
                parent = f"/sys/devices/pnp1/00:{self._next_pnp:02x}"
                self._next_pnp += 1
                os.makedirs(parent)
                _write(os.path.join(parent, "id"), "PNP0501\n")
                port._sys_dirs.append(parent)
            elif kind == "pci":
                parent = os.path.join("/sys/devices", USB_HOST.split("/")[0],
                                      f"0000:40:1e.{self._next_pnp % 8}")
                self._next_pnp += 1
                os.makedirs(parent)
                _write(os.path.join(parent, "vendor"), "0x8086\n")
                _write(os.path.join(parent, "device"), "0x7a28\n")
                port._sys_dirs.append(parent)
            elif kind == "virtual":
                self._overlay("/sys/devices/virtual/tty")
                parent = None
            else:
                raise ValueError("kind must be 'pnp', 'pci' or 'virtual'")
            if parent is None:
                tty_dir = self._tty_dir(os.path.join("/sys/devices/virtual/tty", name), name,
                                        RFCOMM_MAJOR, None)
                port._sys_dirs.append(tty_dir)
            else:
                tty_dir = self._tty_dir(os.path.join(parent, "tty", name), name, 4, parent)
            port.sysfs_tty.append(tty_dir)
            self._attach_nodes(port, [name])
            return port

    def _tty_dir(self, tty_dir: str, name: str, major: int, parent: str | None) -> str:
        os.makedirs(tty_dir)
        minor = self._next_minor.get(major, 64)
        self._next_minor[major] = minor + 1
        _write(os.path.join(tty_dir, "dev"), f"{major}:{minor}\n")
        _write(os.path.join(tty_dir, "uevent"),
               f"MAJOR={major}\nMINOR={minor}\nDEVNAME={name}\n")
        _relink("/sys/class/tty", os.path.join(tty_dir, "subsystem"))
        if parent is not None:
            _relink(parent, os.path.join(tty_dir, "device"))
        self._tty_entries.append(
            (name, os.path.relpath(tty_dir, "/sys/class/tty")))
        return tty_dir

    def _attach_nodes(self, port: SimPort, names: Sequence[str]) -> None:
        for n in names:
            port._dev_nodes.append(self._make_node(n, port.slave_path))
            port._sys_links.append(os.path.join("/sys/class/tty", n))
        self._write_tty_listing()
        self.ports.append(port)

    def _require_started(self) -> None:
        if not self._started:
            raise RuntimeError("rig not started")

    def _remove(self, port: SimPort) -> None:
        with self._lock:
            if not port.present or not self._started:
                return
            port.present = False
            for node in port._dev_nodes:
                if self.node == "bind":
                    try:
                        ns.umount(node)
                    except OSError:
                        pass
                try:
                    os.unlink(node)
                except FileNotFoundError:
                    pass
            names = {os.path.basename(l) for l in port._sys_links
                     if l.startswith("/sys/class/tty/")}
            self._tty_entries = [(n, t) for n, t in self._tty_entries if n not in names]
            for link in port._sys_links:
                if link.startswith("/sys/class/tty/"):
                    continue
                try:
                    os.unlink(link)
                except FileNotFoundError:
                    pass
            self._write_tty_listing()
            for d in port._sys_dirs:
                shutil.rmtree(d, ignore_errors=True)

    def remove(self, port: SimPort) -> None:
        """Removes a port's nodes without hanging up its line first."""
        self._remove(port)

    # --- views as the SDK will see them -----------------------------------

    @staticmethod
    def usb_ancestor(tty_name: str) -> str | None:
        """The first ancestor of realpath(/sys/class/tty/<name>) holding
        idVendor and idProduct, or None."""
        d = os.path.realpath(os.path.join("/sys/class/tty", tty_name))
        while d.startswith("/sys/devices/") and d != "/sys/devices":
            if os.path.isfile(os.path.join(d, "idVendor")) and \
                    os.path.isfile(os.path.join(d, "idProduct")):
                return d
            d = os.path.dirname(d)
        return None
