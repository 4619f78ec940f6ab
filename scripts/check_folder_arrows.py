#!/usr/bin/env python3
"""Fails when source folders include each other, directly or through others,
or when a folder reaches into one it may see only through an interface.

Every folder under a source root is a node; an `#include "other/..."` in one
of its files is an arrow to `other`. Arrows must only point down, so the
graph has no cycle. `--graph` prints the arrows, one a line.

NARROW_ARROWS names the files one folder may include of another; every
other include of that folder fails, with the rule's reason.

usage: check_folder_arrows.py [--graph] [ROOT...]   (default: sdk/src qx-ble-core/src)
"""
import pathlib
import re
import sys

DEFAULT_ROOTS = ("sdk/src", "qx-ble-core/src")
SOURCE_SUFFIXES = {".h", ".hpp", ".ipp", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"(([^"/]+)/[^"]*)"', re.MULTILINE)

# (including folder, "*" for any; included folder; the files it may include; why)
NARROW_ARROWS = [
    ("*", "bluez", (),
     "the BlueZ backend is reached only through the BLE client interface "
     "(ble/client.hpp declares create_bluez_manager)"),
    ("bluez", "ble", ("ble/client.hpp",),
     "the BlueZ backend implements the BLE client interface and sees nothing else of the BLE logic"),
]


def includes(folder):
    """(file, line number, included path, included folder) of a folder's includes."""
    for f in sorted(folder.rglob("*")):
        if f.suffix not in SOURCE_SUFFIXES or not f.is_file():
            continue
        text = f.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE.finditer(text):
            yield f, text.count("\n", 0, m.start()) + 1, m.group(1), m.group(2)


def source_folders(roots):
    folders = {}
    for root in roots:
        for d in sorted(p for p in root.iterdir() if p.is_dir()):
            if d.name in folders:
                sys.exit(f"folder name {d.name} is used under {folders[d.name].parent} and {root}")
            folders[d.name] = d
    return folders


def folder_arrows(folders):
    """{folder: {included folder: first file that includes it}}"""
    arrows = {name: {} for name in folders}
    for name, d in folders.items():
        for f, _, _, to in includes(d):
            if to != name and to in folders:
                arrows[name].setdefault(to, f)
    return arrows


def narrow_breaches(folders, rules=NARROW_ARROWS):
    """One line per include that a rule forbids."""
    found = []
    for name, d in folders.items():
        for f, line, path, to in includes(d):
            for source, target, allowed, why in rules:
                if to == target != name and source in ("*", name) and path not in allowed:
                    found.append(f"{f}:{line}: includes {path}: {why}")
    return found


def cycles(arrows):
    """One cycle, as a list of folders from and back to its first, per group of
    folders that reach each other."""
    def reach(start):
        seen, todo = set(), [start]
        while todo:
            for to in arrows[todo.pop()]:
                if to not in seen:
                    seen.add(to)
                    todo.append(to)
        return seen

    reachable = {name: reach(name) for name in arrows}
    done, found = set(), []
    for a in sorted(arrows):
        if a in done or a not in reachable[a]:
            continue
        group = {b for b in reachable[a] if a in reachable[b]}
        done |= group
        # Shortest way round from a back to a, inside the group.
        parent = {a: None}
        frontier, path = [a], None
        while path is None:
            nxt = []
            for u in frontier:
                if a in arrows[u]:
                    path = [a]
                    while u is not None:
                        path.insert(1, u)
                        u = parent[u]
                    path = path[1:] + [a]
                    break
                for v in sorted(arrows[u]):
                    if v in group and v not in parent:
                        parent[v] = u
                        nxt.append(v)
            frontier = nxt
        found.append(path)
    return found


def main(argv):
    show = "--graph" in argv
    args = [a for a in argv if a != "--graph"]
    here = pathlib.Path(__file__).resolve().parent.parent
    roots = [pathlib.Path(a) for a in args] or [here / r for r in DEFAULT_ROOTS]
    folders = source_folders(roots)
    arrows = folder_arrows(folders)
    if show:
        for a in sorted(arrows):
            for b in sorted(arrows[a]):
                print(f"{a} -> {b}")
    bad = cycles(arrows)
    for path in bad:
        print("include cycle between folders: " + " -> ".join(path), file=sys.stderr)
        for a, b in zip(path, path[1:]):
            print(f"  {a} -> {b}: {arrows[a][b]}", file=sys.stderr)
    breaches = narrow_breaches(folders)
    for b in breaches:
        print("include past an interface: " + b, file=sys.stderr)
    return 1 if bad or breaches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
