#!/usr/bin/env python3
"""Fails when source folders include each other, directly or through others.

Every folder under a source root is a node; an `#include "other/..."` in one
of its files is an arrow to `other`. Arrows must only point down, so the
graph has no cycle. `--graph` prints the arrows, one a line.

usage: check_folder_arrows.py [--graph] [ROOT...]   (default: sdk/src qx-ble-core/src)
"""
import pathlib
import re
import sys

DEFAULT_ROOTS = ("sdk/src", "qx-ble-core/src")
SOURCE_SUFFIXES = {".h", ".hpp", ".ipp", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"/]+)/[^"]*"', re.MULTILINE)


def folder_arrows(roots):
    """{folder: {included folder: first file that includes it}}"""
    folders = {}
    for root in roots:
        for d in sorted(p for p in root.iterdir() if p.is_dir()):
            if d.name in folders:
                sys.exit(f"folder name {d.name} is used under {folders[d.name].parent} and {root}")
            folders[d.name] = d
    arrows = {name: {} for name in folders}
    for name, d in folders.items():
        for f in sorted(d.rglob("*")):
            if f.suffix not in SOURCE_SUFFIXES or not f.is_file():
                continue
            for m in INCLUDE.finditer(f.read_text(encoding="utf-8", errors="replace")):
                to = m.group(1)
                if to != name and to in folders:
                    arrows[name].setdefault(to, f)
    return arrows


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
    arrows = folder_arrows(roots)
    if show:
        for a in sorted(arrows):
            for b in sorted(arrows[a]):
                print(f"{a} -> {b}")
    bad = cycles(arrows)
    for path in bad:
        print("include cycle between folders: " + " -> ".join(path), file=sys.stderr)
        for a, b in zip(path, path[1:]):
            print(f"  {a} -> {b}: {arrows[a][b]}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
