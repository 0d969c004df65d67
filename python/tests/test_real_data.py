"""Real data sets through Python and through the programs: the same model files and predictions."""

import os
import unittest

import corvafit
from support import CORVAFIT, DATA_DIR, PREDICT, TempDirCase, run

# (file, estimator, the same settings on the command line)
CASES = [
    ("iris.scaled.txt", corvafit.SVC(probability=True), ["-b", "1"]),
    ("glass.scaled.txt", corvafit.NuSVC(nu=0.2, kernel="poly"), ["-s", "1", "-n", "0.2", "-t", "1"]),
    ("wine.scaled.txt", corvafit.SVC(C=10.0, kernel="linear"), ["-c", "10", "-t", "0"]),
    ("housing.scaled.txt", corvafit.SVR(C=10.0, probability=True), ["-s", "3", "-c", "10", "-b", "1"]),
]


class RealData(TempDirCase):
    def test_models_and_predictions(self):
        for name, est, options in CASES:
            path = os.path.join(DATA_DIR, name)
            if not os.path.exists(path):
                self.skipTest(f"data set {path} not found (the shared data sets sit beside the project)")
            with self.subTest(name):
                model = self.path(name + ".model")
                run([CORVAFIT] + options + [path, model])
                with open(model) as f:
                    expected = f.read()
                X, y = corvafit.read_file(path)
                self.assertEqual(est.fit(X, y).model_text, expected)
                self.assertEqual(est.fit(X.toarray(), y).model_text, expected)
                probability = "-b" in options and isinstance(est, corvafit.SVC)
                out = self.path(name + ".out")
                run([PREDICT, "-b", "1" if probability else "0", path, model, out])
                with open(out) as f:
                    lines = f.read().splitlines()
                if probability:
                    rows = [[float(v) for v in line.split()] for line in lines[1:]]
                    self.assertEqual(est.predict_proba(X).tolist(), [r[1:] for r in rows])
                else:
                    self.assertEqual(est.predict(X).tolist(), [float(v) for v in lines])


if __name__ == "__main__":
    unittest.main()
