"""corvafit-export on small hand-written models whose every decision is known: signs, ties,
models without pairs or without support vectors, the input's width, and the refusals."""

import math
import os
import unittest

import onnx

from support import (EXPORT, TempDirTest, export, onnx_run, predictions, rows, run)

# Three classes on one feature with unequal coefficients, so that a transposed coefficient
# layout or a pair read the wrong way round changes the scores. The decision values are
# (-x + 1, -4x - 1, -2x + 1): at x = 0 every class wins one pair and the first label wins.
THREE_CLASSES = """svm_type c_svc
kernel_type linear
nr_class 3
total_sv 3
rho -1 1 -1
label 5 3 7
nr_sv 1 1 1
SV
1 2 1:1
-1 0.5 1:2
-2 -1 1:3
"""


def three_class_scores(x):
    return [-x + 1, -4 * x - 1, -2 * x + 1]


# Decision value -x - 0.5; with probA 1 and probB 0 the probability of label 1 is 1/(1+e^f).
TWO_CLASSES = """svm_type c_svc
kernel_type linear
nr_class 2
total_sv 2
rho 0.5
label 1 -1
{probability}nr_sv 1 1
SV
1 1:1
-1 1:2
"""

ONE_CLASS = """svm_type one_class
kernel_type rbf
gamma 0.5
nr_class 2
total_sv 2
rho 0.75
SV
1 1:1
0.5 1:-1 2:2
"""

SINGLE_CLASS = """svm_type c_svc
kernel_type linear
nr_class 1
total_sv 0
rho
label 4
nr_sv 0
SV
"""

NO_VECTORS_REGRESSION = """svm_type epsilon_svr
kernel_type rbf
gamma 1
nr_class 2
total_sv 0
rho -2.5
SV
"""

RBF_ONE_FEATURE = """svm_type epsilon_svr
kernel_type rbf
gamma 1
nr_class 2
total_sv 1
rho 0
SV
1 1:1
"""

XS = [0, 0.25, -0.5, 1, -1, 2, -2, 0.125]


class SmallModels(TempDirTest):
    def points(self, xs, second=None):
        lines = []
        for i, x in enumerate(xs):
            features = f"1:{x}" + (f" 2:{second[i]}" if second else "")
            lines.append(f"0 {features}\n")
        return self.write("points.txt", "".join(lines))

    def exported(self, text, name="m", features=None):
        model = self.write(name + ".model", text)
        onnx_path = self.path(name + ".onnx")
        warnings = export(model, onnx_path, features)
        return model, onnx_path, warnings

    def test_classes_scores_and_votes_as_corvafit_predict(self):
        model, onnx_path, _ = self.exported(THREE_CLASSES)
        test = self.points(XS)
        out = onnx_run(onnx_path, test, 1)
        labels, _ = predictions(test, model)
        self.assertEqual(out["label"][1], labels)
        self.assertEqual(out["label"][1][0], 5, "a three-way tie goes to the first label")
        for x, got in zip(XS, rows(*out["scores"])):
            for want, value in zip(three_class_scores(x), got):
                self.assertAlmostEqual(value, want, places=5, msg=f"x={x}")

    def test_two_classes(self):
        model, onnx_path, _ = self.exported(TWO_CLASSES.format(probability=""))
        test = self.points(XS)
        out = onnx_run(onnx_path, test, 1)
        labels, _ = predictions(test, model)
        self.assertEqual(out["label"][1], labels)
        self.assertEqual(out["label"][1][2], -1, "a decision value of 0 gives the second label")
        self.assertEqual(out["scores"][0], [len(XS), 1])
        for x, value in zip(XS, out["scores"][1]):
            self.assertAlmostEqual(value, -x - 0.5, places=6)
        self.assertNotIn("probabilities", out)

    def test_probabilities_label_the_most_probable_class(self):
        model, onnx_path, _ = self.exported(
            TWO_CLASSES.format(probability="probA 1\nprobB 0\n"))
        test = self.points(XS)
        out = onnx_run(onnx_path, test, 1)
        labels, probabilities = predictions(test, model, probability=True)
        # At x = -0.5 both classes have 0.5: the votes would say -1, corvafit says 1.
        self.assertEqual(out["label"][1], labels)
        self.assertEqual(out["label"][1][2], 1)
        # corvafit's coupling, which stops up to 1e-3 away from the sigmoid itself, to float's
        # rounding.
        for x, want, got in zip(XS, probabilities, rows(*out["probabilities"])):
            first = 1 / (1 + math.exp(-x - 0.5))
            self.assertAlmostEqual(got[0], first, delta=2e-3)
            for w, g in zip(want, got):
                self.assertAlmostEqual(g, w, delta=1e-6)

    def test_one_class_sign(self):
        model, onnx_path, _ = self.exported(ONE_CLASS)
        xs = [1, 0, -1, 3, 0.5]
        test = self.points(xs, second=[0, 2, 2, 0, 1])
        out = onnx_run(onnx_path, test, 2)
        labels, _ = predictions(test, model)
        self.assertEqual(out["label"][1], labels)
        self.assertEqual(sorted(set(labels)), [-1, 1])

    def test_one_class_zero_is_outside(self):
        # No support vector: the score is -rho everywhere, 0 here, which predict calls -1.
        text = ONE_CLASS.replace("total_sv 2", "total_sv 0").replace("rho 0.75", "rho 0")
        model, onnx_path, _ = self.exported(text.split("SV\n")[0] + "SV\n")
        test = self.points([1, 2])
        out = onnx_run(onnx_path, test, 1)
        self.assertEqual(out["label"][1], [-1, -1])
        self.assertEqual(out["label"][1], predictions(test, model)[0])

    def test_models_that_read_no_input(self):
        cases = [
            ("single class", SINGLE_CLASS, "label", [4, 4, 4]),
            ("regression without support vectors", NO_VECTORS_REGRESSION, "value",
             [2.5, 2.5, 2.5]),
            ("single class -b 1", SINGLE_CLASS.replace("label 4\n", "label 4\nprobA\nprobB\n"),
             "probabilities", [1, 1, 1]),
        ]
        test = self.points([0, 1, -3])
        for name, text, output, want in cases:
            with self.subTest(name):
                model, onnx_path, _ = self.exported(text)
                out = onnx_run(onnx_path, test, 1)
                self.assertEqual(out[output][1], want)
                if output == "probabilities":
                    self.assertEqual(out["label"][1], [4, 4, 4])
                    self.assertEqual(predictions(test, model, probability=True)[1], [[1]] * 3)
                else:
                    self.assertEqual(predictions(test, model)[0], want)

    def test_rbf_input_width(self):
        # The test point has a second feature the model never saw: corvafit counts it in the
        # distance, and so does the export only when its input is that wide.
        model = self.write("rbf.model", RBF_ONE_FEATURE)
        test = self.points([1], second=[1])
        want = predictions(test, model)[0][0]
        self.assertAlmostEqual(want, 0.36787944117, places=9)
        narrow, wide = self.path("narrow.onnx"), self.path("wide.onnx")
        export(model, narrow)
        export(model, wide, features=2)
        self.assertAlmostEqual(onnx_run(narrow, test, 1)["value"][1][0], 1.0, places=6)
        self.assertAlmostEqual(onnx_run(wide, test, 2)["value"][1][0], want, places=6)
        graph = onnx.load(wide).graph
        self.assertEqual(graph.input[0].type.tensor_type.shape.dim[1].dim_value, 2)

    def test_declared_versions_and_metadata(self):
        text = RBF_ONE_FEATURE.replace("rho 0\n", "rho 0\nprobA 0.75\n")
        _, onnx_path, warnings = self.exported(text)
        self.assertIn("Laplace scale 0.75", warnings)
        m = onnx.load(onnx_path)
        self.assertEqual(m.ir_version, 8)
        self.assertEqual({o.domain: o.version for o in m.opset_import}, {"": 17, "ai.onnx.ml": 3})
        meta = {p.key: p.value for p in m.metadata_props}
        self.assertEqual(meta["laplace_scale"], "0.75")
        self.assertEqual(meta["svm_type"], "epsilon_svr")


