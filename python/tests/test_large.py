"""solver='linear' and landmarks=M: the programs' bytes, coef_ read back, the refusals."""

import unittest

import numpy as np

import corvafit
from support import TempDirCase, make_data


class LargeSolvers(TempDirCase):
    def test_model_bytes_are_the_programs(self):
        cases = [
            (corvafit.SVC, {"kernel": "linear", "solver": "linear"}, ["-t", "0", "--solver=linear"], False),
            (corvafit.SVC, {"kernel": "linear", "solver": "linear", "probability": True,
                            "class_weight": {3: 2.0}},
             ["-t", "0", "--solver=linear", "-b", "1", "-w3", "2"], False),
            (corvafit.SVR, {"kernel": "linear", "solver": "linear", "C": 4.0},
             ["-s", "3", "-t", "0", "-c", "4", "--solver=linear"], True),
            (corvafit.SVC, {"gamma": 0.3, "landmarks": 20}, ["-g", "0.3", "--landmarks=20"], False),
            (corvafit.SVC, {"gamma": 0.3, "landmarks": 20, "random_state": 5},
             ["-g", "0.3", "--landmarks=20", "--seed=5"], False),
            (corvafit.SVR, {"kernel": "poly", "degree": 2, "gamma": 0.2, "landmarks": 15},
             ["-s", "3", "-t", "1", "-d", "2", "-g", "0.2", "--landmarks=15"], True),
        ]
        for cls, params, options, regression in cases:
            with self.subTest(options=" ".join(options)):
                X, y = make_data(rows=120, regression=regression, seed=4)
                text = cls(**params).fit(X, y).model_text
                self.assertEqual(text.encode(), self.cli_model(X, y, options))
                self.assertEqual(cls(**params, n_jobs=1).fit(X, y).model_text, text)

    def test_coef_is_the_weight_vector(self):
        X, y = make_data(rows=150, classes=2, zeros=0.0, seed=8)
        est = corvafit.SVC(kernel="linear", solver="linear").fit(X, y)
        w = np.asarray(est.coef_.todense() if hasattr(est.coef_, "todense") else est.coef_)
        self.assertEqual(w.shape, (1, X.shape[1]))
        values = X @ w[0] + est.intercept_[0]
        # The file keeps rho to 6 digits and the weights to 8, as for every model.
        np.testing.assert_allclose(est.decision_function(X), values, rtol=1e-5, atol=1e-5)
        self.assertEqual(list(est.support_), [-1])

    def test_refusals(self):
        X, y = make_data(rows=40, seed=2)
        for cls, params in [(corvafit.SVC, {"solver": "fast"}),
                            (corvafit.SVC, {"kernel": "rbf", "solver": "linear"}),
                            (corvafit.SVC, {"landmarks": 0}),
                            (corvafit.SVC, {"landmarks": "ten"}),
                            (corvafit.SVC, {"kernel": "linear", "landmarks": 5})]:
            with self.subTest(params=params):
                with self.assertRaises(ValueError):
                    cls(**params).fit(X, y)


if __name__ == "__main__":
    unittest.main()
