"""umockdev serial rig: the same ports through umockdev's preload library.

The process must run under the preload (`umockdev-wrapper CMD`, or
LD_PRELOAD=libumockdev-preload.so.0 set before it started); it then builds
a `UMockdevTestbed` in itself with libumockdev via ctypes. The preload
redirects /sys and /dev for every thread of the process, so the SDK's own
discovery and open paths see the testbed. No root needed.

Traps handled here:
- Without an ioctl handler every ioctl() on the node fails with ENOTTY
  (TIOCEXCL, TIOCNXCL, FIONBIO...). Each node gets a `UMockdevIoctlBase`
  whose "handle-ioctl" runs the request on the real pty
  (umockdev_ioctl_client_execute) and completes it; a GLib main loop in a
  thread serves them. The handler is a few lines of C built on first use
  (so it needs no Python lock: an SDK call that holds the interpreter lock
  across its ioctl() would otherwise deadlock); without a compiler a ctypes
  callback is used instead.
- The testbed owns the pty master fds and closes them itself: an unplug
  dup2()s /dev/null over the master instead, and a replug must use a new
  tty name.
- Termios calls (tcsetattr, tcflush) go through glibc's internal ioctl and
  never reach the handler; raw ioctl() calls do.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import fcntl
import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
from ctypes import (CFUNCTYPE, POINTER, byref, c_char_p, c_int, c_long, c_uint32, c_ulong,
                    c_void_p)
from typing import Sequence

from .device import SimDevice
from .rig import CURRENT_PID, CURRENT_VID, LEGACY_PID, LEGACY_VID, SimPort
from .transport import PtyTransport

PRELOAD = "libumockdev-preload.so.0"
TIOCGPTPEER = 0x5441

_C_HANDLER = r"""
#include <errno.h>
typedef struct { unsigned int domain; int code; char *message; } GError;
extern int umockdev_ioctl_client_execute(void *client, int *errno_, GError **error);
extern void umockdev_ioctl_client_complete(void *client, long res, int errno_);
extern unsigned long umockdev_ioctl_client_get_request(void *client);
extern void g_error_free(GError *);
extern unsigned long g_signal_connect_data(void *instance, const char *signal, void *handler,
                                           void *data, void *destroy, int flags);
#define RING 1024
#define NFAIL 16
static unsigned long ring[RING];
static volatile long calls;
static volatile unsigned long fail_req[NFAIL];
static volatile int fail_errno[NFAIL];

