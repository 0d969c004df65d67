"""What an estimator user expects: any class labels, explicit keywords, numpy generators,
gamma='auto', a loaded model's repr, cross_validate with the programs' figures."""

import copy
import inspect
import pickle
import unittest

import numpy as np

import corvafit
from support import CORVAFIT, TempDirCase, make_data, run, write_training_file

ESTIMATORS = [corvafit.SVC, corvafit.NuSVC, corvafit.OneClassSVM, corvafit.SVR, corvafit.NuSVR]


class Labels(TempDirCase):
    def setUp(self):
        super().setUp()
        self.X, y = make_data(rows=90, classes=3, seed=51)
        self.codes = np.unique(y, return_inverse=True)[1]

    def test_any_labels_train_the_model_of_their_positions(self):
        # Each labelling of the same three classes gives the same predictions, as its own values.
        names = {
            "strings": np.array(["bird", "cat", "dog"]),
            "objects": np.array(["bird", 2, 3.5], dtype=object)[[0, 0, 0]],
            "fractions": np.array([-0.5, 0.25, 1.5]),
        }
        names["objects"] = np.array(["a", "b", "c"], dtype=object)
        reference = corvafit.SVC(C=2.0).fit(self.X, self.codes.astype(np.float64))
        expected = reference.predict(self.X).astype(np.int64)
        for kind, values in names.items():
            with self.subTest(kind=kind):
                y = values[self.codes]
                clf = corvafit.SVC(C=2.0).fit(self.X, y.tolist() if kind == "objects" else y)
                self.assertEqual(list(clf.classes_), sorted(values.tolist()))
                predicted = clf.predict(self.X)
                self.assertEqual(predicted.tolist(), values[expected].tolist())
                self.assertEqual(clf.score(self.X, y), reference.score(self.X, self.codes))
                # Pickling keeps the labels.
                self.assertEqual(pickle.loads(pickle.dumps(clf)).predict(self.X).tolist(),
                                 predicted.tolist())

    def test_booleans_and_probabilities(self):
        y = self.codes == 1
        clf = corvafit.NuSVC(nu=0.3, probability=True).fit(self.X, y)
        self.assertEqual(clf.classes_.tolist(), [False, True])
        self.assertEqual(clf.predict(self.X).dtype, np.bool_)
        self.assertEqual(clf.predict_proba(self.X).shape, (90, 2))

    def test_whole_numbers_still_write_the_programs_model(self):
        # Integer-valued floats (what read_file gives) keep the program's model file.
        y = np.array([3.0, -1.0, 7.0])[self.codes]
        clf = corvafit.SVC().fit(self.X, y)
        self.assertEqual(clf.model_text.encode(), self.cli_model(self.X, y, []))
        self.assertEqual(clf.classes_.tolist(), [-1, 3, 7])

    def test_class_weight_by_label(self):
        y = np.array(["no", "yes", "yes"])[self.codes]
        weighted = corvafit.SVC(class_weight={"yes": 3.0}).fit(self.X, y)
        # "no" sorts first, so "yes" is position 1.
        by_code = corvafit.SVC(class_weight={1: 3.0}).fit(self.X, (self.codes > 0).astype(float))
        self.assertEqual(weighted.model_text, by_code.model_text)
        with self.assertRaisesRegex(ValueError, "none of the labels"):
            corvafit.SVC(class_weight={"maybe": 2.0}).fit(self.X, y)

    def test_refused_labels(self):
        for y, message in ((["a", None, "b"] * 30, "row 1"),
                           (np.zeros((90, 2)).astype(str), "one-dimensional")):
            with self.subTest(message=message):
                with self.assertRaisesRegex(ValueError, message):
                    corvafit.SVC().fit(self.X, y)


