"""local_predict gives the predictions that corvafit-local writes."""

import os
import unittest

import numpy as np

import corvafit
from support import TempDirCase, make_data, run, write_training_file

LOCAL = os.environ.get("CORVAFIT_LOCAL_BIN", "corvafit-local")


class LocalPredict(TempDirCase):
    # (svm_type, keywords, command-line options, regression data)
    CASES = [
        ("c_svc", {"C": 2.0}, ["-c", "2"], False),
        ("nu_svc", {"kernel": "poly", "nu": 0.3}, ["-s", "1", "-t", "1", "-n", "0.3"], False),
        ("c_svc", {"probability": True}, ["-b", "1"], False),
        ("epsilon_svr", {"epsilon": 0.2}, ["-s", "3", "-p", "0.2"], True),
    ]

    def test_predictions_equal_the_program(self):
        for svm_type, params, options, regression in self.CASES:
            for ratio in (0.05, 0.3):
                with self.subTest(svm_type=svm_type, params=params, ratio=ratio):
                    X, y = make_data(rows=90, regression=regression, seed=51)
                    T, t = make_data(rows=25, regression=regression, seed=52)
                    ours = corvafit.local_predict(X, y, T, ratio=ratio, svm_type=svm_type,
                                                  **params)
                    train, test, out = self.path("l.txt"), self.path("t.txt"), self.path("o.txt")
                    write_training_file(train, X, y)
                    write_training_file(test, T, t)
                    run([LOCAL] + options + ["-f", str(ratio), train, test, out])
                    with open(out) as f:
                        lines = f.read().split("\n")
                    if lines[0].startswith("labels"):
                        lines = lines[1:]
                    cli = [float(line.split()[0]) for line in lines if line]
                    self.assertEqual(ours.tolist(), cli)

    def test_refusals(self):
        X, y = make_data(rows=30, seed=53)
        with self.assertRaises(ValueError):
            corvafit.local_predict(X, y, X, ratio=2.0)
        with self.assertRaises(ValueError):
            corvafit.local_predict(X, y, X, svm_type="nope")
        self.assertEqual(corvafit.local_predict(X, y, X[:0]).shape, (0,))


if __name__ == "__main__":
    unittest.main()
