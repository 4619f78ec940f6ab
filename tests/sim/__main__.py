"""Run a command against simulated devices (root; namespace rig).

    python -m sim run [--port NAME[:legacy|:VID:PID]]... [--eeg FPS[:RECORDS]] -- CMD...

Example (from tests/):  python -m sim run --port ttyACM0 -- python -c \
    "import corvane_sdk as c; print(c.list_corvane_ports())"
"""

from __future__ import annotations

import argparse
import subprocess
import sys

from . import namespace as ns
from . import protocol as P
from .device import eeg_records
from .rig import CURRENT_PID, CURRENT_VID, LEGACY_PID, LEGACY_VID, NamespaceRig


def _port_spec(text: str) -> tuple[str, int, int]:
    name, *rest = text.split(":")
    if not rest:
        return name, CURRENT_VID, CURRENT_PID
    if rest == ["legacy"]:
        return name, LEGACY_VID, LEGACY_PID
    if len(rest) == 2:
        return name, int(rest[0], 16), int(rest[1], 16)
    raise argparse.ArgumentTypeError(f"bad port {text!r}")


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m sim")
    sub = ap.add_subparsers(dest="cmd", required=True)
    run = sub.add_parser("run", help="run CMD with simulated ports")
    run.add_argument("--port", action="append", type=_port_spec, default=[],
                     help="NAME, NAME:legacy or NAME:VID:PID (hex); default ttyACM0")
    run.add_argument("--eeg", default=None, help="stream EEG: FPS[:RECORDS_PER_FRAME]")
    run.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args(argv)
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not cmd:
        ap.error("no command given")
    ns.ensure_namespace()
    with NamespaceRig() as rig:
        ports = [rig.add_usb_serial(n, vid=v, pid=p)
                 for n, v, p in (args.port or [("ttyACM0", CURRENT_VID, CURRENT_PID)])]
        if args.eeg:
            fps, _, rpf = args.eeg.partition(":")
            for port in ports:
                port.device.stream(P.EEG, eeg_records(), rate=float(fps),
                                   records_per_frame=int(rpf or 10))
        rc = subprocess.call(cmd)
        for port in ports:
            d = port.device
            print(f"[sim] {port.path}: {len(d.commands)} command frames, "
                  f"{d.sent_bytes} bytes sent", file=sys.stderr)
    return rc


if __name__ == "__main__":
    sys.exit(main())