class Signatures(unittest.TestCase):
    def test_defaults_are_the_librarys(self):
        defaults = corvafit._estimators._DEFAULTS
        for cls in ESTIMATORS:
            with self.subTest(cls=cls.__name__):
                params = inspect.signature(cls).parameters
                self.assertEqual(list(params), list(cls._keywords))
                for name, p in params.items():
                    self.assertEqual(p.kind, inspect.Parameter.KEYWORD_ONLY)
                    self.assertEqual(p.default, defaults[name], name)
                    self.assertEqual(type(p.default), type(defaults[name]), name)

    def test_get_params_rebuilds_the_estimator(self):
        # What a clone does: the class called with get_params().
        clf = corvafit.SVR(C=3.0, epsilon=0.2, kernel="linear")
        copy_ = type(clf)(**clf.get_params())
        self.assertEqual(copy_.get_params(), clf.get_params())
        self.assertEqual(repr(copy_), "SVR(C=3.0, epsilon=0.2, kernel='linear')")
        with self.assertRaises(TypeError):
            corvafit.SVC(cost=2)
        with self.assertRaises(TypeError):
            corvafit.SVC(2.0)  # keywords only, as the command line's options are named

    def test_help_lists_the_keywords(self):
        text = inspect.signature(corvafit.NuSVC).__str__()
        self.assertIn("nu=0.5", text)
        self.assertIn("kernel='rbf'", text)


class RandomStates(unittest.TestCase):
    def setUp(self):
        self.X, self.y = make_data(rows=60, classes=2, seed=52)

    def fit_text(self, state):
        return corvafit.SVC(probability=True, random_state=state).fit(self.X, self.y).model_text

    def test_generators_give_one_seed_a_call(self):
        seed = int(np.random.RandomState(7).randint(0, 2**32, dtype=np.int64))
        self.assertEqual(self.fit_text(np.random.RandomState(7)), self.fit_text(seed))
        seed = int(np.random.default_rng(7).integers(0, 2**32))
        self.assertEqual(self.fit_text(np.random.default_rng(7)), self.fit_text(seed))
        # The generator moves on between calls, as it does for any user of its numbers.
        state = np.random.RandomState(7)
        first, second = self.fit_text(state), self.fit_text(state)
        self.assertNotEqual(first, second)

    def test_refused(self):
        for state in (-1, 2**32, 1.5, "1", True):
            with self.subTest(state=state):
                with self.assertRaisesRegex(ValueError, "random_state"):
                    corvafit.SVC(random_state=state).fit(self.X, self.y)


class GammaAuto(TempDirCase):
    def test_auto_is_one_over_the_columns(self):
        X, y = make_data(rows=50, columns=8, seed=53)
        X[:, -1] = 0  # the last column empty: -g 0 would take 1/7, 'auto' takes 1/8
        clf = corvafit.SVC(gamma="auto").fit(X, y)
        self.assertEqual(clf.gamma_, 1 / 8)
        self.assertEqual(clf.model_text.encode(), self.cli_model(X, y, ["-g", repr(1 / 8)]))
        self.assertEqual(corvafit.SVC().fit(X, y).gamma_, 1 / 7)
        with self.assertRaisesRegex(ValueError, "'scale' or 'auto'"):
            corvafit.SVC(gamma="other").fit(X, y)


class LoadedRepr(TempDirCase):
    def test_a_loaded_model_shows_the_files_settings(self):
        X, y = make_data(rows=60, seed=54)
        path = self.path("m.model")
        for estimator, shown in (
                (corvafit.SVC(kernel="poly", degree=2, gamma=0.5, coef0=1.0, C=9.0),
                 "SVC(kernel='poly', degree=2.0, gamma=0.5, coef0=1.0, probability=False)"),
                (corvafit.NuSVC(probability=True),
                 "NuSVC(kernel='rbf', gamma=0.166667, probability=True)")):
            with self.subTest(shown=shown):
                estimator.fit(X, y).save(path)
                loaded = corvafit.load(path)
                self.assertEqual(repr(loaded), shown)
                self.assertNotIn("None", repr(loaded))


