"""Every input the package refuses: a ValueError that says where, and the interpreter lives on."""

import os
import unittest

import numpy as np
import scipy.sparse

import corvafit
from support import TempDirCase, make_data

X, Y = make_data(rows=30, columns=4, seed=21)


def with_value(value, row, column):
    bad = X.copy()
    bad[row, column] = value
    return bad


def broken(matrix, name, change):
    """matrix with one of its index arrays changed in place (change(array) does it), as scipy's
    constructor would not let it be built."""
    change(getattr(matrix, name))
    return matrix


def csr_of_x():
    return scipy.sparse.csr_matrix(X)


def decreasing(indptr):
    indptr[1] = indptr[-1]  # above the offsets after it


class FitInput(unittest.TestCase):
    # (what, X, y, words the message must hold)
    CASES = [
        ("nan in a dense array", with_value(np.nan, 4, 2), Y, ["nan", "row 4", "column 2"]),
        ("inf in a Fortran array", np.asfortranarray(with_value(np.inf, 7, 1)), Y,
         ["inf", "row 7", "column 1"]),
        ("-inf in float32", with_value(-np.inf, 0, 3).astype(np.float32), Y,
         ["-inf", "row 0", "column 3"]),
        ("nan in a CSR matrix", scipy.sparse.csr_matrix(with_value(np.nan, 9, 0)), Y,
         ["nan", "row 9", "column 0"]),
        ("nan in a CSC matrix", scipy.sparse.csc_matrix(with_value(np.nan, 12, 3)), Y,
         ["row 12", "column 3"]),
        ("nan in a list", with_value(np.nan, 2, 2).tolist(), Y, ["row 2", "column 2"]),
        ("ragged list", [[1, 2], [3, 4], [5]], [1, 2, 1], ["ragged", "row 2"]),
        ("a row that is a number", [[1, 2], 3], [1, 2], ["row 1"]),
        ("one-dimensional X", np.ones(5), np.ones(5), ["two-dimensional"]),
        ("three-dimensional X", np.ones((2, 2, 2)), np.ones(2), ["two-dimensional"]),
        ("text in X", [["1", "a"], ["2", "3"]], [1, 2], ["numbers"]),
        ("complex X", np.ones((3, 2), dtype=complex), [1, 2, 1], ["complex"]),
        ("y shorter than X", X, Y[:-1], ["30 rows", "29 values"]),
        ("y longer than X", X, np.append(Y, 1), ["31 values"]),
        ("y with nan", X, np.where(np.arange(30) == 5, np.nan, Y), ["y", "row 5"]),
        ("two-dimensional y", X, Y.reshape(-1, 1), ["one-dimensional"]),
        ("no rows", np.zeros((0, 3)), np.zeros(0), ["no rows"]),
        ("label beyond int", X, np.where(np.arange(30) == 3, 3e9, Y), ["row 3", "int range"]),
        # Index arrays that scipy's own routines would follow past the arrays.
        ("CSR indptr that decreases", broken(csr_of_x(), "indptr", decreasing), Y,
         ["indptr", "non-decreasing"]),
        ("CSR indptr beyond indices",
         broken(csr_of_x(), "indptr", lambda a: a.__setitem__(-1, a[-1] + 50)), Y,
         ["indptr", f"at most {csr_of_x().nnz}"]),
        ("CSR indptr not from 0", broken(csr_of_x(), "indptr", lambda a: a.__setitem__(0, 1)), Y,
         ["indptr"]),
        ("CSR column index out of range",
         broken(csr_of_x(), "indices", lambda a: a.__setitem__(0, 7)), Y, ["indices", "[0, 4)"]),
        ("CSC indptr that decreases", broken(scipy.sparse.csc_matrix(X), "indptr", decreasing),
         Y, ["indptr", "non-decreasing"]),
        ("COO row out of range",
         broken(scipy.sparse.coo_matrix(X), "row", lambda a: a.__setitem__(-1, 30)), Y,
         ["row indices", "[0, 30)"]),
    ]

    def test_each_bad_input(self):
        for what, x, y, words in self.CASES:
            with self.subTest(what):
                with self.assertRaises(ValueError) as caught:
                    corvafit.SVC().fit(x, y)
                for word in words:
                    self.assertIn(word, str(caught.exception))

    def test_features_that_are_all_zero_train_with_gamma_1(self):
        # As the programs train the same data: no feature value at all gives gamma 1.
        for x in (np.zeros((4, 2)), np.zeros((4, 0)), scipy.sparse.csr_matrix((4, 3))):
            with self.subTest(shape=x.shape, sparse=scipy.sparse.issparse(x)):
                with self.assertWarns(RuntimeWarning):
                    est = corvafit.SVC().fit(x, [1, -1, 1, -1])
                self.assertEqual(est.gamma_, 1.0)
                self.assertEqual(len(set(est.predict(x).tolist())), 1)

    def test_regression_takes_large_targets(self):
        corvafit.SVR().fit(X, np.where(np.arange(30) == 3, 3e9, Y))


