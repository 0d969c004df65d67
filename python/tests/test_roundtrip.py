"""Model files, pickles and the estimator conventions: what goes out comes back the same."""

import copy
import pickle
import unittest

import numpy as np
import scipy.sparse

import corvafit
from support import CORVAFIT, TempDirCase, make_data, run, write_training_file

ESTIMATORS = [
    (corvafit.SVC(probability=True, kernel="poly", degree=2, C=3.0), False),
    (corvafit.NuSVC(nu=0.3, kernel="sigmoid", gamma=0.1, coef0=0.2), False),
    (corvafit.OneClassSVM(nu=0.25, kernel="linear"), False),
    (corvafit.SVR(probability=True, epsilon=0.05), True),
    (corvafit.NuSVR(nu=0.6), True),
]


def same_fitted_state(case, a, b, X):
    case.assertEqual(a.model_text, b.model_text)
    case.assertEqual(a.predict(X).tolist(), b.predict(X).tolist())
    case.assertEqual(a.decision_function(X).tolist(), b.decision_function(X).tolist())
    for name in ("support_", "dual_coef_", "intercept_", "n_support_", "probA_", "probB_"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    if hasattr(a, "predict_proba") and a._model.has_probability:
        case.assertEqual(a.predict_proba(X).tolist(), b.predict_proba(X).tolist())


class RoundTrips(TempDirCase):
    def test_save_load_and_pickle(self):
        for est, regression in ESTIMATORS:
            X, y = make_data(rows=60, regression=regression, seed=31)
            est.fit(X, y)
            with self.subTest(estimator=repr(est), via="pickle"):
                back = pickle.loads(pickle.dumps(est))
                same_fitted_state(self, est, back, X)
                self.assertEqual(back.get_params(), est.get_params())
                self.assertEqual(back.n_features_in_, 6)
            with self.subTest(estimator=repr(est), via="deepcopy"):
                same_fitted_state(self, est, copy.deepcopy(est), X)
            with self.subTest(estimator=repr(est), via="save and load"):
                est.save(self.path("m.model"))
                with open(self.path("m.model"), "rb") as f:
                    self.assertEqual(f.read().decode(), est.model_text)
                loaded = corvafit.load(self.path("m.model"))
                self.assertIs(type(loaded), type(est))
                self.assertEqual(loaded.model_text, est.model_text)
                self.assertEqual(loaded.predict(X).tolist(), est.predict(X).tolist())
                self.assertEqual(loaded.kernel, est.kernel)
                # A loaded model does not know the training rows.
                self.assertEqual(len(loaded.support_), 0)
                pickle.loads(pickle.dumps(loaded)).predict(X)

    def test_load_a_model_written_by_the_program(self):
        X, y = make_data(rows=50, seed=32)
        data = self.path("train.txt")
        write_training_file(data, X, y)
        run([CORVAFIT, "-b", "1", "-t", "1", data, self.path("cli.model")])
        est = corvafit.load(self.path("cli.model"))
        self.assertIsInstance(est, corvafit.SVC)
        self.assertTrue(est.probability)
        self.assertEqual(est.kernel, "poly")
        self.assertEqual(est.predict_proba(X).shape, (50, 3))
        refit = corvafit.SVC(probability=True, kernel="poly").fit(X, y)
        self.assertEqual(refit.predict_proba(X).tolist(), est.predict_proba(X).tolist())

    def test_a_model_with_crlf_line_ends_loads(self):
        X, y = make_data(rows=40, seed=33)
        est = corvafit.SVC().fit(X, y)
        crlf = corvafit.from_model_text(est.model_text.replace("\n", "\r\n"))
        self.assertEqual(crlf.predict(X).tolist(), est.predict(X).tolist())

    def test_save_replaces_a_file_whole_and_follows_links(self):
        import os
        X, y = make_data(rows=40, seed=38)
        est = corvafit.SVC().fit(X, y)
        target = self.path("kept.model")
        with open(target, "w") as f:
            f.write("old")
        os.chmod(target, 0o640)
        os.symlink(target, self.path("link.model"))
        est.save(self.path("link.model"))
        self.assertTrue(os.path.islink(self.path("link.model")))
        with open(target) as f:
            self.assertEqual(f.read(), est.model_text)
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(self.dir)), ["kept.model", "link.model"])
        with self.assertRaises(OSError):
            est.save(self.path("no-such-dir/m.model"))

    def test_unfitted_estimator_pickles(self):
        est = pickle.loads(pickle.dumps(corvafit.NuSVR(nu=0.2)))
        self.assertEqual(est.get_params()["nu"], 0.2)
        with self.assertRaises(corvafit.NotFittedError):
            est.predict([[1.0]])