class CrossValidate(TempDirCase):
    CASES = [
        # (estimator, command-line options, regression data)
        (corvafit.SVC(C=2.0), ["-c", "2"], False),
        (corvafit.SVC(probability=True), ["-b", "1"], False),
        (corvafit.NuSVC(nu=0.3, random_state=5), ["-s", "1", "-n", "0.3", "--seed=5"], False),
        (corvafit.OneClassSVM(nu=0.4), ["-s", "2", "-n", "0.4"], False),
        (corvafit.SVR(epsilon=0.2), ["-s", "3", "-p", "0.2"], True),
    ]

    def cli(self, X, y, options):
        data = self.path("cv.txt")
        write_training_file(data, X, y)
        return run([CORVAFIT] + options + [data]).stdout

    def test_figures_are_the_programs(self):
        for estimator, options, regression in self.CASES:
            for kind, words in (("global", ["--global"]), ("local", [])):
                with self.subTest(estimator=repr(estimator), kind=kind):
                    X, y = make_data(rows=100, regression=regression, seed=55)
                    result = corvafit.cross_validate(estimator, X, y, cv=4, kind=kind)
                    cli = self.cli(X, y, words + options + ["-v", "4"])
                    self.assertEqual(result["report"], cli)
                    figures = ([result["mean_squared_error"], result["squared_correlation"]]
                               if regression else [result["accuracy"]])
                    self.assertEqual(["%g" % v for v in figures], cli.split())
                    self.assertEqual(result["predictions"].shape, (100,))

    def test_folds_are_the_ones_predicted(self):
        # Each fold's rows, predicted by the fold's own model: the model trained on the other rows
        # in the fold order (for the global kind without probability estimates).
        X, y = make_data(rows=60, classes=2, seed=59)
        for stratified in (False, True):
            with self.subTest(stratified=stratified):
                result = corvafit.cross_validate(corvafit.SVC(C=2.0), X, y, cv=3,
                                                 stratified=stratified)
                fold = result["fold"]
                self.assertEqual(sorted(set(fold.tolist())), [0, 1, 2])
                self.assertEqual(sorted(np.bincount(fold).tolist()), [20, 20, 20])
                for r in range(3):
                    held = fold == r
                    model = corvafit.SVC(C=2.0).fit(X[~held], y[~held])
                    self.assertEqual(model.predict(X[held]).tolist(),
                                     result["predictions"][held].tolist())

    def test_stratified_and_labels(self):
        X, y = make_data(rows=90, classes=3, seed=56)
        cli = self.cli(X, y, ["--global", "--stratified", "-v", "5"])
        names = np.array(["x", "y", "z"])[np.unique(y, return_inverse=True)[1]]
        result = corvafit.cross_validate(corvafit.SVC(), X, names, stratified=True)
        self.assertEqual(result["report"], cli)
        self.assertEqual(result["accuracy"], 100.0 * np.mean(result["predictions"] == names))

    def test_global_differs_from_local_where_the_programs_do(self):
        X, y = make_data(rows=100, seed=57)
        est = corvafit.SVC(C=0.03125, gamma=3e-5)
        self.assertEqual(corvafit.cross_validate(est, X, y)["report"],
                         self.cli(X, y, ["--global", "-v", "5", "-c", "0.03125", "-g", "3e-05"]))

    def test_refusals(self):
        X, y = make_data(rows=30, seed=58)
        for kwargs, message in (({"kind": "both"}, "kind"), ({"cv": 1}, "fold"),
                                ({"cv": 2.5}, "cv")):
            with self.subTest(kwargs=kwargs):
                with self.assertRaisesRegex(ValueError, message):
                    corvafit.cross_validate(corvafit.SVC(), X, y, **kwargs)
        with self.assertRaisesRegex(ValueError, "estimator"):
            corvafit.cross_validate(copy.copy, X, y)


if __name__ == "__main__":
    unittest.main()
