"""Every kind of model corvafit trains, exported and run in ONNX Runtime on real test files,
against corvafit-predict on the same files.

The operators compute in float where corvafit computes in double, so a label may differ where a
class pair's decision value is within float's rounding of 0 (or, with probabilities, where the
two most probable classes are that close): such rows are allowed, and counted, nothing else."""

import itertools
import os
import unittest

from support import (TempDirTest, data_file, export, largest_index, onnx_run, predictions, rows,
                     run, TRAIN)

# A decision value this close to 0 is a tie that float may break the other way.
TIE = 1e-3
# The graph couples in double as corvafit does, from float decision values (3.8e-5 seen on
# letter); the operator's own coupling would stray by 2e-3.
PROBABILITY = 1e-4
# In double from a float input (1e-7 seen); SVMRegressor's float would give 7e-5 on abalone.
REGRESSION = 1e-6
# At most this share of the rows may be ties broken differently.
TIE_SHARE = 0.002


def head(path, out, begin, end):
    with open(path) as f, open(out, "w") as o:
        o.writelines(itertools.islice(f, begin, end))
    return out


class RealData(TempDirTest):
    def train(self, name, train_path, options):
        model = self.path(name + ".model")
        run([TRAIN] + options + [train_path, model])
        return model

    def exported(self, model, test_path):
        # The test file's width: with the RBF kernel its later features count too.
        width = max(largest_index(test_path), largest_index_of_model(model), 1)
        onnx_path = model + ".onnx"
        export(model, onnx_path, features=width)
        return onnx_run(onnx_path, test_path, width)

    def check_labels(self, name, model, test_path):
        out = self.exported(model, test_path)
        want, _ = predictions(test_path, model)
        got = out["label"][1]
        self.assertEqual(len(got), len(want))
        scores = rows(*out["scores"])
        differ = [i for i, (g, w) in enumerate(zip(got, want)) if g != w]
        for i in differ:
            self.assertLess(min(abs(s) for s in scores[i]), TIE,
                            f"{name}: row {i + 1}: {got[i]} where corvafit-predict says {want[i]}"
                            f", with no decision value near 0")
        self.assertLessEqual(len(differ), TIE_SHARE * len(want), f"{name}: {len(differ)} ties")
        print(f"{name}: {len(want)} rows, {len(differ)} labels differ at a tie")
        return out

    def check_probabilities(self, name, model, test_path):
        out = self.exported(model, test_path)
        want_labels, want = predictions(test_path, model, probability=True)
        got = rows(*out["probabilities"])
        worst = max(abs(g - w) for gr, wr in zip(got, want) for g, w in zip(gr, wr))
        self.assertLessEqual(worst, PROBABILITY, name)
        ties = 0
        for i, (g, w) in enumerate(zip(out["label"][1], want_labels)):
            if g != w:
                top = sorted(want[i], reverse=True)
                self.assertLess(top[0] - top[1], 2 * PROBABILITY, f"{name}: row {i + 1}")
                ties += 1
        self.assertLessEqual(ties, TIE_SHARE * len(want_labels), name)
        print(f"{name}: {len(want)} rows, probabilities within {worst:.2g}, {ties} ties")

    def check_values(self, name, model, test_path):
        out = self.exported(model, test_path)
        want, _ = predictions(test_path, model)
        got = out["value"][1]
        self.assertEqual(len(got), len(want))
        worst = max(abs(g - w) / max(abs(w), 1.0) for g, w in zip(got, want))
        self.assertLessEqual(worst, REGRESSION, name)
        print(f"{name}: {len(want)} values within {worst:.2g} relative")

    def test_pendigits(self):
        train = data_file(self, "pendigits.scaled.txt")
        test = data_file(self, "pendigits.t.scaled.txt")
        self.check_labels("pendigits c_svc rbf", self.train("rbf", train, []), test)
        small = head(train, self.path("small.txt"), 0, 2500)
        model = self.train("poly", small, ["-t", "1", "-d", "3", "-g", "0.1", "-r", "1", "-b", "1"])
        self.check_probabilities("pendigits c_svc polynomial -b 1", model, test)
        self.check_labels("pendigits one_class rbf",
                          self.train("one", small, ["-s", "2", "-n", "0.1"]), test)

    def test_adult(self):
        train = head(data_file(self, "adult.txt"), self.path("train.txt"), 0, 4000)
        test = data_file(self, "adult.t.txt")
        self.check_labels("adult c_svc linear", self.train("linear", train, ["-t", "0"]), test)
        self.check_labels("adult nu_svc sigmoid",
                          self.train("sigmoid", train, ["-s", "1", "-n", "0.3", "-t", "3", "-g", "0.01"]),
                          test)
        self.check_probabilities("adult c_svc rbf -b 1",
                                 self.train("rbf", train, ["-b", "1"]), test)

    def test_letter(self):
        letter = data_file(self, "letter.scaled.txt")
        train = head(letter, self.path("train.txt"), 0, 4000)
        test = head(letter, self.path("test.txt"), 16000, 20000)
        self.check_labels("letter c_svc rbf", self.train("rbf", train, ["-c", "10"]), test)
        model = self.train("nu", head(train, self.path("small.txt"), 0, 2000),
                           ["-s", "1", "-n", "0.1", "-b", "1"])
        self.check_probabilities("letter nu_svc rbf -b 1", model, test)

    def test_large_data_solvers(self):
        # The linear solver's and the landmarks' models are ordinary model files: one support
        # vector per pair's weight vector (some classes with none), or the landmarks.
        letter = data_file(self, "letter.scaled.txt")
        train = head(letter, self.path("train.txt"), 0, 3000)
        test = head(letter, self.path("test.txt"), 16000, 18000)
        self.check_labels("letter linear solver",
                          self.train("linear", train, ["--solver=linear", "-t", "0"]), test)
        self.check_labels("letter landmarks",
                          self.train("landmarks", train, ["--landmarks=200"]), test)
        abalone = data_file(self, "abalone.scaled.txt")
        self.check_values("abalone epsilon_svr landmarks",
                          self.train("svr", abalone, ["-s", "3", "--landmarks=100"]), abalone)

    def test_regressions(self):
        cases = [
            ("abalone epsilon_svr rbf -b 1", "abalone.scaled.txt", ["-s", "3", "-b", "1"]),
            ("housing nu_svr polynomial", "housing.scaled.txt",
             ["-s", "4", "-t", "1", "-d", "2", "-g", "0.5", "-r", "1"]),
            ("concrete epsilon_svr linear", "concrete.scaled.txt", ["-s", "3", "-t", "0"]),
            ("airfoil nu_svr sigmoid", "airfoil.scaled.txt",
             ["-s", "4", "-t", "3", "-g", "0.05", "-r", "-1"]),
        ]
        for name, file, options in cases:
            with self.subTest(name):
                path = data_file(self, file)
                self.check_values(name, self.train(name.split()[1], path, options), path)


def largest_index_of_model(model):
    largest = 0
    with open(model) as f:
        lines = iter(f)
        for line in lines:
            if line.strip() == "SV":
                break
        for line in lines:
            for item in line.split():
                if ":" in item:
                    largest = max(largest, int(item.split(":")[0]))
    return largest


if __name__ == "__main__":
    unittest.main()
