"""local_cross_validate gives the figures that corvafit -v prints."""

import unittest

import numpy as np
import scipy.sparse

import corvafit
from support import CORVAFIT, TempDirCase, make_data, run, write_training_file


class Figures(TempDirCase):
    # (svm_type, keywords, command-line options, regression data)
    CASES = [
        ("c_svc", {}, [], False),
        ("c_svc", {"kernel": "linear", "C": 4.0}, ["-t", "0", "-c", "4"], False),
        ("c_svc", {"probability": True}, ["-b", "1"], False),
        ("nu_svc", {"nu": 0.3}, ["-s", "1", "-n", "0.3"], False),
        ("one_class", {"nu": 0.4}, ["-s", "2", "-n", "0.4"], False),
        ("epsilon_svr", {"epsilon": 0.2}, ["-s", "3", "-p", "0.2"], True),
        ("nu_svr", {"probability": True}, ["-s", "4", "-b", "1"], True),
    ]

    def cli_figures(self, X, y, options):
        data = self.path("cv.txt")
        write_training_file(data, X, y)
        return run([CORVAFIT] + options + [data]).stdout

    def test_figures_equal_the_program(self):
        for svm_type, params, options, regression in self.CASES:
            for folds, ratio in ((5, 0.05), (3, 0.3)):
                with self.subTest(svm_type=svm_type, params=params, folds=folds, ratio=ratio):
                    X, y = make_data(rows=120, regression=regression, seed=41)
                    result = corvafit.local_cross_validate(
                        X, y, folds=folds, ratio=ratio, svm_type=svm_type, **params)
                    if regression:
                        ours = [result["mean_squared_error"], result["squared_correlation"]]
                    else:
                        ours = [result["accuracy"]]
                        self.assertEqual(result["accuracy"],
                                         100.0 * np.sum(result["predictions"] == y) / len(y))
                    cli = self.cli_figures(X, y, options + ["-v", str(folds), "-f", str(ratio)])
                    self.assertEqual(["%g" % v for v in ours], cli.split())
                    self.assertEqual(result["report"], cli)
                    self.assertEqual(result["predictions"].shape, (120,))

    def test_repeatable_and_input_independent(self):
        X, y = make_data(rows=100, seed=42)
        first = corvafit.local_cross_validate(X, y)
        again = corvafit.local_cross_validate(scipy.sparse.csr_matrix(X), y.tolist())
        self.assertEqual(first["predictions"].tolist(), again["predictions"].tolist())
        self.assertEqual(first["accuracy"], again["accuracy"])

    def test_estimator_class_as_type(self):
        X, y = make_data(rows=60, regression=True, seed=43)
        a = corvafit.local_cross_validate(X, y, svm_type=corvafit.NuSVR, nu=0.3)
        b = corvafit.local_cross_validate(X, y, svm_type="nu_svr", nu=0.3)
        self.assertEqual(a["predictions"].tolist(), b["predictions"].tolist())

    def test_refusals(self):
        X, y = make_data(rows=30, seed=44)
        cases = [
            ({"folds": 1}, "n >= 2"),
            ({"folds": 2.5}, "integer"),
            ({"ratio": 0}, "ratio"),
            ({"ratio": 1.5}, "ratio"),
            ({"svm_type": "lasso"}, "svm_type"),
            ({"C": -1}, "C <= 0"),
            ({"epsilon": 0.1}, "keyword argument 'epsilon'"),  # not a setting of C-SVC
        ]
        for kw, words in cases:
            with self.subTest(kw=kw):
                with self.assertRaises((ValueError, TypeError)) as caught:
                    corvafit.local_cross_validate(X, y, **kw)
                self.assertIn(words, str(caught.exception))
        with self.assertRaises(ValueError):
            corvafit.local_cross_validate(X[:1], y[:1])


if __name__ == "__main__":
    unittest.main()
