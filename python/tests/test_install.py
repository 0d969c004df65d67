"""pip installs the package offline into a fresh virtual environment, and it imports from there."""

import os
import shutil
import subprocess
import sys
import unittest

from support import SOURCE_DIR, TempDirCase

SNIPPET = """
import os, sys
import numpy as np
import corvafit
assert os.path.realpath(corvafit.__file__).startswith(os.path.realpath(sys.prefix)), corvafit.__file__
X = np.array([[0.0, 1.0], [1.0, 0.0], [0.0, 2.0], [2.0, 0.5]])
est = corvafit.SVC(kernel="linear").fit(X, [1, -1, 1, -1])
print(est.predict(X).tolist(), corvafit.__version__)
"""


class Install(TempDirCase):
    def test_pip_install_into_a_fresh_venv(self):
        # A copy of the sources, so that the build leaves nothing in the project's tree.
        source = self.path("source")
        shutil.copytree(SOURCE_DIR, source, ignore=shutil.ignore_patterns(
            ".git", "build*", "__pycache__", "*.egg-info", ".cache"))
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "PYTHONPATH", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        venv = self.path("venv")
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv],
                       check=True, env=env)
        python = os.path.join(venv, "bin", "python3")
        result = subprocess.run(
            [python, "-m", "pip", "install", "--no-build-isolation", os.path.join(source, "python")],
            env=env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr[-3000:])
        result = subprocess.run([python, "-c", SNIPPET], cwd=self.dir, env=env,
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(" ", 4)[:4], ["[1,", "-1,", "1,", "-1]"])
        # The version is the project's, as the programs' --version gives it.
        version = subprocess.run([os.environ.get("CORVAFIT_BIN", "corvafit"), "--version"],
                                 capture_output=True, text=True).stdout
        self.assertIn(result.stdout.split()[-1], version)
        # The estimator conventions, tested on the installed package.
        tests = os.path.join(source, "python", "tests")
        result = subprocess.run([python, "-m", "unittest", "test_conventions"], cwd=tests,
                                env=env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr[-3000:])
        self.assertIn("OK", result.stderr)


if __name__ == "__main__":
    unittest.main()
