"""Helpers of the serial-device tests: descriptors and threads of this
process, polling, and running code in a fresh process inside a namespace
of its own."""

import asyncio
import os
import select
import subprocess
import sys
import time

from sim.namespace import ENV_MARK, ENV_PARENT, mount_ns_id, namespace_command


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def port_fds(path, exclude=()):
    """Descriptors of this process open on `path` (the simulator itself
    holds the line through its /dev/pts name, not this one)."""
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if (target == path or target.startswith(path + " ")) and int(fd) not in exclude:
            out.append(int(fd))
    return out


def waiting_to_write(path):
    """Whether a write of this process waits for room on `path`: an epoll
    instance of ours watches one of its descriptors for EPOLLOUT (the SDK
    registers a port for writing only while a write waits)."""
    ports = set(port_fds(path))
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") != "anon_inode:[eventpoll]":
                continue
            with open(f"/proc/self/fdinfo/{fd}") as info:
                for line in info:
                    # "tfd:       12 events:       1f data: ..."
                    parts = line.split()
                    if parts[:1] == ["tfd:"] and int(parts[1]) in ports and int(parts[3], 16) & select.EPOLLOUT:
                        return True
        except OSError:
            continue
    return False


def thread_count():
    return len(os.listdir("/proc/self/task"))


async def settle(probe, want, timeout=1.0):
    """Polls probe() until want(value) holds or the time is up; returns the last value."""
    deadline = time.monotonic() + timeout
    while True:
        v = probe()
        if want(v) or time.monotonic() >= deadline:
            return v
        await asyncio.sleep(0.02)


def run_in_fresh_namespace(code, timeout=20):
    env = dict(os.environ)
    env.pop(ENV_MARK, None)
    env[ENV_PARENT] = str(mount_ns_id())
    return subprocess.run(namespace_command([sys.executable, "-c", code]), env=env,
                          capture_output=True, text=True, timeout=timeout)
