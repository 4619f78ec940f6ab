"""pytest side of the simulator: the namespace hook and the rig fixtures.

Load it with `pytest_plugins = ["sim.plugin"]` in the root conftest, with
`-p sim.plugin`, or by `from sim.plugin import *` in a conftest.
"""

from __future__ import annotations

import os

import pytest

import sys

from . import namespace as ns
from . import umockdev_rig as um
from .device import SimDevice
from .rig import NamespaceRig, SimPort

__all__ = ["pytest_configure", "sim_rig", "sim_port", "sim_device", "umockdev_rig",
           "umockdev_port", "serial_rig", "namespace_skip_reason"]

# Set to 1 to run the whole session under umockdev's preload (re-exec).
ENV_UMOCKDEV = "CORVANE_SIM_UMOCKDEV"

_reason: list[str | None] = [None]


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config) -> None:
    """Moves the session into a private mount namespace before any test
    module is imported (so every thread the SDK starts later is inside)."""
    def stop_capture() -> None:
        capman = config.pluginmanager.getplugin("capturemanager")
        if capman is not None:
            capman.stop_global_capturing()
        sys.stdout.flush()
        sys.stderr.flush()

    if os.environ.get(ns.ENV_DISABLE) == "1":
        _reason[0] = f"{ns.ENV_DISABLE}=1"
    elif os.geteuid() != 0:
        _reason[0] = "the serial rig needs root (mount namespace)"
    else:
        try:
            ns.ensure_namespace(before_reexec=stop_capture)
            _reason[0] = None
        except (ns.NamespaceError, OSError) as e:
            _reason[0] = f"no private mount namespace: {e}"
    if os.environ.get(ENV_UMOCKDEV) == "1" and not um.preload_active():
        stop_capture()
        cmd = um.wrapper_command([sys.executable, *sys.orig_argv[1:]])
        os.execv(cmd[0], cmd)


def namespace_skip_reason() -> str | None:
    """Why the rig cannot run in this session, or None."""
    if _reason[0] is None and not ns.in_private_namespace():
        return "session not in a private mount namespace (load sim.plugin early)"
    return _reason[0]


@pytest.fixture
def sim_rig():
    """A started NamespaceRig with no ports of its own; closed after the test."""
    reason = namespace_skip_reason()
    if reason:
        pytest.skip(reason)
    with NamespaceRig() as rig:
        yield rig


@pytest.fixture
def sim_port(sim_rig: NamespaceRig) -> SimPort:
    """One device of the current identity at /dev/ttyACM0 with a SimDevice."""
    return sim_rig.add_corvane("ttyACM0")


@pytest.fixture
def sim_device(sim_port: SimPort) -> SimDevice:
    """The SimDevice of `sim_port`."""
    assert sim_port.device is not None
    return sim_port.device


@pytest.fixture
def umockdev_rig():
    """A started UMockdevRig (skips unless the session runs under the preload:
    umockdev-wrapper, or CORVANE_SIM_UMOCKDEV=1)."""
    reason = um.available()
    if reason:
        pytest.skip(reason)
    with um.UMockdevRig() as rig:
        yield rig


@pytest.fixture
def umockdev_port(umockdev_rig) -> SimPort:
    """One device of the current identity at /dev/ttyACM0 in the testbed."""
    return umockdev_rig.add_corvane("ttyACM0")


@pytest.fixture(params=["namespace", "umockdev"])
def serial_rig(request):
    """Either rig, same API; a test using it runs once per rig available."""
    name = "sim_rig" if request.param == "namespace" else "umockdev_rig"
    return request.getfixturevalue(name)
