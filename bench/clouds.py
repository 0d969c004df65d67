#!/usr/bin/env python3
"""Two overlapping Gaussian clouds: clouds.py ROWS FEATURES OUT [SEED].

Class means +-0.15 per feature, unit spread: heavy overlap, so that a third or more of the rows
end as bounded support vectors. The same arguments write the same file on every machine."""
import random
import sys

rows, features, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
r = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 35)
with open(out, "w") as f:
    for i in range(rows):
        y = 1 if i % 2 else -1
        f.write(str(y) + "".join(f" {j + 1}:{r.gauss(0.15 * y, 1):.6f}" for j in range(features))
                + "\n")
