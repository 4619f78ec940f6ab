"""The fake BlueZ on a private D-Bus bus.

`BluezRig` starts a dbus-daemon of its own (never the machine's system
bus) and, on it, python-dbusmock with our BlueZ template, run by the
system's python3 (Debian's python3-dbusmock and python3-dbus cannot be
imported by the project's CPython). Both are stopped by pid. Code that
should see the fake as its system bus gets `rig.env` (DBUS_SYSTEM_BUS_ADDRESS).

    with BluezRig() as rig:                # bus and fake running
        subprocess.run([...], env=rig.env)
    rig = BluezRig(start_bluez=False)     # a bus where org.bluez has no owner

`FakeBluez` (below) drives the fake over dbus-fast from asyncio code.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

TEMPLATE = pathlib.Path(__file__).with_name("bluez_template.py")
SYSTEM_PYTHON = os.environ.get("CORVANE_DBUSMOCK_PYTHON", "/usr/bin/python3")

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


def available() -> str | None:
    """Why the rig cannot run here, or None."""
    if not shutil.which("dbus-daemon"):
        return "dbus-daemon is not installed"
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import dbusmock, dbus"], capture_output=True)
    if probe.returncode != 0:
        return "python3-dbusmock / python3-dbus are not installed for " + SYSTEM_PYTHON
    return None


class BluezRig:
    def __init__(self, start_bluez: bool = True):
        self.start_bluez = start_bluez
        self._dir = tempfile.TemporaryDirectory(prefix="corvane-bluez-")
        self.socket = os.path.join(self._dir.name, "system_bus_socket")
        self.address = "unix:path=" + self.socket
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self._daemon: subprocess.Popen | None = None
        self._mock: subprocess.Popen | None = None
        self.mock_log = os.path.join(self._dir.name, "dbusmock.log")

    def __enter__(self) -> "BluezRig":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> None:
        conf = os.path.join(self._dir.name, "bus.conf")
        with open(conf, "w") as f:
            f.write(_BUS_CONFIG.format(socket=self.socket))
        self._daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _wait(lambda: os.path.exists(self.socket), "dbus-daemon socket")
        if self.start_bluez:
            self.start_fake()

    def start_fake(self) -> None:
        """Starts (or restarts) the fake; it owns org.bluez once this returns."""
        with open(self.mock_log, "ab") as log:
            self._mock = subprocess.Popen([SYSTEM_PYTHON, "-m", "dbusmock", "--template", str(TEMPLATE)],
                                          env=self.env, stdout=log, stderr=log)
        _wait(self._bluez_owned, "org.bluez on the private bus", proc=self._mock)

    def stop_fake(self) -> None:
        if self._mock is not None:
            _terminate(self._mock)
            self._mock = None

    def stop(self) -> None:
        self.stop_fake()
        if self._daemon is not None:
            _terminate(self._daemon)
            self._daemon = None
        self._dir.cleanup()

    @property
    def fake_pid(self) -> int | None:
        return self._mock.pid if self._mock else None

    def _bluez_owned(self) -> bool:
        r = subprocess.run(["busctl", "--address=" + self.address, "status", "org.bluez"],
                           capture_output=True)
        return r.returncode == 0


def _wait(cond, what: str, proc: subprocess.Popen | None = None, limit: float = 10.0) -> None:
    end = time.monotonic() + limit
    while not cond():
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what}: process exited with {proc.returncode}")
        if time.monotonic() > end:
            raise TimeoutError(what)
        time.sleep(0.02)


def _terminate(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