class Settings(unittest.TestCase):
    CASES = [
        (corvafit.SVC, {"C": 0}, "C <= 0"),
        (corvafit.SVC, {"C": "a lot"}, "C must be a number"),
        (corvafit.SVC, {"kernel": "cubic"}, "kernel must be one of"),
        (corvafit.SVC, {"tol": -1}, "eps <= 0"),
        (corvafit.SVC, {"cache_size": 0}, "cache_size"),
        (corvafit.SVC, {"class_weight": {1.5: 2}}, "not an integer"),
        (corvafit.SVC, {"class_weight": [(1, 2)]}, "dict"),
        (corvafit.SVC, {"class_weight": {2**40: 2}}, "int range"),
        (corvafit.NuSVC, {"nu": 1.5}, "nu"),
        (corvafit.SVR, {"epsilon": -1}, "p < 0"),
    ]

    def test_each_refused_setting(self):
        for cls, params, words in self.CASES:
            with self.subTest(estimator=cls.__name__, params=params):
                with self.assertRaises(ValueError) as caught:
                    cls(**params).fit(X, Y)
                self.assertIn(words, str(caught.exception))

    def test_flags_are_bools_or_0_and_1(self):
        import contextlib
        import io
        messages = {"shrinking": "shrinking != 0 and shrinking != 1",
                    "probability": "probability != 0 and probability != 1",
                    "verbose": "verbose must be True, False, 0 or 1"}
        refused = ["no", "", 5, 2, -1, float("nan"), 1.0, np.float64(0), [1], np.array([1])]
        for key, words in messages.items():
            for bad in refused:
                with self.subTest(key=key, value=bad):
                    with self.assertRaises(ValueError) as caught:
                        corvafit.SVC(**{key: bad}).fit(X, Y)
                    self.assertIn(words, str(caught.exception))
            for true, false in ((True, False), (1, 0), (np.True_, np.False_),
                                (np.int64(1), np.uint8(0))):
                with self.subTest(key=key, true=repr(true), false=repr(false)), \
                        contextlib.redirect_stderr(io.StringIO()):
                    self.assertEqual(corvafit.SVC(**{key: true}).fit(X, Y).model_text,
                                     corvafit.SVC(**{key: bool(true)}).fit(X, Y).model_text)
                    self.assertEqual(corvafit.SVC(**{key: false}).fit(X, Y).model_text,
                                     corvafit.SVC(**{key: bool(false)}).fit(X, Y).model_text)
        self.assertFalse(corvafit.SVC(probability=0).fit(X, Y)._model.has_probability)

    def test_keywords_only_and_known_ones(self):
        with self.assertRaises(TypeError):
            corvafit.SVC(1.0)
        with self.assertRaises(TypeError):
            corvafit.SVC(epsilon=0.1)  # a regression setting
        with self.assertRaises(ValueError):
            corvafit.SVR().set_params(class_weight={1: 2})

    def test_one_class_probability_does_not_exist(self):
        with self.assertRaises(TypeError):
            corvafit.OneClassSVM(probability=True)


