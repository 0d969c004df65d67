"""Models and predictions bit for bit those of the command-line programs."""

import unittest

import numpy as np
import scipy.sparse

import corvafit
from support import TempDirCase, make_data

KERNELS = [("linear", "0"), ("poly", "1"), ("rbf", "2"), ("sigmoid", "3")]

# (estimator, its keywords, the same settings on the command line, regression data)
FORMULATIONS = [
    (corvafit.SVC, {"C": 2.0}, ["-s", "0", "-c", "2"], False),
    (corvafit.NuSVC, {"nu": 0.3}, ["-s", "1", "-n", "0.3"], False),
    (corvafit.OneClassSVM, {"nu": 0.2}, ["-s", "2", "-n", "0.2"], False),
    (corvafit.SVR, {"C": 3.0, "epsilon": 0.2}, ["-s", "3", "-c", "3", "-p", "0.2"], True),
    (corvafit.NuSVR, {"nu": 0.4, "C": 0.5}, ["-s", "4", "-n", "0.4", "-c", "0.5"], True),
]


class ModelBytes(TempDirCase):
    def test_every_formulation_and_kernel(self):
        for cls, params, options, regression in FORMULATIONS:
            X, y = make_data(regression=regression, seed=len(options))
            for kernel, number in KERNELS:
                with self.subTest(estimator=cls.__name__, kernel=kernel):
                    kw = dict(params, kernel=kernel, degree=2, coef0=0.5)
                    if kernel == "sigmoid":
                        kw["gamma"] = 0.05
                    est = cls(**kw).fit(X, y)
                    cli = ["-t", number, "-d", "2", "-r", "0.5"] + options
                    if kernel == "sigmoid":
                        cli += ["-g", "0.05"]
                    self.assertEqual(est.model_text.encode(), self.cli_model(X, y, cli))

    def test_probability_models(self):
        cases = [
            (corvafit.SVC, {"probability": True}, ["-b", "1"], False),
            (corvafit.NuSVC, {"probability": True, "nu": 0.4}, ["-s", "1", "-n", "0.4", "-b", "1"], False),
            (corvafit.SVR, {"probability": True}, ["-s", "3", "-b", "1"], True),
            (corvafit.NuSVR, {"probability": True}, ["-s", "4", "-b", "1"], True),
        ]
        for cls, params, options, regression in cases:
            with self.subTest(estimator=cls.__name__):
                X, y = make_data(rows=80, regression=regression, seed=7)
                # The generator restarts for every fit, as for every run of the program.
                first = cls(**params).fit(X, y).model_text
                second = cls(**params).fit(X, y).model_text
                self.assertEqual(first, second)
                self.assertEqual(first.encode(), self.cli_model(X, y, options))

    def test_settings_that_reach_the_solver(self):
        X, y = make_data(seed=3)
        cases = [
            ({"tol": 0.1, "shrinking": False, "cache_size": 1}, ["-e", "0.1", "-h", "0", "-m", "1"]),
            ({"gamma": 0.37}, ["-g", "0.37"]),
            ({"class_weight": {3: 2.5, 7: 0.5}}, ["-w3", "2.5", "-w7", "0.5"]),
        ]
        for params, options in cases:
            with self.subTest(params=params):
                est = corvafit.SVC(**params).fit(X, y)
                self.assertEqual(est.model_text.encode(), self.cli_model(X, y, options))

    def test_default_gamma_uses_the_largest_index_present(self):
        # The last two columns are all zero: absent from the file, so gamma is 1/4, not 1/6.
        X, y = make_data(columns=6, seed=4)
        X[:, 4:] = 0
        est = corvafit.SVC().fit(X, y)
        self.assertIn("gamma 0.25\n", est.model_text)
        self.assertEqual(est.model_text.encode(), self.cli_model(X, y, []))


