#!/usr/bin/env python3
"""Checks the include directions between rooms. In the library (the folders of svm/) each room
includes only the rooms below it in ROOMS, the installed header aside; no include circle among
the library's files (a source and its header count as one); the vector exp is included only in
kernel/ and by the sigmoid of predict/probability.cpp. In frontend/ a program's folder includes
common/ and itself only. Usage: check_rooms.py <source dir>"""

import os
import re
import sys

# Each room and the rooms it may include. A new folder of svm/ needs its line here.
ROOMS = {
    "base": [],
    "io": ["base"],
    "kernel": ["base"],
    "solver": ["base", "kernel"],
    "predict": ["base", "kernel"],
    "linear": ["base", "kernel"],
    "train": ["base", "kernel", "solver", "predict", "linear"],
    "cv": ["base", "kernel", "solver", "predict", "linear", "train"],
}
# frontend/: what the programs share, and one folder per program.
FRONTEND_SHARED = "common"
VECTOR_EXP = "kernel/vector_exp.h"
VECTOR_EXP_USERS = {"predict/probability.cpp"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def sources(top):
    for folder, _, names in os.walk(top):
        for name in names:
            if name.endswith((".cpp", ".h")):
                yield os.path.relpath(os.path.join(folder, name), top).replace(os.sep, "/")


def library_files(svm):
    return (p for p in sources(svm) if not p.startswith("include/"))


def frontend_problems(frontend):
    problems = []
    for path in sorted(sources(frontend)):
        room = path.split("/")[0]
        if "/" not in path:
            problems.append(f"frontend/{path}: loose at the top of frontend/")
            continue
        with open(os.path.join(frontend, path), encoding="utf-8") as f:
            for name in INCLUDE.findall(f.read()):
                target = name.split("/")[0]
                if "/" not in name or target in ("corvafit", room, FRONTEND_SHARED):
                    continue
                if os.path.isdir(os.path.join(frontend, target)):
                    problems.append(f"frontend/{path}: includes {name}, a header of another "
                                    f"program (shared pieces go in {FRONTEND_SHARED}/)")
    return problems


def main():
    svm = os.path.join(sys.argv[1], "svm")
    problems = []
    files = sorted(library_files(svm))
    includes = {}
    for path in files:
        with open(os.path.join(svm, path), encoding="utf-8") as f:
            includes[path] = [n for n in INCLUDE.findall(f.read()) if not n.startswith("corvafit/")]

    for path in files:
        room = path.split("/")[0]
        if room not in ROOMS or "/" not in path:
            problems.append(f"svm/{path}: not in a room of tests/check_rooms.py")
            continue
        for name in includes[path]:
            target = name.split("/")[0]
            if target != room and target not in ROOMS[room]:
                problems.append(f"svm/{path}: includes {name}, but {room}/ may include only "
                                f"{', '.join(ROOMS[room]) or 'the public header'}")
            if name == VECTOR_EXP and room != "kernel" and path not in VECTOR_EXP_USERS:
                problems.append(f"svm/{path}: includes the vector exp, which kernel/ owns")

    # Circles among files: a source and its header are one node.
    node = lambda p: os.path.splitext(p)[0]
    edges = {}
    for path in files:
        edges.setdefault(node(path), set()).update(
            node(n) for n in includes[path] if node(n) != node(path) and n in includes)
    state = {}
    stack = []

    def visit(n):
        state[n] = "open"
        stack.append(n)
        for m in sorted(edges.get(n, ())):
            if state.get(m) == "open":
                circle = stack[stack.index(m):] + [m]
                problems.append("include circle: " + " -> ".join(circle))
            elif m not in state:
                visit(m)
        stack.pop()
        state[n] = "done"

    for n in sorted(edges):
        if n not in state:
            visit(n)

    problems += frontend_problems(os.path.join(sys.argv[1], "frontend"))
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(files)} files in {len(ROOMS)} rooms: includes go downward only, no circle; "
          "no program includes another's header")
    return 0


if __name__ == "__main__":
    sys.exit(main())
