"""Private mount namespace for the serial rig.

The rig mounts its fake /sys and /dev over the real ones; that is only safe
inside a mount namespace of our own, with propagation private so nothing
leaks back to the host. A process gets there in one of two ways:

- `unshare_mount_namespace()`: in place, via unshare(2). Only sound while
  the process has a single thread: a mount namespace belongs to a thread,
  and threads that exist already stay in the old one (threads created later
  follow the thread that created them).
- `reexec_in_namespace()`: replace the process by the same command line run
  under `unshare --mount --propagation private`.

`ensure_namespace()` picks the first when it can and the second otherwise.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
from typing import Sequence

CLONE_NEWNS = 0x00020000
MS_RDONLY = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MS_MOVE = 0x2000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MNT_DETACH = 0x2

# Set to the namespace's inode number by whoever created the namespace;
# children inherit both the variable and the namespace.
ENV_MARK = "CORVANE_SIM_MNTNS"
# Set before a re-exec: the namespace the old process was in.
ENV_PARENT = "CORVANE_SIM_PARENT_MNTNS"
# Set to 1 to keep the test session out of any namespace (rig tests skip).
ENV_DISABLE = "CORVANE_SIM_NO_NS"

_libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.unshare.argtypes = [ctypes.c_int]


class NamespaceError(RuntimeError):
    pass


def _b(s: str | None) -> bytes | None:
    return None if s is None else os.fsencode(s)


def mount(source: str | None, target: str, fstype: str | None = None, flags: int = 0,
          data: str | None = None) -> None:
    if _libc.mount(_b(source), _b(target), _b(fstype), flags, _b(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"mount {source!r} on {target!r}: {os.strerror(e)}")


def bind(source: str, target: str, recursive: bool = False) -> None:
    mount(source, target, None, MS_BIND | (MS_REC if recursive else 0))


def umount(target: str, flags: int = MNT_DETACH) -> None:
    if _libc.umount2(_b(target), flags) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"umount {target!r}: {os.strerror(e)}")


def mount_ns_id() -> int:
    return os.stat("/proc/self/ns/mnt").st_ino


def in_private_namespace() -> bool:
    """True when this process runs in a namespace made for the rig."""
    mark = os.environ.get(ENV_MARK)
    if mark and mark == str(mount_ns_id()):
        return True
    parent = os.environ.get(ENV_PARENT)
    if parent and parent != str(mount_ns_id()):
        # Freshly re-executed under unshare: adopt the namespace.
        _mark_namespace()
        return True
    return False


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def _mark_namespace() -> None:
    os.environ[ENV_MARK] = str(mount_ns_id())
    os.environ.pop(ENV_PARENT, None)


def make_private(path: str = "/") -> None:
    mount(None, path, None, MS_REC | MS_PRIVATE)


def unshare_mount_namespace() -> None:
    """Moves this (single-threaded) process into a new private mount namespace."""
    if os.geteuid() != 0:
        raise NamespaceError("a private mount namespace needs root")
    n = thread_count()
    if n != 1:
        raise NamespaceError(f"process has {n} threads; unshare would move only one")
    if _libc.unshare(CLONE_NEWNS) != 0:
        e = ctypes.get_errno()
        raise NamespaceError(f"unshare(CLONE_NEWNS): {os.strerror(e)}")
    make_private("/")
    _mark_namespace()


def namespace_command(cmd: Sequence[str]) -> list[str]:
    unshare = shutil.which("unshare") or "/usr/bin/unshare"
    return [unshare, "--mount", "--propagation", "private", "--", *cmd]


def run_in_namespace(cmd: Sequence[str], **kwargs) -> subprocess.CompletedProcess:
    """Runs `cmd` in a new private mount namespace (as root).

    Inside, the command can build a rig itself (e.g. `python -m sim run ...`
    or a pytest session using the fixtures)."""
    env = dict(kwargs.pop("env", None) or os.environ)
    env.pop(ENV_MARK, None)
    env[ENV_PARENT] = str(mount_ns_id())
    return subprocess.run(namespace_command(cmd), env=env, **kwargs)


def reexec_in_namespace(argv: Sequence[str] | None = None) -> None:
    """Replaces this process by the same command run under unshare.
    Does not return."""
    if os.environ.get(ENV_PARENT):
        raise NamespaceError("re-exec under unshare did not give a new mount namespace")
    if argv is None:
        argv = [sys.executable, *sys.orig_argv[1:]]
    os.environ[ENV_PARENT] = str(mount_ns_id())
    os.environ.pop(ENV_MARK, None)
    cmd = namespace_command(argv)
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(cmd[0], cmd)


def ensure_namespace(allow_reexec: bool = True, before_reexec=None) -> str:
    """Gets this process into a private mount namespace.

    Returns "present" (already there) or "unshared" (done in place); with
    more than one thread it re-executes (`before_reexec` is called first)
    and does not return. Raises NamespaceError when it cannot.
    """
    if in_private_namespace():
        make_private("/")
        return "present"
    if os.geteuid() != 0:
        raise NamespaceError("a private mount namespace needs root")
    if thread_count() == 1:
        unshare_mount_namespace()
        return "unshared"
    if not allow_reexec:
        raise NamespaceError("process is multi-threaded; cannot unshare in place")
    if before_reexec is not None:
        before_reexec()
    reexec_in_namespace()
    raise AssertionError("unreachable")