class InputForms(unittest.TestCase):
    def test_every_input_form_gives_the_same_model(self):
        X, y = make_data(seed=5)
        reference = corvafit.SVC().fit(X, y).model_text
        forms = {
            "fortran": np.asfortranarray(X),
            "csr": scipy.sparse.csr_matrix(X),
            "csc": scipy.sparse.csc_matrix(X),
            "coo": scipy.sparse.coo_matrix(X),
            "list": X.tolist(),
            "tuple rows": [tuple(r) for r in X],
            "strided": np.repeat(X, 2, axis=1)[:, ::2],
        }
        for name, form in forms.items():
            with self.subTest(form=name):
                self.assertEqual(corvafit.SVC().fit(form, y.tolist()).model_text, reference)

    def test_sparse_with_explicit_zeros_and_unsorted_indices(self):
        X, y = make_data(seed=6)
        reference = corvafit.SVR().fit(X, y).model_text
        m = scipy.sparse.csr_matrix(X)
        m.data[::5] = 0.0  # stored zeros are left out like any other zero
        dense = m.toarray()
        # The same matrix with every row's entries stored in reverse order.
        reordered = scipy.sparse.csr_matrix(
            (np.concatenate([m.data[m.indptr[i]:m.indptr[i + 1]][::-1] for i in range(m.shape[0])]),
             np.concatenate([m.indices[m.indptr[i]:m.indptr[i + 1]][::-1] for i in range(m.shape[0])]),
             m.indptr), shape=m.shape)
        self.assertFalse(reordered.has_sorted_indices)
        expected = corvafit.SVR().fit(dense, y).model_text
        self.assertEqual(corvafit.SVR().fit(m, y).model_text, expected)
        self.assertEqual(corvafit.SVR().fit(reordered, y).model_text, expected)
        self.assertNotEqual(reference, expected)

    def test_integer_and_single_precision_input(self):
        X, y = make_data(seed=8)
        ints = np.round(X * 10).astype(np.int32)
        self.assertEqual(corvafit.SVC().fit(ints, y).model_text,
                         corvafit.SVC().fit(ints.astype(np.float64), y).model_text)
        singles = X.astype(np.float32)
        self.assertEqual(corvafit.SVC().fit(singles, y).model_text,
                         corvafit.SVC().fit(singles.astype(np.float64), y).model_text)

    def test_sparse_fit_gives_sparse_support_vectors(self):
        X, y = make_data(seed=9)
        dense = corvafit.SVC().fit(X, y)
        sparse = corvafit.SVC().fit(scipy.sparse.csr_matrix(X), y)
        self.assertTrue(scipy.sparse.issparse(sparse.support_vectors_))
        np.testing.assert_array_equal(sparse.support_vectors_.toarray(), dense.support_vectors_)


class Predictions(TempDirCase):
    def test_predictions_equal_the_predictor(self):
        for cls, params, _, regression in FORMULATIONS:
            with self.subTest(estimator=cls.__name__):
                X, y = make_data(rows=70, regression=regression, seed=11)
                est = cls(**params).fit(X[:50], y[:50])
                est.save(self.path("m.model"))
                expected = [row[0] for row in self.cli_predictions(X[50:], y[50:], self.path("m.model"))]
                self.assertEqual(est.predict(X[50:]).tolist(), expected)
                self.assertEqual(est.predict(scipy.sparse.csr_matrix(X[50:])).tolist(), expected)

    def test_probabilities_equal_the_predictor(self):
        X, y = make_data(rows=90, seed=12)
        est = corvafit.SVC(probability=True).fit(X[:60], y[:60])
        est.save(self.path("m.model"))
        rows = self.cli_predictions(X[60:], y[60:], self.path("m.model"), probability=True)
        # The predictor's columns follow the model's labels; the estimator's classes_.
        labels = [int(v) for v in dict.fromkeys(y[:60])]
        columns = [labels.index(c) + 1 for c in est.classes_]
        self.assertEqual(est.predict_proba(X[60:]).tolist(),
                         [[r[c] for c in columns] for r in rows])
        self.assertEqual(est.classes_[np.argmax(est.predict_proba(X[60:]), axis=1)].tolist(),
                         [int(r[0]) for r in rows])

    def test_decision_function_and_votes_agree(self):
        X, y = make_data(rows=60, seed=13)
        est = corvafit.SVC(decision_function_shape="ovo").fit(X, y)
        values = est.decision_function(X)
        self.assertEqual(values.shape, (60, 3))  # three classes, three pairs
        pairs = [(0, 1), (0, 2), (1, 2)]
        for row, predicted in zip(values, est.predict(X)):
            votes = [0, 0, 0]
            for (i, j), v in zip(pairs, row):
                votes[j if v > 0 else i] += 1
            self.assertEqual(est.classes_[int(np.argmax(votes))], predicted)

    def test_fitted_attributes(self):
        X, y = make_data(rows=60, seed=14)
        est = corvafit.SVC(kernel="linear").fit(X, y)
        self.assertEqual(est.classes_.tolist(), sorted(int(v) for v in set(y)))
        self.assertEqual(est.n_support_.sum(), len(est.support_))
        self.assertEqual(est.dual_coef_.shape, (2, len(est.support_)))
        self.assertEqual(est.intercept_.shape, (3,))
        # Support vectors are training rows, as the model file keeps them (8 digits).
        np.testing.assert_allclose(est.support_vectors_, X[est.support_], rtol=1e-7)
        self.assertEqual(len(est.probA_), 0)
        self.assertEqual(est.n_features_in_, 6)


if __name__ == "__main__":
    unittest.main()