static int on_ioctl(void *base, void *client, void *data) {
    unsigned long req = umockdev_ioctl_client_get_request(client);
    long n = __sync_fetch_and_add(&calls, 1);
    ring[n % RING] = req;
    for (int i = 0; i < NFAIL; i++) {
        if (fail_errno[i] && fail_req[i] == req) {
            umockdev_ioctl_client_complete(client, -1, fail_errno[i]);
            return 1;
        }
    }
    int e = 0;
    GError *err = 0;
    int r = umockdev_ioctl_client_execute(client, &e, &err);
    if (err) { g_error_free(err); r = -1; e = EIO; }
    umockdev_ioctl_client_complete(client, r, r == -1 ? e : 0);
    return 1;
}
unsigned long corvane_sim_connect(void *handler) {
    return g_signal_connect_data(handler, "handle-ioctl", (void *)on_ioctl, 0, 0, 0);
}
long corvane_sim_calls(void) { return calls; }
unsigned long corvane_sim_request(long i) { return ring[i % RING]; }
int corvane_sim_fail(unsigned long req, int err) {
    for (int i = 0; i < NFAIL; i++)
        if (fail_req[i] == req || !fail_errno[i]) { fail_req[i] = req; fail_errno[i] = err; return 0; }
    return -1;
}
void corvane_sim_clear_fails(void) { for (int i = 0; i < NFAIL; i++) fail_errno[i] = 0; }
"""


class UMockdevError(RuntimeError):
    pass


class _GError(ctypes.Structure):
    _fields_ = [("domain", c_uint32), ("code", c_int), ("message", c_char_p)]


_PErr = POINTER(POINTER(_GError))


def preload_active() -> bool:
    return "libumockdev-preload" in os.environ.get("LD_PRELOAD", "")


def available() -> str | None:
    """None when the rig can run in this process, else why not."""
    if not preload_active():
        return "not running under umockdev-wrapper (LD_PRELOAD)"
    try:
        _Lib.get()
    except OSError as e:
        return f"libumockdev not loadable: {e}"
    return None


def wrapper_command(cmd: Sequence[str]) -> list[str]:
    return [shutil.which("umockdev-wrapper") or "umockdev-wrapper", *cmd]


class _Lib:
    _inst: "_Lib | None" = None
    _lock = threading.Lock()

    @classmethod
    def get(cls) -> "_Lib":
        with cls._lock:
            if cls._inst is None:
                cls._inst = cls()
            return cls._inst

    def __init__(self):
        G = ctypes.RTLD_GLOBAL
        self.glib = ctypes.CDLL("libglib-2.0.so.0", mode=G)
        self.gobj = ctypes.CDLL("libgobject-2.0.so.0", mode=G)
        self.um = um = ctypes.CDLL("libumockdev.so.0", mode=G)
        um.umockdev_testbed_new.restype = c_void_p
        um.umockdev_testbed_add_from_string.argtypes = [c_void_p, c_char_p, _PErr]
        um.umockdev_testbed_get_dev_fd.argtypes = [c_void_p, c_char_p]
        um.umockdev_testbed_get_root_dir.argtypes = [c_void_p]
        um.umockdev_testbed_get_root_dir.restype = c_void_p
        um.umockdev_testbed_remove_device.argtypes = [c_void_p, c_char_p]
        um.umockdev_testbed_attach_ioctl.argtypes = [c_void_p, c_char_p, c_void_p, _PErr]
        um.umockdev_testbed_detach_ioctl.argtypes = [c_void_p, c_char_p, _PErr]
        um.umockdev_ioctl_base_new.restype = c_void_p
        um.umockdev_ioctl_client_execute.argtypes = [c_void_p, POINTER(c_int), _PErr]
        um.umockdev_ioctl_client_execute.restype = c_int
        um.umockdev_ioctl_client_complete.argtypes = [c_void_p, c_long, c_int]
        um.umockdev_ioctl_client_get_request.argtypes = [c_void_p]
        um.umockdev_ioctl_client_get_request.restype = c_ulong
        g = self.glib
        g.g_main_loop_new.argtypes = [c_void_p, c_int]
        g.g_main_loop_new.restype = c_void_p
        g.g_main_loop_run.argtypes = [c_void_p]
        g.g_main_loop_quit.argtypes = [c_void_p]
        g.g_main_loop_unref.argtypes = [c_void_p]
        g.g_main_loop_is_running.argtypes = [c_void_p]
        g.g_free.argtypes = [c_void_p]
        g.g_error_free.argtypes = [c_void_p]
        self.gobj.g_object_unref.argtypes = [c_void_p]
        self.gobj.g_signal_connect_data.argtypes = [c_void_p, c_char_p, c_void_p, c_void_p,
                                                    c_void_p, c_int]
        self.gobj.g_signal_connect_data.restype = c_ulong
        self.native = self._build_native()
        self._py_requests: list[int] = []
        self._py_fail: dict[int, int] = {}
        self._py_cb = None

    def _build_native(self):
        cc = shutil.which("cc") or shutil.which("gcc")
        if not cc or os.environ.get("CORVANE_SIM_UMOCKDEV_PYHANDLER") == "1":
            return None
        tag = hashlib.sha1(_C_HANDLER.encode()).hexdigest()[:12]
        out = os.path.join(tempfile.gettempdir(), f"corvane-sim-ioctl-{tag}-{os.getuid()}.so")
        if not os.path.exists(out):
            d = tempfile.mkdtemp(prefix="corvane-sim-cc-")
            try:
                src = os.path.join(d, "h.c")
                with open(src, "w") as f:
                    f.write(_C_HANDLER)
                subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", os.path.join(d, "h.so"), src],
                               check=True, capture_output=True, timeout=60)
                os.replace(os.path.join(d, "h.so"), out)
            except (OSError, subprocess.SubprocessError):
                return None
            finally:
                shutil.rmtree(d, ignore_errors=True)
        lib = ctypes.CDLL(out)
        lib.corvane_sim_connect.argtypes = [c_void_p]
        lib.corvane_sim_connect.restype = c_ulong
        lib.corvane_sim_calls.restype = c_long
        lib.corvane_sim_request.argtypes = [c_long]
        lib.corvane_sim_request.restype = c_ulong
        lib.corvane_sim_fail.argtypes = [c_ulong, c_int]
        return lib

    def connect_passthrough(self, handler: int) -> None:
        if self.native is not None:
            self.native.corvane_sim_connect(handler)
            return
        if self._py_cb is None:
            um = self.um

            def on_ioctl(base, client, data):
                req = um.umockdev_ioctl_client_get_request(client)
                self._py_requests.append(req)
                if req in self._py_fail:
                    um.umockdev_ioctl_client_complete(client, -1, self._py_fail[req])
                    return 1
                e = c_int(0)
                err = POINTER(_GError)()
                r = um.umockdev_ioctl_client_execute(client, byref(e), byref(err))
                if err:
                    self.glib.g_error_free(err)
                    r, e.value = -1, 5
                um.umockdev_ioctl_client_complete(client, r, e.value if r == -1 else 0)
                return 1

            self._py_cb = CFUNCTYPE(c_int, c_void_p, c_void_p, c_void_p)(on_ioctl)
        self.gobj.g_signal_connect_data(handler, b"handle-ioctl",
                                        ctypes.cast(self._py_cb, c_void_p), None, None, 0)

    def requests(self) -> list[int]:
        if self.native is None:
            return list(self._py_requests)
        n = self.native.corvane_sim_calls()
        return [self.native.corvane_sim_request(i) for i in range(max(0, n - 1024), n)]

    def fail_request(self, request: int, err: int) -> None:
        if self.native is None:
            self._py_fail[request] = err
        elif self.native.corvane_sim_fail(request, err) != 0:
            raise UMockdevError("too many failing requests")

    def clear_fails(self) -> None:
        if self.native is None:
            self._py_fail.clear()
        else:
            self.native.corvane_sim_clear_fails()

    def check(self, ok: int, err) -> None:
        if not ok or err:
            msg = err.contents.message.decode(errors="replace") if err else "failed"
            if err:
                self.glib.g_error_free(err)
            raise UMockdevError(msg)


def _attr(key: str, value: str) -> str:
    return f"A: {key}={value}\\n\n"


class UMockdevRig:
    """Serial ports in a umockdev testbed of this process.

    API like `NamespaceRig`: `add_usb_serial`, `add_corvane`, `add_tty`,
    `ports`, `close`; `SimPort.unplug()` hangs up and removes the device.
    Listing order of /sys/class/tty is the testbed directory's (unspecified).
    """

    def __init__(self):
        reason = available()
        if reason:
            raise UMockdevError(reason)
        self.lib = _Lib.get()
        self.ports: list[SimPort] = []
        self._tb: int | None = None
        self._loop: int | None = None
        self._loop_thread: threading.Thread | None = None
        self._handlers: dict[str, int] = {}
        self._lock = threading.RLock()
        self._next_usb = 1
        self._next_minor = 0
        self._used: set[str] = set()
        self.root_dir = ""

    def __enter__(self) -> "UMockdevRig":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    def start(self) -> "UMockdevRig":
        um, g = self.lib.um, self.lib.glib
        self._tb = um.umockdev_testbed_new()
        p = um.umockdev_testbed_get_root_dir(self._tb)
        self.root_dir = ctypes.string_at(p).decode()
        g.g_free(p)
        self._ensure_class_dir()
        self._loop = g.g_main_loop_new(None, 0)
        self._loop_thread = threading.Thread(target=g.g_main_loop_run, args=(self._loop,),
                                             name="sim-umockdev-loop", daemon=True)
        self._loop_thread.start()
        return self

    def close(self) -> None:
        with self._lock:
            if self._tb is None:
                return
            um, g = self.lib.um, self.lib.glib
            for p in self.ports:
                if p.device is not None:
                    p.device.close()
            for p in self.ports:
                p.transport.close()     # dup2 /dev/null over masters still live
            for dev, h in self._handlers.items():
                err = POINTER(_GError)()
                um.umockdev_testbed_detach_ioctl(self._tb, dev.encode(), byref(err))
                if err:
                    g.g_error_free(err)
                self.lib.gobj.g_object_unref(h)
            self._handlers.clear()
            g.g_main_loop_quit(self._loop)
            self._loop_thread.join(2.0)
            g.g_main_loop_unref(self._loop)
            self.lib.gobj.g_object_unref(self._tb)   # closes masters, unsets UMOCKDEV_DIR
            self._tb = None
            self.lib.clear_fails()
            self.ports.clear()

    # --- ioctl -------------------------------------------------------------

    def ioctl_requests(self) -> list[int]:
        """ioctl request codes seen on emulated nodes (all rigs of the process)."""
        return self.lib.requests()

    def fail_ioctl(self, request: int, err: int) -> None:
        """From now on the ioctl `request` on any emulated node fails with `err`."""
        self.lib.fail_request(request, err)

    def _attach(self, dev: str) -> None:
        h = self.lib.um.umockdev_ioctl_base_new()
        self.lib.connect_passthrough(h)
        err = POINTER(_GError)()
        self.lib.check(self.lib.um.umockdev_testbed_attach_ioctl(self._tb, dev.encode(), h,
                                                                 byref(err)), err)
        self._handlers[dev] = h

    # --- ports -------------------------------------------------------------

    def _add(self, text: str) -> None:
        err = POINTER(_GError)()
        self.lib.check(self.lib.um.umockdev_testbed_add_from_string(self._tb, text.encode(),
                                                                    byref(err)), err)

    def _check_names(self, names: Sequence[str]) -> None:
        for n in names:
            if not n or "/" in n:
                raise ValueError(f"bad tty name {n!r}")
            if n in self._used:
                raise FileExistsError(f"tty name {n!r} was used in this testbed (replug "
                                      "needs a new name)")

    def _tty_records(self, parent: str | None, names: Sequence[str]) -> tuple[str, list[str]]:
        text, dirs = "", []
        for i, n in enumerate(names):
            base = parent if parent is not None else "/devices/virtual"
            path = f"{base}/tty/{n}"
            minor = self._next_minor
            self._next_minor += 1
            text += f"P: {path}\n"
            if i == 0:
                text += f"N: {n}\n"
            text += f"E: DEVNAME=/dev/{n}\nE: SUBSYSTEM=tty\nE: MAJOR=166\nE: MINOR={minor}\n"
            text += f"A: dev=166:{minor}\\n\n\n"
            dirs.append("/sys" + path)
        return text, dirs

    def _finish(self, names: Sequence[str], device, text: str, sys_dirs: list[str],
                usb_dir: str | None) -> SimPort:
        self._add(text)
        master = self.lib.um.umockdev_testbed_get_dev_fd(self._tb, f"/dev/{names[0]}".encode())
        if master < 0:
            raise UMockdevError(f"no pty for /dev/{names[0]}")
        node = os.path.join(self.root_dir, "dev", names[0])
        target = os.readlink(node)
        for alias in names[1:]:
            os.symlink(target, os.path.join(self.root_dir, "dev", alias))
        # A slave kept open by the simulator (see PtyTransport): umockdev
        # closes its own right after openpty.
        try:
            slave = fcntl.ioctl(master, TIOCGPTPEER, os.O_RDWR | os.O_NOCTTY)
        except OSError:
            slave = None
        # Kept past an unplug too, so that the pts number stays taken until
        # the rig closes: the testbed aborts if a later pty reuses a number
        # it has seen (its .ptymap entry exists already).
        transport = PtyTransport(master, slave, owns_fd=False, hold_slave=slave is not None,
                                 keep_slave_on_hangup=True)
        if device is True:
            device = SimDevice(name=names[0])
        if device:
            device.attach(transport)
        else:
            device = None
        port = SimPort(name=names[0], path="/dev/" + names[0], aliases=list(names[1:]),
                       transport=transport, device=device, _rig=self)
        port.sysfs_tty = [d for d in sys_dirs if "/tty/" in d]
        port.usb_dir = usb_dir
        port._sys_dirs = sys_dirs
        port._dev_nodes = ["/dev/" + n for n in names]
        for n in names:
            self._attach("/dev/" + n)
        self._used.update(names)
        self.ports.append(port)
        return port

    def add_usb_serial(self, name: str = "ttyACM0", *, vid: int = CURRENT_VID,
                       pid: int = CURRENT_PID, serial: str | None = "CV0001",
                       manufacturer: str | None = "Corvane", product: str | None = "Corvane EEG",
                       aliases: Sequence[str] = (), device: SimDevice | bool = True,
                       interface_number: int = 0) -> SimPort:
        with self._lock:
            names = [name, *aliases]
            self._check_names(names)
            n = self._next_usb
            self._next_usb += 1
            usb = f"/devices/pci0000:00/0000:00:14.0/usb1/1-{n}"
            intf = f"{usb}/1-{n}:1.{interface_number}"
            text = f"P: {usb}\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
            text += f"E: PRODUCT={vid:x}/{pid:x}/100\nE: BUSNUM=001\nE: DEVNUM={n + 1:03d}\n"
            text += _attr("idVendor", f"{vid:04x}") + _attr("idProduct", f"{pid:04x}")
            text += _attr("bcdDevice", "0100") + _attr("busnum", "1")
            text += _attr("devnum", str(n + 1)) + _attr("devpath", str(n))
            for k, v in (("serial", serial), ("manufacturer", manufacturer),
                         ("product", product)):
                if v is not None:
                    text += _attr(k, v)
            text += "\n"
            text += f"P: {intf}\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
            text += "E: DRIVER=cdc_acm\nE: INTERFACE=2/2/1\n"
            text += _attr("bInterfaceNumber", f"{interface_number:02x}")
            text += _attr("bInterfaceClass", "02") + "\n"
            tty_text, tty_dirs = self._tty_records(intf, names)
            port = self._finish(names, device, text + tty_text,
                                tty_dirs + ["/sys" + intf, "/sys" + usb], "/sys" + usb)
            port.vid, port.pid, port.serial = vid, pid, serial
            port.manufacturer, port.product = manufacturer, product
            return port

    def add_corvane(self, name: str = "ttyACM0", *, legacy: bool = False, **kw) -> SimPort:
        vid, pid = (LEGACY_VID, LEGACY_PID) if legacy else (CURRENT_VID, CURRENT_PID)
        return self.add_usb_serial(name, vid=vid, pid=pid, **kw)

    def add_tty(self, name: str = "ttyS4", *, kind: str = "pnp",
                device: SimDevice | bool = False) -> SimPort:
        """A tty without a USB ancestor ("pnp", "pci" or "virtual")."""
        with self._lock:
            self._check_names([name])
            if kind == "pnp":
                parent = f"/devices/pnp0/00:{self._next_usb + 4:02x}"
                text = f"P: {parent}\nE: SUBSYSTEM=pnp\n" + _attr("id", "PNP0501") + "\n"
            elif kind == "pci":
                parent = f"/devices/pci0000:00/0000:00:1e.{self._next_usb % 8}"
                text = (f"P: {parent}\nE: SUBSYSTEM=pci\n" + _attr("vendor", "0x8086")
                        + _attr("device", "0x7a28") + "\n")
            elif kind == "virtual":
                parent, text = None, ""
            else:
                raise ValueError("kind must be 'pnp', 'pci' or 'virtual'")
            self._next_usb += 1
            tty_text, tty_dirs = self._tty_records(parent, [name])
            dirs = tty_dirs + ([] if parent is None else ["/sys" + parent])
            return self._finish([name], device, text + tty_text, dirs, None)

    def _ensure_class_dir(self) -> None:
        # A real host always has /sys/class/tty; the testbed drops it with its
        # last tty, and an SDK would then see a failed enumeration.
        os.makedirs(os.path.join(self.root_dir, "sys", "class", "tty"), exist_ok=True)

    def _remove(self, port: SimPort) -> None:
        with self._lock:
            if not port.present or self._tb is None:
                return
            port.present = False
            for node in port._dev_nodes:
                h = self._handlers.pop(node, None)
                if h is not None:
                    err = POINTER(_GError)()
                    self.lib.um.umockdev_testbed_detach_ioctl(self._tb, node.encode(), byref(err))
                    if err:
                        self.lib.glib.g_error_free(err)
                    self.lib.gobj.g_object_unref(h)
            for d in port._sys_dirs:
                self.lib.um.umockdev_testbed_remove_device(self._tb, d.encode())
            if port.transport._slave_fd is None:
                # pts number may be reused by the next pty: drop its entry
                stale = os.path.join(self.root_dir, "dev", ".ptymap",
                                     port.slave_path.replace("/", "_"))
                if os.path.lexists(stale):
                    os.unlink(stale)
            for node in port._dev_nodes:
                p = os.path.join(self.root_dir, node.lstrip("/"))
                if os.path.lexists(p):
                    os.unlink(p)
            self._ensure_class_dir()

    def remove(self, port: SimPort) -> None:
        self._remove(port)
