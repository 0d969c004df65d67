"""to_onnx writes the very bytes corvafit-export writes for the same model and width."""

import os
import unittest
import warnings

import corvafit
from corvafit import _core

from support import TempDirCase, make_data, run

EXPORT = os.environ.get("CORVAFIT_EXPORT_BIN")


@unittest.skipUnless(hasattr(_core.Model, "export_onnx") and EXPORT,
                     "built without the ONNX export (CORVAFIT_EXPORT)")
class ToOnnx(TempDirCase):
    def test_same_bytes_as_the_program(self):
        X, y = make_data(rows=80, columns=7, classes=3)
        X[:, -1] = 0.0  # the last column never reaches the model file: the width still counts
        cases = [
            ("SVC -b 1", corvafit.SVC(probability=1), y),
            ("NuSVC polynomial", corvafit.NuSVC(kernel="poly", nu=0.3), y),
            ("OneClassSVM", corvafit.OneClassSVM(nu=0.2), None),
            ("NuSVR sigmoid", corvafit.NuSVR(kernel="sigmoid", gamma=0.1), X[:, 0] * 2 + 1),
        ]
        for name, estimator, targets in cases:
            with self.subTest(name):
                estimator.fit(X, targets)
                ours, model = self.path("ours.onnx"), self.path("model")
                estimator.to_onnx(ours)
                estimator.save(model)
                theirs = self.path("theirs.onnx")
                run([EXPORT, f"--features={X.shape[1]}", model, theirs])
                with open(ours, "rb") as a, open(theirs, "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_laplace_scale_warns(self):
        X, y = make_data(rows=60, columns=4, regression=True)
        estimator = corvafit.SVR(probability=1).fit(X, y)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            estimator.to_onnx(self.path("svr.onnx"))
        self.assertEqual(len(caught), 1)
        self.assertIn("Laplace scale", str(caught[0].message))

    def test_failures(self):
        with self.assertRaises(corvafit.NotFittedError):
            corvafit.SVC().to_onnx(self.path("x.onnx"))
        X, y = make_data(rows=40, columns=3, classes=2)
        estimator = corvafit.SVC().fit(X, y)
        with self.assertRaises(FileNotFoundError):
            estimator.to_onnx(self.path("missing/x.onnx"))
        self.assertFalse(os.path.exists(self.path("missing")))


if __name__ == "__main__":
    unittest.main()
