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

    def test_model_of_many_classes(self):
        # 1 000 classes of one vector each: half a million pairs, 1.5 million numbers in all.
        # Every attribute is an array over the pairs, no Python object per pair.
        k = 1000
        rng = np.random.RandomState(2)
        pairs = k * (k - 1) // 2
        lines = ["svm_type c_svc", "kernel_type linear", f"nr_class {k}", f"total_sv {k}",
                 "rho " + " ".join(f"{v:.3g}" for v in rng.uniform(-1, 1, pairs)),
                 "label " + " ".join(str(c) for c in rng.permutation(k)),
                 "nr_sv " + " ".join("1" for _ in range(k)), "SV"]
        for c in range(k):
            lines.append(" ".join(f"{v:.3g}" for v in rng.uniform(-1, 1, k - 1)) + f" 1:{c}")
        path = self.path("many.model")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        if not os.path.exists("/proc/self/clear_refs"):
            self.skipTest("no /proc/self/clear_refs to reset the peak")
        numbers = (k - 1) * k + pairs
        probe = PROBE.replace("os.path.getsize(sys.argv[1])", f"(8 * {numbers})").replace(
            " and scipy.sparse.issparse(est.coef_)", "")
        result = subprocess.run([sys.executable, "-c", probe, path], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Bytes at the peak per 8 bytes of the model's numbers: about 6 today, 21 with a Python
        # object per pair.
        self.assertLess(float(result.stdout), 10)


if __name__ == "__main__":
    unittest.main()
