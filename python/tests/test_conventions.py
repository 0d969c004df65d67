"""The estimator conventions: sorted classes and the signs, shapes and columns that follow them,
sample and class weights, seeds, threads, fitted attributes and the data warnings."""

import contextlib
import io
import os
import pickle
import tempfile
import unittest
import warnings

import numpy as np
import scipy.sparse

import corvafit
from support import CORVAFIT, TempDirCase, make_data, run, write_training_file


def auc(scores, positive):
    """Area under the ROC curve: the share of (positive, negative) pairs ordered right."""
    pos, neg = scores[positive], scores[~positive]
    wins = (pos[:, None] > neg[None, :]).sum() + 0.5 * (pos[:, None] == neg[None, :]).sum()
    return wins / (len(pos) * len(neg))


def two_classes(rows=120, seed=3):
    X, y = make_data(rows=rows, classes=2, seed=seed)
    return X, np.where(y == y.max(), 1.0, -1.0)


class ClassOrder(unittest.TestCase):
    def test_binary_sign_does_not_depend_on_row_order(self):
        X, y = two_classes()
        values = []
        for first in (1.0, -1.0):
            order = np.argsort(y != first, kind="stable")  # rows of `first` come first
            est = corvafit.SVC().fit(X[order], y[order])
            self.assertEqual(est.classes_.tolist(), [-1, 1])
            d = est.decision_function(X)
            self.assertEqual(d.shape, (len(y),))
            self.assertGreater(auc(d, y == est.classes_[1]), 0.9)
            np.testing.assert_array_equal(est.classes_[(d > 0).astype(int)], est.predict(X))
            values.append(d)
        np.testing.assert_array_equal(np.sign(values[0]), np.sign(values[1]))
        self.assertEqual(est.predict(X).dtype, est.classes_.dtype)

    def test_ovo_pairs_and_ovr_votes(self):
        X, y = make_data(rows=90, classes=4, seed=5)  # labels 3, -1, 7, 2 in their first order
        est = corvafit.SVC(decision_function_shape="ovo").fit(X, y)
        classes = est.classes_.tolist()
        self.assertEqual(classes, [-1, 2, 3, 7])
        ovo = est.decision_function(X)
        self.assertEqual(ovo.shape, (90, 6))
        pairs = [(a, b) for a in range(4) for b in range(a + 1, 4)]
        # Each pair's decision is that of a two-class fit on the pair's rows alone, whose
        # positive side is its later class.
        for q, (a, b) in enumerate(pairs):
            rows = np.isin(y, [classes[a], classes[b]])
            alone = corvafit.SVC().fit(X[rows], y[rows])
            np.testing.assert_array_equal(ovo[:, q], alone.decision_function(X), err_msg=str((a, b)))
        est.set_params(decision_function_shape="ovr")
        ovr = est.decision_function(X)
        self.assertEqual(ovr.shape, (90, 4))
        votes = np.zeros((90, 4))
        confidence = np.zeros((90, 4))
        for q, (a, b) in enumerate(pairs):
            votes[:, b] += ovo[:, q] > 0
            votes[:, a] += ovo[:, q] <= 0
            confidence[:, b] += ovo[:, q]
            confidence[:, a] -= ovo[:, q]
        np.testing.assert_array_equal(ovr, votes + confidence / (3 * (np.abs(confidence) + 1)))
        np.testing.assert_array_equal(np.rint(ovr), votes)
        clear = np.sort(votes, axis=1)[:, -1] > np.sort(votes, axis=1)[:, -2]
        np.testing.assert_array_equal(est.classes_[np.argmax(ovr, axis=1)][clear],
                                      est.predict(X)[clear])

    def test_probability_columns_follow_classes(self):
        X, y = make_data(rows=120, classes=3, seed=6)
        est = corvafit.SVC(probability=True).fit(X, y)
        proba = est.predict_proba(X)
        self.assertEqual(proba.shape, (120, 3))
        # The predictor's label with probabilities is the most probable class.
        with_probability = est._model.predict_probability(est._query(X))[0]
        np.testing.assert_array_equal(est.classes_[np.argmax(proba, axis=1)], with_probability)
        # Rows reordered so that another class comes first: the same columns for the same class.
        order = np.argsort(y, kind="stable")[::-1]
        other = corvafit.SVC(probability=True).fit(X[order], y[order])
        self.assertEqual(other.classes_.tolist(), est.classes_.tolist())
        self.assertGreater(np.mean(np.argmax(other.predict_proba(X), axis=1)
                                   == np.argmax(proba, axis=1)), 0.9)


