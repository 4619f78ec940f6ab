"""The device side of the benchmark: writes pre-encoded EEG frames into the
pty master at a paced rate. Runs as its own process, so that none of its
work is counted against the reader being measured.

Driven by JSON lines on stdin, answering on stdout:
  {"cmd": "send", "first_seq": S, "frames": F, "rate": PACKETS_PER_S}
      -> {"sent": F, "elapsed": s, "scheduled": s, "kept_up": bool}
  {"cmd": "quit"}
The frames of a command are encoded before its clock starts. Frame k of a
command is due k * 10 / rate seconds after its start; whatever is due is
written at once, so a reader that cannot keep up shows as a feeder that
falls behind its schedule (a pty never drops bytes: it blocks the writer).
"""

from __future__ import annotations

import argparse
import json
import os
import select
import sys
import time

import frames as F

# Frames are written at most once per tick, like the transfers of a USB
# full-speed device (one per 1 ms frame).
TICK = 0.001
# Later than this behind the schedule at the end of a command counts as not keeping up.
SLACK = 0.05


def write_all(fd: int, data: memoryview) -> None:
    done = 0
    poller = None
    while done < len(data):
        try:
            done += os.write(fd, data[done:])
        except BlockingIOError:
            if poller is None:
                poller = select.poll()
                poller.register(fd, select.POLLOUT)
            poller.poll(100)
        except InterruptedError:
            continue


def send(fd: int, first_seq: int, frames: int, rate: float) -> dict:
    data = memoryview(F.encode_frames(first_seq, frames))
    size = F.FRAME_SIZE
    interval = F.RECORDS_PER_FRAME / rate
    sent = 0
    clock = time.perf_counter
    t0 = clock()
    while sent < frames:
        now = clock() - t0
        due = min(frames, int(now / interval) + 1)
        if due > sent:
            write_all(fd, data[sent * size:due * size])
            sent = due
        else:
            # Whatever fell due meanwhile goes out at the next tick.
            wake = max(sent * interval, (int(now / TICK) + 1) * TICK)
            time.sleep(max(0.0, wake - now))
    elapsed = clock() - t0
    scheduled = (frames - 1) * interval
    return {"sent": frames, "elapsed": elapsed, "scheduled": scheduled,
            "kept_up": elapsed <= scheduled * (1 + SLACK) + 0.005}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--fd", type=int, required=True, help="pty master descriptor (inherited)")
    args = ap.parse_args()
    F.check_against_sim()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        msg = json.loads(line)
        if msg["cmd"] == "quit":
            break
        if msg["cmd"] == "send":
            reply = send(args.fd, int(msg["first_seq"]), int(msg["frames"]), float(msg["rate"]))
            print(json.dumps(reply), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