class Prediction(unittest.TestCase):
    def test_unfitted_estimator(self):
        for method in ("predict", "decision_function", "predict_proba"):
            with self.subTest(method):
                with self.assertRaises(corvafit.NotFittedError):
                    getattr(corvafit.SVC(), method)(X)
        with self.assertRaises(corvafit.NotFittedError):
            corvafit.SVR().save("never-written.model")
        self.assertFalse(os.path.exists("never-written.model"))

    def test_input_of_another_width(self):
        est = corvafit.SVC().fit(X, Y)
        for x in (X[:, :3], np.hstack([X, X]), scipy.sparse.csr_matrix(X[:, :2])):
            with self.subTest(columns=x.shape[1]):
                with self.assertRaises(ValueError) as caught:
                    est.predict(x)
                self.assertIn(f"{x.shape[1]} columns", str(caught.exception))
                self.assertIn("fitted with 4", str(caught.exception))

    def test_non_finite_query(self):
        est = corvafit.SVC().fit(X, Y)
        with self.assertRaises(ValueError) as caught:
            est.decision_function(with_value(np.nan, 3, 1))
        self.assertIn("row 3, column 1", str(caught.exception))

    def test_probabilities_need_a_probability_model(self):
        with self.assertRaises(AttributeError):
            corvafit.SVC().fit(X, Y).predict_proba(X)

    def test_empty_query(self):
        est = corvafit.SVC().fit(X, Y)
        self.assertEqual(est.predict(np.zeros((0, 4))).shape, (0,))


class MisusedCalls(unittest.TestCase):
    def test_each_refused_call(self):
        est = corvafit.SVC().fit(X, Y)
        reg = corvafit.SVR().fit(X, X[:, 0])
        state = dict(est.__getstate__())
        state["_model_text"] = state["_model_text"].decode()
        cases = [
            ("score with a nan label", lambda: est.score(X, np.where(np.arange(30) == 6, np.nan, Y)),
             ["nan", "row 6"]),
            ("R^2 with an inf target",
             lambda: reg.score(X, np.where(np.arange(30) == 2, np.inf, X[:, 0])), ["inf", "row 2"]),
            ("local test set with fewer columns", lambda: corvafit.local_predict(X, Y, X[:, :3]),
             ["X_test has 3 columns", "X has 4"]),
            ("local test set with more columns",
             lambda: corvafit.local_predict(X, Y, np.hstack([X, X])), ["X_test has 8 columns"]),
            ("a state whose model text is str", lambda: corvafit.SVC().__setstate__(state),
             ["model text must be bytes", "str"]),
        ]
        for what, call, words in cases:
            with self.subTest(what):
                with self.assertRaises(ValueError) as caught:
                    call()
                self.assertIs(type(caught.exception), ValueError)
                for word in words:
                    self.assertIn(word, str(caught.exception))