class Weights(TempDirCase):
    def test_sample_weight_identities(self):
        X, y = make_data(rows=80, classes=3, seed=7)
        _, target = make_data(rows=80, regression=True, seed=7)
        cases = [(corvafit.SVC(C=2.0), y, "C"), (corvafit.SVC(probability=True, class_weight={3: 4}), y, "C"),
                 (corvafit.SVR(C=2.0, probability=True), target, "C")]
        for est, labels, key in cases:
            with self.subTest(estimator=repr(est)):
                plain = est.fit(X, labels).model_text
                self.assertEqual(est.fit(X, labels, sample_weight=np.ones(80)).model_text, plain)
                doubled = est.fit(X, labels, sample_weight=[2] * 80).model_text
                self.assertNotEqual(doubled, plain)
                C = est.get_params()[key]
                est.set_params(**{key: 2 * C})
                self.assertEqual(est.fit(X, labels).model_text, doubled)
                est.set_params(**{key: C})

    def test_sample_weight_bounds_rows(self):
        X, y = make_data(rows=80, classes=2, seed=8)
        w = np.ones(80)
        w[::3] = 0
        est = corvafit.SVC(kernel="linear", C=10).fit(X, y, sample_weight=w)
        self.assertTrue(len(est.support_) > 0)
        self.assertTrue(np.all(w[est.support_] > 0))
        w[1::3] = 0.01
        light = corvafit.SVC(kernel="linear", C=10).fit(X, y, sample_weight=w)
        self.assertLessEqual(np.abs(light.dual_coef_[0, np.isin(light.support_, np.arange(1, 80, 3))]).max(),
                             0.1 + 1e-12)

    def test_sample_weight_refused(self):
        X, y = make_data(rows=20, classes=2, seed=9)
        for est in (corvafit.NuSVC(), corvafit.OneClassSVM(), corvafit.NuSVR()):
            with self.subTest(estimator=repr(est)), self.assertRaises(ValueError) as caught:
                est.fit(X, y, sample_weight=np.ones(20))
            self.assertIn("sample_weight", str(caught.exception))
        for bad, words in ((np.full(20, -1.0), "negative"), (np.full(20, np.nan), "finite"),
                           (np.zeros(20), "0 for every row"), (np.ones(19), "19 values"),
                           ([10**400] * 20, "sample_weight")):
            with self.subTest(weights=words), self.assertRaises(ValueError) as caught:
                corvafit.SVC().fit(X, y, sample_weight=bad)
            self.assertIn(words, str(caught.exception))

    def test_class_weight_equals_the_option(self):
        X, y = make_data(rows=90, classes=3, seed=10)
        cli = self.cli_model(X, y, ["-w3", "2.5", "-w7", "0.5"])
        self.assertEqual(corvafit.SVC(class_weight={3: 2.5, 7.0: 0.5}).fit(X, y).model_text.encode(), cli)
        classes, counts = np.unique(y, return_counts=True)
        balanced = {int(c): 90 / (3 * n) for c, n in zip(classes, counts)}
        options = [a for c, w in balanced.items() for a in (f"-w{c}", repr(w))]
        self.assertEqual(corvafit.SVC(class_weight="balanced").fit(X, y).model_text.encode(),
                         self.cli_model(X, y, options))


