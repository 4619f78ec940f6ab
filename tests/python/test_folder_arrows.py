"""scripts/check_folder_arrows.py on small source trees: the BlueZ backend is
reached only through the BLE client interface, and sees only that of the BLE
logic; a breach fails the check and says why."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_folder_arrows.py"

# The shape of the real tree: the interface in the logic's folder, the backend
# implementing it, the logic and the Python layer over it.
BASE = {
    "ble/client.hpp": '#include "utils/result.hpp"\n',
    "ble/client.cpp": '#include "ble/client.hpp"\n',
    "ble/central.hpp": '#include "ble/client.hpp"\n',
    "bluez/bus.hpp": '#include "ble/client.hpp"\n#include "utils/result.hpp"\n',
    "bluez/manager.cpp": '#include "bluez/bus.hpp"\n',
    "python/ble_py.cpp": '#include "ble/central.hpp"\n',
    "utils/result.hpp": "",
}
LOGIC_REACH = "the BlueZ backend is reached only through the BLE client interface"
BACKEND_REACH = "the BlueZ backend implements the BLE client interface and sees nothing else of the BLE logic"


def run(tree: pathlib.Path, extra: dict[str, str]) -> subprocess.CompletedProcess:
    for rel, text in {**BASE, **extra}.items():
        f = tree / rel
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text(text, encoding="utf-8")
    return subprocess.run([sys.executable, str(SCRIPT), str(tree)], capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("extra, where, why", [
    pytest.param({}, None, None, id="the real shape passes"),
    pytest.param({"ble/open.cpp": '#include "ble/client.hpp"\n#include "bluez/bus.hpp"\n'},
                 "open.cpp:2: includes bluez/bus.hpp", LOGIC_REACH, id="logic includes a backend file"),
    pytest.param({"python/ble_py.cpp": '#include "bluez/manager.hpp"\n'},
                 "ble_py.cpp:1: includes bluez/manager.hpp", LOGIC_REACH, id="a layer above includes the backend"),
    pytest.param({"bluez/cache.hpp": '#include "ble/central.hpp"\n'},
                 "cache.hpp:1: includes ble/central.hpp", BACKEND_REACH, id="backend includes a logic file"),
])
def test_the_backend_is_reached_only_through_the_interface(tmp_path, extra, where, why):
    r = run(tmp_path, extra)
    if where is None:
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""
        return
    assert r.returncode == 1, r.stderr
    breaches = [line for line in r.stderr.splitlines() if line.startswith("include past an interface: ")]
    assert len(breaches) == 1, r.stderr
    assert where in breaches[0] and why in breaches[0], r.stderr
