"""What the export tests share: the programs, the onnx checker and ONNX Runtime (through Node.js)."""

import json
import os
import subprocess
import tempfile
import unittest

import onnx
import onnx.checker

EXPORT = os.environ["CORVAFIT_EXPORT_BIN"]
TRAIN = os.environ["CORVAFIT_BIN"]
PREDICT = os.environ["CORVAFIT_PREDICT_BIN"]
RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_onnx.js")
DATA = os.environ.get("CORVAFIT_DATA_DIR", "")


def run(args, check=True):
    done = subprocess.run(args, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise AssertionError(f"{args} exited {done.returncode}: {done.stderr}")
    return done


def data_file(test, name):
    path = os.path.join(DATA, name)
    if not os.path.exists(path):
        test.skipTest(f"real data {path} is absent")
    return path


def largest_index(path):
    largest = 0
    with open(path) as f:
        for line in f:
            for pair in line.split()[1:]:
                largest = max(largest, int(pair.split(":")[0]))
    return largest


def export(model_path, onnx_path, features=None):
    """corvafit-export, then the onnx checker on what it wrote; returns standard error."""
    args = [EXPORT] + ([f"--features={features}"] if features else []) + [model_path, onnx_path]
    done = run(args)
    onnx.checker.check_model(onnx.load(onnx_path), full_check=True)
    return done.stderr


def onnx_run(onnx_path, data_path, width):
    """Every output of the model in ONNX Runtime on data_path, as (dims, flat list)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.json")
        done = run(["node", RUNNER, onnx_path, data_path, str(width), out])
        # A declared output shape that the graph does not produce.
        assert "Error merging shape info" not in done.stderr, done.stderr
        with open(out) as f:
            return {k: (v["dims"], v["data"]) for k, v in json.load(f).items()}


def rows(dims, data):
    width = dims[1] if len(dims) > 1 else 1
    return [data[i * width:(i + 1) * width] for i in range(dims[0])]


def predictions(test_path, model_path, probability=False):
    """corvafit-predict's output: (labels, probabilities or None)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "predictions")
        run([PREDICT] + (["-b", "1"] if probability else []) + [test_path, model_path, out])
        with open(out) as f:
            lines = f.read().split("\n")[:-1]
    if lines and lines[0].startswith("labels"):
        return ([float(l.split()[0]) for l in lines[1:]],
                [[float(v) for v in l.split()[1:]] for l in lines[1:]])
    return [float(l) for l in lines], None


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)
