"""The device side of the benchmark: writes pre-encoded EEG frames into the
pty master at a paced rate. Runs as its own process, so that none of its
work is counted against the reader being measured.

Driven by JSON lines on stdin, answering on stdout:
  {"cmd": "send", "first_seq": S, "frames": F, "rate": PACKETS_PER_S,
   "piece": BYTES (optional), "stamps": bool (optional), "announce": bool (optional)}
      -> with "announce", first {"started": perf_counter when the clock starts}, then
         {"sent": F, "elapsed": s, "scheduled": s, "kept_up": bool, "started": perf_counter,
          "batch_done": [perf_counter after the last frame of each batch]}
  {"cmd": "quit"}
With "piece", each frame goes out in writes of that many bytes, as a USB
ACM link may hand a frame to the host in 64-byte packets. While it sends,
and between commands, the feeder answers firmware-version requests at once,
like the device.
The frames of a command are encoded before its clock starts (a 4 s step at
20x takes 0.1-0.2 s), and no request is answered meanwhile. Frame k of a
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
from sim import protocol as P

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


FIRMWARE_REPLY = P.encode_frame(P.REPLY_FIRMWARE_VERSION, P.firmware_version_payload())


class Responder:
    """Answers the host's firmware-version requests on the master."""

    def __init__(self, fd: int):
        self.fd = fd
        self.decoder = P.FrameDecoder()

    def answer(self) -> None:
        try:
            chunk = os.read(self.fd, 65536)
        except (BlockingIOError, InterruptedError):
            return
        for frame in self.decoder.decode(chunk):
            if frame.msg_type == P.CMD_FIRMWARE_VERSION:
                write_all(self.fd, memoryview(FIRMWARE_REPLY))


def write_frames(fd: int, data: memoryview, piece: int) -> None:
    if not piece:
        write_all(fd, data)
        return
    for at in range(0, len(data), piece):
        write_all(fd, data[at:at + piece])


def send(fd: int, responder: Responder, first_seq: int, frames: int, rate: float,
         piece: int = 0, stamps: bool = False, announce: bool = False) -> dict:
    data = memoryview(F.encode_frames(first_seq, frames))
    size = F.FRAME_SIZE
    interval = F.RECORDS_PER_FRAME / rate
    per_batch = F.FRAMES_PER_BATCH
    batch_done = []
    sent = 0
    clock = time.perf_counter
    t0 = clock()
    if announce:
        print(json.dumps({"started": t0}), flush=True)
    while sent < frames:
        now = clock() - t0
        due = min(frames, int(now / interval) + 1)
        if due > sent:
            write_frames(fd, data[sent * size:due * size], piece)
            if stamps and due // per_batch > sent // per_batch:
                done = clock()
                batch_done.extend([done] * (due // per_batch - sent // per_batch))
            sent = due
        else:
            # Whatever fell due meanwhile goes out at the next tick; a
            # request that comes meanwhile is answered at once.
            wake = max(sent * interval, (int(now / TICK) + 1) * TICK)
            readable, _, _ = select.select([fd], [], [], max(0.0, wake - now))
            if readable:
                responder.answer()
    elapsed = clock() - t0
    scheduled = (frames - 1) * interval
    return {"sent": frames, "elapsed": elapsed, "scheduled": scheduled, "started": t0,
            "kept_up": elapsed <= scheduled * (1 + SLACK) + 0.005, "batch_done": batch_done}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--fd", type=int, required=True, help="pty master descriptor (inherited)")
    args = ap.parse_args()
    F.check_against_sim()
    responder = Responder(args.fd)
    print(json.dumps({"ready": True}), flush=True)
    while True:
        # Between commands too, a request is answered at once.
        readable, _, _ = select.select([sys.stdin, args.fd], [], [])
        if args.fd in readable:
            responder.answer()
        if sys.stdin not in readable:
            continue
        line = sys.stdin.readline()
        if not line:
            break
        msg = json.loads(line)
        if msg["cmd"] == "quit":
            break
        if msg["cmd"] == "send":
            reply = send(args.fd, responder, int(msg["first_seq"]), int(msg["frames"]), float(msg["rate"]),
                         int(msg.get("piece", 0)), bool(msg.get("stamps", False)),
                         bool(msg.get("announce", False)))
            print(json.dumps(reply), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
