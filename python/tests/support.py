"""Shared test helpers: small generated data, the training-file writer, the command-line runs."""

import os
import shutil
import subprocess
import tempfile
import unittest

import numpy as np

CORVAFIT = os.environ.get("CORVAFIT_BIN", "corvafit")
PREDICT = os.environ.get("CORVAFIT_PREDICT_BIN", "corvafit-predict")
SOURCE_DIR = os.environ.get("CORVAFIT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DATA_DIR = os.environ.get("CORVAFIT_DATA_DIR", os.path.join(SOURCE_DIR, "..", "shared", "data"))


def make_data(rows=60, columns=6, classes=3, zeros=0.3, seed=1, regression=False):
    """Dense features with a share of exact zeros (left out of the file), and labels or targets
    that depend on them, so that training has something to find."""
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(rows, columns))
    X[rng.uniform(size=X.shape) < zeros] = 0.0
    score = X @ rng.normal(size=columns) + 0.3 * rng.normal(size=rows)
    if regression:
        return X, score
    edges = np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1])
    labels = np.array([3, -1, 7, 2, 5][:classes])
    return X, labels[np.searchsorted(edges, score)].astype(np.float64)


def write_training_file(path, X, y):
    """The training-file text of X, y: zeros left out, indices from 1, every value exact."""
    with open(path, "w") as out:
        for row, target in zip(np.asarray(X, dtype=np.float64), y):
            pairs = " ".join(f"{j + 1}:{float(v)!r}" for j, v in enumerate(row) if v != 0)
            out.write(f"{float(target)!r} {pairs}".rstrip() + "\n")


def run(args, cwd=None):
    result = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}): {result.stderr}")
    return result


class TempDirCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvafit-py-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def cli_model(self, X, y, options, name="train.txt"):
        """The bytes of the model file corvafit writes for X, y and the options."""
        data = self.path(name)
        write_training_file(data, X, y)
        model = data + ".model"
        run([CORVAFIT] + list(options) + [data, model])
        with open(model, "rb") as f:
            return f.read()

    def cli_predictions(self, X, y, model_path, probability=False):
        """corvafit-predict's output rows, each a list of floats."""
        data = self.path("test.txt")
        write_training_file(data, X, y)
        out = self.path("predictions.txt")
        run([PREDICT, "-b", "1" if probability else "0", data, model_path, out])
        with open(out) as f:
            lines = f.read().splitlines()
        if probability and lines and lines[0].startswith("labels"):
            lines = lines[1:]
        return [[float(v) for v in line.split()] for line in lines]
