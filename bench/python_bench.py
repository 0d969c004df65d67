#!/usr/bin/python3
"""Python against the programs on letter: fitting the file, and predicting its 20 000 rows.

Alternates the two sides round by round and prints the best wall time of each and their ratio
(Python / program). Both sides read the file: corvafit and corvafit-predict as processes, the
Python side in one process (read_file, fit, save; load, read_file, predict), started once, so the
interpreter's own start-up is not counted. The script also checks that both give the same bits.
Usage: /usr/bin/python3 bench/python_bench.py [build_dir] [rounds]
"""

import os
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
data = os.path.join(here, "..", "shared", "data", "letter.txt")
sys.path.insert(0, os.path.join(build, "python"))
import corvafit  # noqa: E402

for path in (os.path.join(build, "corvafit"), data):
    if not os.path.exists(path):
        sys.exit(f"python_bench: no {path}")


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


with tempfile.TemporaryDirectory() as work:
    cli_model = os.path.join(work, "cli.model")
    py_model = os.path.join(work, "py.model")
    cli_out = os.path.join(work, "cli.out")

    def cli_fit():
        subprocess.run([os.path.join(build, "corvafit"), data, cli_model], check=True)

    def py_fit():
        X, y = corvafit.read_file(data)
        corvafit.SVC().fit(X, y).save(py_model)

    predicted = {}

    def cli_predict():
        subprocess.run([os.path.join(build, "corvafit-predict"), data, cli_model, cli_out],
                       check=True, stdout=subprocess.DEVNULL)

    def py_predict():
        est = corvafit.load(cli_model)
        X, _ = corvafit.read_file(data)
        predicted["python"] = est.predict(X)

    best = {}
    for r in range(rounds):
        for name, action in (("cli fit", cli_fit), ("python fit", py_fit),
                             ("cli predict", cli_predict), ("python predict", py_predict)):
            t = timed(action)
            best[name] = min(best.get(name, t), t)

    with open(cli_model, "rb") as a, open(py_model, "rb") as b:
        same_model = a.read() == b.read()
    with open(cli_out) as f:
        same_predictions = [float(line) for line in f] == predicted["python"].tolist()

print(f"letter, {rounds} alternating rounds, {corvafit.thread_count()} threads, "
      f"load average {os.getloadavg()[0]:.1f}")
print(f"{'task':<10} {'program_s':>10} {'python_s':>10} {'ratio':>7}  same bits")
for task, same in (("fit", same_model), ("predict", same_predictions)):
    c, p = best[f"cli {task}"], best[f"python {task}"]
    print(f"{task:<10} {c:10.3f} {p:10.3f} {p / c:7.3f}  {'yes' if same else 'NO'}")