class Refusals(TempDirTest):
    def test_models_onnx_cannot_hold(self):
        cases = [
            ("coefficient beyond float", RBF_ONE_FEATURE.replace("1 1:1", "1e39 1:1"),
             [], "a coefficient 1e+39 does not fit in a float"),
            ("feature value beyond float", RBF_ONE_FEATURE.replace("1 1:1", "1 1:-4e38"),
             [], "a support-vector value -4e+38 does not fit in a float"),
            ("classifier gamma beyond float",
             TWO_CLASSES.format(probability="").replace("linear", "rbf\ngamma 1e300"), [],
             "gamma 1e+300 does not fit"),
            ("classifier coefficient beyond float", THREE_CLASSES.replace("-1 0.5", "-1 5e38"),
             [], "a coefficient 5e+38 does not fit"),
            ("narrow input", THREE_CLASSES.replace("1:3", "2:3"), ["--features=1"],
             "an input of 1 columns cannot hold the model's feature index 2"),
            ("classes without vectors",
             TWO_CLASSES.format(probability="").replace("total_sv 2", "total_sv 0")
             .replace("nr_sv 1 1", "nr_sv 0 0").split("SV\n")[0] + "SV\n", [],
             "without support vectors"),
        ]
        for name, text, options, message in cases:
            with self.subTest(name):
                model = self.write("m.model", text)
                out = self.path(name.replace(" ", "_") + ".onnx")
                done = run([EXPORT] + options + [model, out], check=False)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(f"Error: {model} cannot be exported: ", done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(out))

    def test_command_line(self):
        model = self.write("m.model", RBF_ONE_FEATURE)
        cases = [
            ("no output", [model], "Usage: corvafit-export"),
            ("bad count", ["--features=0", model, "o.onnx"], "--features takes a positive"),
            ("word count", ["--features=two", model, "o.onnx"], "--features takes a positive"),
            ("missing model", [self.path("none.model"), "o.onnx"], "can't open model file"),
            ("not a model", [self.write("x.txt", "1 1:2\n"), "o.onnx"], "not a valid model file"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                done = run([EXPORT] + args, check=False)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stdout + done.stderr)

    def test_output_guard(self):
        model = self.write("m.model", RBF_ONE_FEATURE)
        training = self.write("train.txt", "1 1:2\n-1 1:3\n")
        done = run([EXPORT, model, training], check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("looks like a training file, not an ONNX model", done.stderr)
        with open(training) as f:
            self.assertEqual(f.read(), "1 1:2\n-1 1:3\n")
        self.assertIn("same file", run([EXPORT, model, model], check=False).stderr)
        # An earlier export is replaced.
        out = self.path("m.onnx")
        export(model, out)
        export(model, out, features=3)
        self.assertEqual(onnx.load(out).graph.input[0].type.tensor_type.shape.dim[1].dim_value, 3)


if __name__ == "__main__":
    unittest.main()
