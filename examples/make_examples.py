#!/usr/bin/env python3
"""Writes the bundled example data sets; the output is the same on every machine.

demo.txt: 300 instances of two classes (+1 / -1) in 12 features, overlapping clouds whose
small values are left out, so that lines are sparse.
demo_regression.txt: 200 instances of a smooth target of 4 features plus noise.
"""
import math
import os

state = 20240601


def uniform():
    # Park-Miller: portable, unlike the generators of any one library version.
    global state
    state = state * 48271 % 2147483647
    return state / 2147483647


def normal():
    u1 = max(uniform(), 1e-12)
    return math.sqrt(-2 * math.log(u1)) * math.cos(2 * math.pi * uniform())


def line(label, values):
    pairs = [f"{i}:{v:.6g}" for i, v in enumerate(values, start=1) if abs(v) >= 0.05]
    return " ".join([label] + pairs) + "\n"


here = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(here, "demo.txt"), "w") as f:
    for n in range(300):
        positive = n % 3 != 0
        centre = 0.3 if positive else -0.3
        values = []
        for k in range(12):
            # Only the first five features carry the class; the rest are noise.
            shift = centre if k < 5 else 0.0
            values.append(max(-1.0, min(1.0, shift + 0.5 * normal())))
        f.write(line("+1" if positive else "-1", values))

with open(os.path.join(here, "demo_regression.txt"), "w") as f:
    for n in range(200):
        x = [2 * uniform() - 1 for _ in range(4)]
        y = math.sin(2 * x[0]) + x[1] * x[2] + 0.5 * x[3] + 0.1 * normal()
        f.write(line(f"{y:.6g}", x))