class Runs(TempDirCase):
    def test_random_state(self):
        X, y = make_data(rows=90, classes=3, seed=11)
        default = corvafit.SVC(probability=True).fit(X, y).model_text
        self.assertEqual(corvafit.SVC(probability=True, random_state=1).fit(X, y).model_text, default)
        self.assertEqual(self.cli_model(X, y, ["-b", "1"]).decode(), default)
        seeded = [corvafit.SVC(probability=True, random_state=5).fit(X, y).model_text for _ in range(2)]
        self.assertEqual(seeded[0], seeded[1])
        self.assertNotEqual(seeded[0], default)
        folds = [corvafit.local_cross_validate(X, y, random_state=s)["predictions"].tolist()
                 for s in (5, 5, 6)]
        self.assertEqual(folds[0], folds[1])
        self.assertNotEqual(folds[0], folds[2])

    def test_n_jobs_changes_nothing(self):
        X, y = make_data(rows=400, classes=3, seed=12)
        before = corvafit.thread_count()
        outputs = []
        for jobs in (1, 3, -1, None):
            est = corvafit.SVC(probability=True, n_jobs=jobs).fit(X, y)
            outputs.append((est.model_text, est.predict(X).tolist(),
                            est.decision_function(X).tolist(), est.predict_proba(X).tolist(),
                            corvafit.local_cross_validate(X[:120], y[:120], n_jobs=jobs)["report"]))
            self.assertEqual(corvafit.thread_count(), before)
        for other in outputs[1:]:
            self.assertEqual(other, outputs[0])
        for bad in (0, 2**40, 1.5, "all"):
            with self.subTest(n_jobs=bad), self.assertRaises(ValueError):
                corvafit.SVC(n_jobs=bad).fit(X, y)

    def test_verbose_prints_the_summary(self):
        X, y = make_data(rows=40, classes=3, seed=13)
        out = io.StringIO()
        with contextlib.redirect_stderr(out):
            corvafit.SVC(verbose=True).fit(X, y)
            corvafit.SVC().fit(X, y)
        self.assertRegex(out.getvalue(), r"^trained 3 classes, 3 pairs: \d+ support vectors, "
                                         r"\d+ solver updates, [0-9.e+-]+ s\n$")


