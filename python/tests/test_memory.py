"""A large model loaded from its file costs a small multiple of its text, not a dense matrix."""

import os
import subprocess
import sys
import unittest

import numpy as np

from support import TempDirCase

PROBE = """
import os, sys
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
import numpy, scipy.sparse, corvafit
open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
base = status("VmRSS:")
est = corvafit.load(sys.argv[1])
assert scipy.sparse.issparse(est.support_vectors_) and scipy.sparse.issparse(est.coef_)
print((status("VmHWM:") - base) / os.path.getsize(sys.argv[1]))
"""


@unittest.skipIf("asan" in os.environ.get("LD_PRELOAD", ""), "the sanitizers' memory is not the package's")
class LoadedModelMemory(TempDirCase):
    def test_wide_linear_model(self):
        # 20 000 support vectors of 20 features among 200 000: dense, 32 GB.
        rng = np.random.RandomState(1)
        n, width, per = 20000, 200000, 20
        lines = ["svm_type c_svc", "kernel_type linear", "nr_class 2", f"total_sv {n}", "rho 0.5",
                 "label 1 -1", f"nr_sv {n // 2} {n - n // 2}", "SV"]
        for i in range(n):
            columns = np.unique(rng.randint(1, width + 1, per))
            values = rng.uniform(-1, 1, len(columns))
            lines.append(("1 " if i < n // 2 else "-1 ")
                         + " ".join(f"{c}:{v:.8g}" for c, v in zip(columns, values)))
        path = self.path("wide.model")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        if not os.path.exists("/proc/self/clear_refs"):
            self.skipTest("no /proc/self/clear_refs to reset the peak")
        result = subprocess.run([sys.executable, "-c", PROBE, path], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The text, the library's model and the arrays, with transients: about 6 today.
        self.assertLess(float(result.stdout), 8)


if __name__ == "__main__":
    unittest.main()
