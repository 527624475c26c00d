#!/usr/bin/env python3
"""make layout: whether the station's source follows its layout.

The folders under src/ are the stages of one pass, listed in ORDER from the
top (the program, which calls every stage) to the bottom (what every stage
may use). A file may use a file of its own folder or of one below it, never
one above: the shared context header (SHARED) alone may be used from
anywhere, and it may include the stage headers whose types it holds. What a
file uses is read two ways:

  includes: its #include "..." lines;
  calls:    the names its object file leaves undefined (nm) that another
            object file of the station defines: every call into another
            file and every use of another file's variable, inline
            functions and templates apart (each object holds its own).

A unit is a source file with the header of its name. It prints every use
that runs upward and every circle of units that crosses a folder (units
that use each other round a loop), and ends with status 1 when there is
one. --order takes another order, for a tree laid out otherwise."""

import argparse
import collections
import os
import re
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORDER = ["src/program", "src/over", "src/outputs", "src/modem", "src/card", "src/keying", "src/base"]
SHARED = ["src/station.h"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(path):
    return os.path.splitext(path)[0]


def folder_of(path, order):
    best = None
    for folder in order:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def source_files(order, shared):
    files = [f for f in shared if os.path.exists(os.path.join(REPO, f))]
    for folder in order:
        top = os.path.join(REPO, folder)
        for dirpath, _, names in os.walk(top):
            for name in names:
                if name.endswith((".cpp", ".h")):
                    files.append(os.path.relpath(os.path.join(dirpath, name), REPO))
    return sorted(set(files))


def include_uses(files):
    """(from file, to file, what) for every include of a file of the tree."""
    known = set(files)
    uses = []
    for path in files:
        with open(os.path.join(REPO, path)) as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            for candidate in (os.path.normpath(os.path.join(os.path.dirname(path), name)),
                              os.path.normpath(os.path.join("src", name))):
                if candidate in known:
                    uses.append((path, candidate, "#include"))
                    break
    return uses


def object_symbols(build, files):
    """{source file: (defined names, undefined names)} from the station's objects."""
    wanted = {f for f in files if f.endswith(".cpp")}
    symbols = {}
    for dirpath, _, names in os.walk(os.path.join(build, "CMakeFiles")):
        for name in names:
            if not name.endswith(".cpp.o"):
                continue
            path = os.path.join(dirpath, name)
            rel = path.split(".dir/", 1)[-1][:-len(".o")]
            if rel not in wanted or rel in symbols:
                continue
            out = subprocess.run(["nm", path], check=True, stdout=subprocess.PIPE, text=True).stdout
            defined, undefined = set(), set()
            for line in out.splitlines():
                parts = line.split()
                if len(parts) == 2 and parts[0] == "U":
                    undefined.add(parts[1])
                elif len(parts) == 3 and parts[1] in "TDBR":
                    defined.add(parts[2])
            symbols[rel] = (defined, undefined)
    missing = wanted - set(symbols)
    if missing:
        sys.exit("layout: no object file in %s for %s (build first)" % (build, ", ".join(sorted(missing))))
    return symbols


def demangled(names):
    """{mangled name: the function's or variable's name alone}, in one c++filt run."""
    names = sorted(names)
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, stdout=subprocess.PIPE,
                         text=True).stdout.split("\n")
    return {name: plain.split("(")[0] for name, plain in zip(names, out)}


def call_uses(symbols):
    owner = collections.defaultdict(set)
    for path, (defined, _) in symbols.items():
        for name in defined:
            owner[name].add(path)
    by_pair = collections.defaultdict(list)
    for path, (_, undefined) in symbols.items():
        for name in undefined:
            targets = owner.get(name, set()) - {path}
            if len(targets) == 1:
                by_pair[(path, next(iter(targets)))].append(name)
    plain = demangled({name for names in by_pair.values() for name in names})
    return [(path, target, ", ".join(sorted({plain[n] for n in names})))
            for (path, target), names in sorted(by_pair.items())]


def circles(edges):
    """Strongly connected groups of more than one unit (Tarjan's)."""
    graph = collections.defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
        graph.setdefault(b, set())
    index, low, stack, on, groups, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return groups


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build"), help="the build tree (default build)")
    ap.add_argument("--order", help="the folders from the top down, comma-separated")
    ap.add_argument("--shared", help="files any folder may use, comma-separated")
    opts = ap.parse_args()
    order = opts.order.split(",") if opts.order else ORDER
    shared = set(opts.shared.split(",")) if opts.shared is not None else set(SHARED)
    files = source_files(order, shared)
    uses = include_uses(files) + call_uses(object_symbols(opts.build, files))

    upward = []
    for a, b, what in uses:
        if a in shared or b in shared or unit_of(a) == unit_of(b):
            continue
        if order.index(folder_of(a, order)) > order.index(folder_of(b, order)):
            upward.append((a, b, what))
    unit_edges = {(unit_of(a), unit_of(b)) for a, b, _ in uses
                  if unit_of(a) != unit_of(b) and a not in shared and b not in shared}
    crossing = [g for g in circles(unit_edges) if len({folder_of(u, order) for u in g}) > 1]
    for a, b, what in upward:
        print("upward: %s -> %s: %s" % (a, b, what))
    for group in crossing:
        print("circle across folders: %s" % ", ".join(group))
    calls = sum(1 for _, _, what in upward if what != "#include")
    print("layout: %d upward includes, %d upward calls, %d circles across folders (%s)"
          % (len(upward) - calls, calls, len(crossing), " > ".join(o.split("/", 1)[1] for o in order)))
    return 1 if upward or crossing else 0


if __name__ == "__main__":
    sys.exit(main())