class Attributes(TempDirCase):
    def test_linear_coef(self):
        X, y = make_data(rows=80, classes=3, seed=14)
        X2, y2 = two_classes(seed=14)
        for est, data, labels in ((corvafit.SVC(kernel="linear"), X2, y2),
                                  (corvafit.SVR(kernel="linear"), X, X @ np.arange(6.0)),
                                  (corvafit.OneClassSVM(kernel="linear"), X, None)):
            with self.subTest(estimator=repr(est)):
                est.fit(data, labels)
                np.testing.assert_array_equal(est.coef_, est.dual_coef_ @ est.support_vectors_)
                # Predictions use the model file's rounded numbers.
                d = est.decision_function(data)
                np.testing.assert_allclose(data @ est.coef_[0] + est.intercept_[0], d,
                                           rtol=0, atol=1e-3 * np.abs(d).max())
        est = corvafit.SVC(kernel="linear", decision_function_shape="ovo").fit(X, y)
        self.assertEqual(est.coef_.shape, (3, 6))
        d = est.decision_function(X)
        np.testing.assert_allclose(X @ est.coef_.T + est.intercept_, d, rtol=0,
                                   atol=1e-4 * np.abs(d).max())
        sparse = corvafit.SVC(kernel="linear").fit(scipy.sparse.csr_matrix(X), y)
        self.assertTrue(scipy.sparse.issparse(sparse.coef_))
        np.testing.assert_allclose(sparse.coef_.toarray(), est.coef_, rtol=1e-12)
        with self.assertRaises(AttributeError):
            corvafit.SVC().fit(X, y).coef_

    def test_coef_is_exactly_the_users_product(self):
        # Dense, sparse and loaded models: coef_ holds the very sums of dual_coef_ @
        # support_vectors_ (a sparse product sums each column over the vectors in order).
        X, y = make_data(rows=300, columns=8, classes=3, zeros=0.2, seed=41)
        X2, y2 = two_classes(rows=300, seed=41)
        cases = [("two classes", corvafit.SVC, X2, y2),
                 ("regression", corvafit.SVR, X, X @ np.arange(8.0)),
                 ("one-class", corvafit.OneClassSVM, X, None)]
        for what, cls, data, labels in cases:
            dense = cls(kernel="linear").fit(data, labels)
            models = {"dense": dense,
                      "sparse": cls(kernel="linear").fit(scipy.sparse.csr_matrix(data), labels),
                      "loaded": corvafit.from_model_text(dense.model_text)}
            for form, est in models.items():
                with self.subTest(what, form=form):
                    coef = est.coef_
                    coef = coef.toarray() if scipy.sparse.issparse(coef) else coef
                    np.testing.assert_array_equal(coef, est.dual_coef_ @ est.support_vectors_)
        # More classes: each pair's row is the two blocks' products added.
        for form, data in (("dense", X), ("sparse", scipy.sparse.csr_matrix(X))):
            est = corvafit.SVC(kernel="linear").fit(data, y)
            sv, dual = est.support_vectors_, est.dual_coef_
            blocks = np.concatenate([[0], np.cumsum(est.n_support_)])
            coef = est.coef_
            coef = coef.toarray() if scipy.sparse.issparse(coef) else coef
            pairs = [(a, b) for a in range(3) for b in range(a + 1, 3)]
            for q, (a, b) in enumerate(pairs):
                with self.subTest("three classes", form=form, pair=(a, b)):
                    in_a, in_b = slice(blocks[a], blocks[a + 1]), slice(blocks[b], blocks[b + 1])
                    expected = dual[b - 1:b, in_a] @ sv[in_a] + dual[a:a + 1, in_b] @ sv[in_b]
                    np.testing.assert_array_equal(coef[q:q + 1], expected)

    def test_full_precision_from_the_trained_model(self):
        X, y = make_data(rows=60, classes=3, seed=15)
        est = corvafit.SVC(probability=True).fit(X, y)
        self.assertEqual(est.gamma_, 1 / 6)
        text = corvafit.from_model_text(est.model_text)
        self.assertEqual(text.gamma_, 0.166667)
        np.testing.assert_allclose(text.intercept_, est.intercept_, rtol=1e-5)
        np.testing.assert_allclose(text.dual_coef_, est.dual_coef_, rtol=1e-14)
        self.assertFalse(np.array_equal(text.intercept_, est.intercept_))
        back = pickle.loads(pickle.dumps(est))
        for name in ("intercept_", "dual_coef_", "gamma_", "probA_", "support_", "n_iter_"):
            np.testing.assert_array_equal(getattr(back, name), getattr(est, name), err_msg=name)
        np.testing.assert_array_equal(est.support_vectors_, X[est.support_])

    def test_support_vectors_in_class_order(self):
        X, y = make_data(rows=60, classes=3, seed=16)
        est = corvafit.SVC().fit(X, y)
        self.assertEqual(est.n_support_.sum(), len(est.support_))
        starts = np.concatenate([[0], np.cumsum(est.n_support_)])
        for c, label in enumerate(est.classes_):
            np.testing.assert_array_equal(y[est.support_[starts[c]:starts[c + 1]]], label)
        self.assertEqual(est.n_iter_.shape, (3,))
        self.assertTrue(np.all(est.n_iter_ > 0))
        self.assertEqual(est.n_features_in_, 6)

    def test_gamma_scale(self):
        X, y = make_data(rows=50, classes=2, seed=17)
        est = corvafit.SVC(gamma="scale").fit(X, y)
        np.testing.assert_allclose(est.gamma_, 1 / (6 * X.var()), rtol=1e-12)
        self.assertEqual(corvafit.SVC(gamma="scale").fit(scipy.sparse.csr_matrix(X), y).model_text,
                         est.model_text)
        self.assertEqual(corvafit.SVC(gamma=est.gamma_).fit(X, y).model_text, est.model_text)
        self.assertEqual(corvafit.SVC(gamma="auto").fit(X, y).gamma_, 1 / 6)

    def test_one_class_conveniences(self):
        X, _ = make_data(rows=50, seed=18)
        est = corvafit.OneClassSVM(nu=0.2)
        np.testing.assert_array_equal(est.fit_predict(X), est.fit(X).predict(X))
        np.testing.assert_array_equal(est.score_samples(X) + est.intercept_[0],
                                      est.decision_function(X))
        self.assertEqual(est.n_iter_.shape, (1,))

    def test_get_params_after_load(self):
        X, y = make_data(rows=60, classes=3, seed=19)
        corvafit.SVC(kernel="poly", degree=2, gamma=0.25, coef0=1.5, C=7).fit(X, y).save(self.path("m"))
        loaded = corvafit.load(self.path("m"))
        params = loaded.get_params()
        self.assertEqual({k: params[k] for k in ("kernel", "degree", "gamma", "coef0", "probability")},
                         {"kernel": "poly", "degree": 2, "gamma": 0.25, "coef0": 1.5,
                          "probability": False})
        for key in ("C", "tol", "cache_size", "shrinking", "class_weight"):
            self.assertIsNone(params[key], key)
        self.assertTrue(scipy.sparse.issparse(loaded.support_vectors_))
        # Unknown settings train with the defaults.
        self.assertEqual(loaded.fit(X, y).model_text,
                         corvafit.SVC(kernel="poly", degree=2, gamma=0.25, coef0=1.5).fit(X, y).model_text)
        rbf = corvafit.from_model_text(corvafit.SVR().fit(X, y).model_text).get_params()
        self.assertEqual((rbf["kernel"], rbf["degree"], rbf["coef0"], rbf["epsilon"]),
                         ("rbf", None, None, None))

    def test_wide_sparse_model_stays_sparse(self):
        # One support vector at column 2^31 - 3: dense, it would be gigabytes.
        X = scipy.sparse.csr_matrix(([1.0, -1.0, 0.5], ([0, 1, 2], [2**31 - 4, 0, 1])),
                                    shape=(3, 2**31 - 3))
        est = corvafit.SVC(kernel="linear").fit(X, [1, -1, 1])
        est.save(self.path("wide.model"))
        for model in (est, corvafit.load(self.path("wide.model"))):
            self.assertTrue(scipy.sparse.issparse(model.support_vectors_))
            self.assertEqual(model.support_vectors_.shape[1], 2**31 - 3)
            self.assertTrue(scipy.sparse.issparse(model.coef_))
            model.predict(X)


