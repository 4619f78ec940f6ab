#!/usr/bin/env python3
"""EEG notifications over BLE through the installed corvane_sdk module,
against the fake BlueZ of tests/sim on a private D-Bus bus.

A device is opened with `open_corvane_ble_by_id`; the fake then sends EEG
frames (type 0x1F, 7 records of 33 bytes, 239 bytes a notification) as RX
notifications, paced: every 5 ms the notifications due by then go out in
one burst. The rate steps up; a step passes when `get_eeg_loss_stats`
counts every record received and none lost and the SDK logged no warning
(dropped notifications, a full ingress queue). The ladder ends at the first
step that fails or that the fake itself cannot send on time (more than 10 %
late). Reported: the highest rate that passed on time, in notifications/s
and EEG records/s, and what the SDK took in when the fake sent as fast as
it can.

    python bench/e2e/bench_ble.py            # about 20 s
    python bench/e2e/bench_ble.py --json out.json
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests"))

from sim import bluez_rig  # noqa: E402
from sim import protocol as P  # noqa: E402
from sim.bluez_client import SERVICE, FakeBluez, peripheral_id  # noqa: E402

RPF = 7
ADDRESS = "C0:FF:EE:00:00:01"
RATES = (1000, 2000, 4000, 8000, 12000, 16000)
STEP_S = 2.0
TICK_S = 0.005


class Warnings(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages: list[str] = []

    def emit(self, r):
        self.messages.append(r.getMessage())


def notifications(first: int, count: int) -> list[bytes]:
    return [P.encode_frame(P.EEG, P.join_records(P.eeg_record(seq=(k * RPF + i) & 0xFFFFFF, delta_time=4)
                                                 for i in range(RPF)))
            for k in range(first, first + count)]


async def counted(cs, h, total, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        st = await cs.get_eeg_loss_stats(h)
        if st["total_received"] + st["total_lost"] >= total or time.monotonic() > deadline:
            return st
        await asyncio.sleep(0.02)


async def step(cs, fake, rx, h, warnings, first, rate, paced=True):
    count = int(rate * STEP_S)
    values = notifications(first, count)
    await cs.reset_eeg_loss_stats(h)
    warnings.messages.clear()
    t0 = time.monotonic()
    sent = 0
    while sent < count:
        due = count if not paced else min(count, int((time.monotonic() - t0) * rate) + 1)
        if due > sent:
            await fake.notify_many(rx, values[sent:due])
            sent = due
        elif paced:
            await asyncio.sleep(TICK_S)
    send_s = time.monotonic() - t0
    # The first record of a step starts a new baseline; from then on all count.
    st = await counted(cs, h, count * RPF)
    took_s = time.monotonic() - t0
    return {"rate": round(count / send_s), "asked": rate if paced else None, "notifications": count,
            "send_s": round(send_s, 3), "fake_behind": paced and send_s > STEP_S * 1.1,
            "delivered_per_s": round(st["total_received"] / RPF / took_s), "received": st["total_received"],
            "lost": st["total_lost"], "warnings": list(warnings.messages),
            "whole": st["total_received"] == count * RPF and st["total_lost"] == 0 and not warnings.messages}


async def run(rig) -> dict:
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = rig.address
    import corvane_sdk as cs  # reads the bus address at its first BLE call

    warnings = Warnings()
    logging.getLogger("corvane_sdk").addHandler(warnings)
    fake = await FakeBluez.connect(rig.address)
    try:
        await fake.add_adapter("hci0")
        dev = await fake.add_device("hci0", ADDRESS, "Corvane-01", [SERVICE], -40)
        chars = await fake.add_device_profile(dev)
        h = await cs.open_corvane_ble_by_id(peripheral_id(ADDRESS))
        out = {"steps": []}
        first = 0
        for rate in RATES:
            r = await step(cs, fake, chars["rx"], h, warnings, first, rate)
            first += r["notifications"]
            out["steps"].append(r)
            print(json.dumps(r)[:300], flush=True)
            if not r["whole"] or r["fake_behind"]:
                break
        passed = [s["rate"] for s in out["steps"] if s["whole"] and not s["fake_behind"]]
        out["highest_whole_rate"] = max(passed) if passed else 0
        blast = await step(cs, fake, chars["rx"], h, warnings, first, 20000, paced=False)
        print(json.dumps(blast)[:300], flush=True)
        out["unpaced"] = blast
        await cs.close_device(h)
        return out
    finally:
        fake.close()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--json")
    args = ap.parse_args()
    why = bluez_rig.available()
    if why:
        print("cannot run:", why)
        return 2
    with bluez_rig.BluezRig(start_bluez=True) as rig:
        out = asyncio.run(run(rig))
    hw = out["highest_whole_rate"]
    print(f"highest rate arriving whole: {hw} notifications/s ({hw * RPF} EEG records/s); "
          f"unpaced: sent at {out['unpaced']['rate']}/s, delivered {out['unpaced']['delivered_per_s']}/s, "
          f"lost {out['unpaced']['lost']} records, warnings {len(out['unpaced']['warnings'])}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