class Conventions(unittest.TestCase):
    def test_params(self):
        est = corvafit.SVC(C=2.0, class_weight={1: 0.5})
        params = est.get_params()
        self.assertEqual(params["C"], 2.0)
        self.assertEqual(params["class_weight"], {1: 0.5})
        self.assertEqual(params["kernel"], "rbf")
        self.assertEqual(params["gamma"], 0)
        self.assertEqual(params["tol"], 0.001)
        self.assertEqual(params["cache_size"], 40)
        clone = type(est)(**params)
        self.assertEqual(clone.get_params(), params)
        self.assertIs(est.set_params(C=5.0, kernel="linear"), est)
        self.assertEqual(est.C, 5.0)
        self.assertEqual(repr(est), "SVC(C=5.0, kernel='linear', class_weight={1: 0.5})")

    def test_refit_replaces_the_model(self):
        X, y = make_data(rows=40, seed=34)
        est = corvafit.SVC()
        self.assertIs(est.fit(X, y), est)
        first = est.model_text
        est.set_params(kernel="linear").fit(X, y)
        self.assertNotEqual(est.model_text, first)
        self.assertIn("kernel_type linear", est.model_text)

    def test_scores(self):
        X, y = make_data(rows=80, seed=35)
        clf = corvafit.SVC().fit(X, y)
        self.assertEqual(clf.score(X, y), np.mean(clf.predict(X) == y))
        X, t = make_data(rows=80, seed=35, regression=True)
        reg = corvafit.SVR().fit(X, t)
        p = reg.predict(X)
        self.assertAlmostEqual(reg.score(X, t), 1 - np.sum((t - p) ** 2) / np.sum((t - t.mean()) ** 2))
        self.assertGreater(reg.score(X, t), 0.5)

    def test_one_class_without_targets(self):
        X, _ = make_data(rows=40, seed=36)
        est = corvafit.OneClassSVM(nu=0.3).fit(X)
        self.assertTrue(set(est.predict(X).tolist()) <= {1.0, -1.0})
        self.assertEqual(est.score(X, np.ones(40)), np.mean(est.predict(X) == 1))


class ReadFile(TempDirCase):
    def test_read_file_gives_csr_and_targets(self):
        path = self.path("t.txt")
        with open(path, "w") as f:
            f.write("+1 1:0.5 4:-2\n-1\n2.5 2:0x1p-2 3:0\n")
        X, y = corvafit.read_file(path)
        self.assertTrue(scipy.sparse.isspmatrix_csr(X))
        self.assertEqual(X.shape, (3, 4))
        self.assertEqual(y.tolist(), [1.0, -1.0, 2.5])
        np.testing.assert_array_equal(X.toarray(), [[0.5, 0, 0, -2], [0, 0, 0, 0], [0, 0.25, 0, 0]])

    def test_fit_on_a_file_matches_the_program(self):
        X, y = make_data(rows=50, seed=37)
        data = self.path("train.txt")
        write_training_file(data, X, y)
        run([CORVAFIT, data, self.path("cli.model")])
        with open(self.path("cli.model")) as f:
            expected = f.read()
        Xf, yf = corvafit.read_file(data)
        self.assertEqual(corvafit.SVC().fit(Xf, yf).model_text, expected)


if __name__ == "__main__":
    unittest.main()