class DataWarnings(unittest.TestCase):
    def test_programs_warnings_are_runtime_warnings(self):
        X, y = make_data(rows=40, classes=2, seed=20)
        wide = X.copy()
        wide[:, 0] *= 1e4
        cases = [(X, np.ones(40), "every instance has class 1"),
                 (wide, y, "feature ranges differ")]
        for data, labels, words in cases:
            with self.subTest(words=words), warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                corvafit.SVC().fit(data, labels)
            messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
            self.assertTrue(any(words in m for m in messages), messages)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            corvafit.SVC().fit(X, y)


class Files(TempDirCase):
    def test_read_file_with_n_features(self):
        X, y = make_data(rows=40, classes=2, seed=21)
        X[:, 5] = 0
        X[:20, 4] = 0
        write_training_file(self.path("train.txt"), X[20:], y[20:])
        write_training_file(self.path("test.txt"), X[:20], y[:20])
        Xtr, ytr = corvafit.read_file(self.path("train.txt"), n_features=6)
        Xte, yte = corvafit.read_file(self.path("test.txt"))
        self.assertEqual(Xte.shape, (20, 4))
        Xte, yte = corvafit.read_file(self.path("test.txt"), n_features=Xtr.shape[1])
        self.assertEqual(Xte.shape, (20, 6))
        est = corvafit.SVC().fit(Xtr, ytr)
        self.assertGreaterEqual(est.score(Xte, yte), 0)
        with self.assertRaises(ValueError) as caught:
            corvafit.read_file(self.path("train.txt"), n_features=3)
        self.assertIn("n_features=3", str(caught.exception))