class Files(TempDirCase):
    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def test_reader_messages(self):
        cases = [
            ("1 1:0.5\n\n-1 2:1\n", ":2: "),
            ("1 1:0.5\n-1 3:1 2:1\n", ":2: "),
            ("1 1:nan\n", ":1: "),
            ("1 0:1\n", ":1: "),
            ("", ": the file is empty"),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                path = self.write("bad.txt", text)
                with self.assertRaises(ValueError) as caught:
                    corvafit.read_file(path)
                self.assertIn(path + words, str(caught.exception))
        with self.assertRaises(FileNotFoundError) as caught:
            corvafit.read_file(self.path("absent.txt"))
        self.assertEqual(caught.exception.filename, self.path("absent.txt"))
        with self.assertRaises(FileNotFoundError):
            corvafit.load(self.path("absent.model"))
        # A directory is no training file: the reader says why.
        with self.assertRaises(ValueError) as caught:
            corvafit.read_file(self.dir)
        self.assertIn(self.dir, str(caught.exception))
        good = self.write("good.txt", "1 1:0.5\n")
        with self.assertRaises(ValueError):
            corvafit.read_file(good + "\0.ignored")
        import pathlib
        self.assertEqual(corvafit.read_file(pathlib.Path(good))[1].tolist(), [1.0])

    def test_model_files_refused(self):
        cases = [
            ("", "before the SV line"),
            ("svm_type c_svc\nkernel_type cubic\n", "unknown kernel function."),
            ("hello\n", "unknown text in model file"),
            ("svm_type c_svc\nkernel_type rbf\ngamma 0.5\nnr_class 2\n", "line 5"),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                path = self.write("bad.model", text)
                with self.assertRaises(ValueError) as caught:
                    corvafit.load(path)
                self.assertIn(words, str(caught.exception))
                with self.assertRaises(ValueError) as caught:
                    corvafit.from_model_text(text)
                self.assertIn(words, str(caught.exception))
                self.assertNotIn(self.dir, str(caught.exception))
        with self.assertRaises(FileNotFoundError):
            corvafit.load(self.path("absent.model"))

    def test_zeros_are_refused_from_their_first_bytes(self):
        # A device of zeros and a large file of NUL bytes: refused under a 1 GB address space
        # (the interpreter and numpy take about 300 MB of it), with the library's words.
        if "asan" in os.environ.get("LD_PRELOAD", ""):
            self.skipTest("the sanitizers reserve more address space than the limit")
        import subprocess
        import sys
        sparse = self.path("zeros.model")
        with open(sparse, "wb") as f:
            f.truncate(2 << 30)
        probe = ("import resource, sys\n"
                 "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
                 "import corvafit\n"
                 "try:\n"
                 "    corvafit.load(sys.argv[1])\n"
                 "except ValueError as error:\n"
                 "    print(error)\n")
        for path in ("/dev/zero", sparse):
            with self.subTest(path):
                result = subprocess.run([sys.executable, "-c", probe, path], capture_output=True,
                                        text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(
                    f'unknown text in model file\n  {path}, line 1: "\\x00'), result.stdout)

    def test_model_refusals_name_the_line_and_text(self):
        training = self.write("train.txt", "1 1:0.5 2:1\n-1 2:0.25\n")
        later = self.write("later.model", "svm_type c_svc\n\nbogus 1\n")
        cases = [
            (lambda: corvafit.load(training),
             f'unknown text in model file\n  {training}, line 1: "1"'),
            (lambda: corvafit.load(later), f'unknown text in model file\n  {later}, line 3: "bogus"'),
            (lambda: corvafit.from_model_text(b"\xff\xfe"),
             'unknown text in model file\n  (model text), line 1: "\\xff\\xfe"'),
            (lambda: corvafit.from_model_text("svm_type c_svc\nkernel_type cubic\n"),
             'unknown kernel function.\n  (model text), line 2: "cubic"'),
        ]
        for i, (call, message) in enumerate(cases):
            with self.subTest(i):
                with self.assertRaises(ValueError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)

    def test_unencodable_paths(self):
        import pathlib
        est = corvafit.SVC().fit(X, Y)
        for path in ("/tmp/\ud800.txt", pathlib.Path(self.dir) / "m\udfff.model"):
            for what, call in (("read_file", corvafit.read_file), ("load", corvafit.load),
                               ("save", est.save)):
                with self.subTest(what, path=repr(path)):
                    with self.assertRaises(ValueError) as caught:
                        call(path)
                    self.assertIs(type(caught.exception), ValueError)
                    self.assertIn("lone surrogate", str(caught.exception))
        self.assertEqual(os.listdir(self.dir), [])

    def test_save_into_a_missing_directory(self):
        est = corvafit.SVC().fit(X, Y)
        path = os.path.join(self.dir, "absent", "m.model")
        with self.assertRaises(FileNotFoundError) as caught:
            est.save(path)
        self.assertEqual(caught.exception.filename, path)
        self.assertIn(path, str(caught.exception))
        self.assertNotIn(".tmp", str(caught.exception))

    def test_model_of_another_formulation(self):
        est = corvafit.SVR().fit(X, Y)
        state = est.__getstate__()
        with self.assertRaises(ValueError):
            corvafit.SVC().__setstate__(state)


class DamagedModelText(unittest.TestCase):
    def test_damaged_models_are_refused_or_work(self):
        # Words of valid model texts replaced at random: each text is refused with ValueError,
        # or loads and predicts; under the sanitizers, nothing reads out of bounds either way.
        import random
        rng = random.Random(61)
        texts = [corvafit.SVC(probability=True).fit(X, Y).model_text,
                 corvafit.SVR(probability=True).fit(X, X[:, 0]).model_text,
                 corvafit.OneClassSVM().fit(X).model_text]
        words = ["0", "1", "-1", "2", "3", "7", "100", "0.5", "nan", "inf", "-5", "2147483647",
                 "", "SV", "label", "rho", "nr_sv", "1:2", "5:1", "9:1"]
        loaded = 0
        for _ in range(600):
            parts = rng.choice(texts).split(" ")
            for _ in range(rng.randint(1, 3)):
                i = rng.randrange(len(parts))
                parts[i] = rng.choice(words) + ("\n" if parts[i].endswith("\n") else "")
            try:
                est = corvafit.from_model_text(" ".join(parts))
            except ValueError:
                continue
            loaded += 1
            est.predict(X[:3])
            est.decision_function(X[:3])
            if isinstance(est, corvafit.SVC) and est._model.has_probability:
                est.predict_proba(X[:3])
        self.assertGreater(loaded, 10)


class CoreEntryPoints(unittest.TestCase):
    """The compiled core refuses what the Python layer would never pass, rather than crash."""

    def test_misuse(self):
        from corvafit import _core
        cases = [
            (lambda: _core.fit(_core.dense_data(X), {"svm_type": 0}), "needs y"),
            (lambda: _core.fit(_core.dense_data(X), {"no_such": 1}), "unknown setting"),
            (lambda: _core.csr_data([0, 2], [1, 0], [1.0, 2.0], 3), "out of order"),
            (lambda: _core.csr_data([0, 1], [5], [1.0], 3), "outside"),
            (lambda: _core.csr_data([0, 3], [0], [1.0], 3), "index pointers"),
            (lambda: _core.csr_data([], [], [], 3), "index pointer"),
            (lambda: _core.csr_data([0], [], [], -1), "negative"),
            (lambda: _core.dense_data(X).set_targets(np.ones(3)), "3 values"),
        ]
        for call, words in cases:
            with self.subTest(words):
                with self.assertRaises(ValueError) as caught:
                    call()
                self.assertIn(words, str(caught.exception))


class Warnings(unittest.TestCase):
    def test_weight_for_an_absent_label(self):
        with self.assertWarns(RuntimeWarning) as caught:
            corvafit.SVC(class_weight={42: 2.0}).fit(X, Y)
        self.assertIn("class label 42 specified in weight is not found", str(caught.warning))

    def test_warnings_as_errors(self):
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(RuntimeWarning):
                corvafit.SVC(class_weight={42: 2.0}).fit(X, Y)
        corvafit.SVC().fit(X, Y)  # nothing left behind


class Threads(unittest.TestCase):
    def test_thread_counts(self):
        for bad in (-1, 1.5, "2", True, 2**31, np.True_, np.float64(2), np.int64(-1),
                    np.uint64(2**31)):
            with self.subTest(bad):
                with self.assertRaises(ValueError):
                    corvafit.set_threads(bad)

    def test_numpy_integers(self):
        before = corvafit.thread_count()
        try:
            for count in (np.int64(2), np.int32(3), np.uint8(1)):
                with self.subTest(repr(count)):
                    corvafit.set_threads(count)
                    self.assertEqual(corvafit.thread_count(), int(count))
                    self.assertIs(type(corvafit.thread_count()), int)
        finally:
            corvafit.set_threads(before)

    def test_results_do_not_depend_on_threads(self):
        before = corvafit.thread_count()
        try:
            est = corvafit.SVC(probability=True)
            corvafit.set_threads(1)
            one = (est.fit(X, Y).model_text, est.predict_proba(X).tolist())
            corvafit.set_threads(4)
            many = (est.fit(X, Y).model_text, est.predict_proba(X).tolist())
        finally:
            corvafit.set_threads(before)
        self.assertEqual(one, many)


if __name__ == "__main__":
    unittest.main()