class BadValues(unittest.TestCase):
    def test_every_bad_value_is_a_value_error(self):
        X, y = make_data(rows=20, classes=2, seed=22)
        huge = 10**400
        fits = [dict(C=huge), dict(C=float("inf")), dict(C="abc"), dict(gamma=float("nan")),
                dict(random_state=-1), dict(random_state=2**40), dict(random_state=1.5),
                dict(class_weight={2**40: 1}), dict(class_weight={3: -1}),
                dict(class_weight={3: huge}), dict(class_weight="some"), dict(degree=huge),
                dict(decision_function_shape="both"), dict(cache_size=float("inf")),
                dict(C=np.arange(5000.0))]
        for params in fits:
            with self.subTest(params=repr(params)[:40]), self.assertRaises(ValueError) as caught:
                corvafit.SVC(**params).fit(X, y)
            self.assertLess(len(str(caught.exception)), 300)
        calls = [lambda: corvafit.local_cross_validate(X, y, folds=10**30),
                 lambda: corvafit.local_cross_validate(X, y, folds=2**31),
                 lambda: corvafit.from_model_text("svm_type c_svc \u00e9"),
                 lambda: corvafit.from_model_text(5),
                 lambda: corvafit.read_file(5),
                 lambda: corvafit.read_file("x.txt", n_features=-1),
                 lambda: corvafit.load(3.5),
                 lambda: corvafit.SVC().fit(X, y).save(7),
                 lambda: corvafit.SVC().fit(X, y).set_params(
                     decision_function_shape="rest").decision_function(X),
                 lambda: corvafit.set_threads(2**40),
                 lambda: corvafit.SVC().fit([[huge, 1.0]] * 2, [1, -1]),
                 lambda: corvafit.SVC().fit(X, [huge] * 20),
                 lambda: corvafit.SVC().fit(X, y).predict([[huge] * 6])]
        for i, call in enumerate(calls):
            with self.subTest(call=i), self.assertRaises(ValueError) as caught:
                call()
            self.assertLess(len(str(caught.exception)), 300)

    def test_training_with_non_finite_values_gives_no_model(self):
        X = np.array([[1e308, -1e308], [-1e308, 1e308], [9e307, 1e308], [1.0, -1e308]])
        est = corvafit.SVC(kernel="linear")
        with self.assertRaises(ValueError) as caught:
            est.fit(X, [1, -1, 1, -1])
        self.assertEqual(str(caught.exception),
                         "training produced non-finite values; the feature values are too large "
                         "(scale the data with corvafit-scale)")
        with self.assertRaises(corvafit.NotFittedError):
            est.predict(X)

    def test_undecodable_path(self):
        with self.assertRaises(FileNotFoundError):
            corvafit.read_file(b"/nonexistent/\xff\xfe.txt")
        with self.assertRaises(FileNotFoundError):
            corvafit.load("/nonexistent/\udcff.model")

    def test_paths_as_bytes(self):
        X, y = make_data(rows=20, classes=2, seed=23)
        with tempfile.TemporaryDirectory() as d:
            path = os.fsencode(os.path.join(d, "m\udcff.model"))
            est = corvafit.SVC().fit(X, y)
            est.save(path)
            self.assertEqual(corvafit.load(path).model_text, est.model_text)


if __name__ == "__main__":
    unittest.main()
