"""Training, cross-validation and prediction leave the interpreter to other Python threads, and
trainings from several threads give the bits they give alone."""

import threading
import time
import unittest

import numpy as np

import corvafit
from support import make_data


class Gil(unittest.TestCase):
    def test_other_threads_run_during_a_long_fit(self):
        # One library thread and a data set that takes a while: the fit outlasts the checks.
        X, y = make_data(rows=5000, columns=10, classes=2, seed=51)
        swapped = np.arange(len(y)) % 4 == 0
        y[swapped] = 2 - y[swapped]  # labels 3 and -1 swapped on every fourth row: hard to fit
        before = corvafit.thread_count()
        corvafit.set_threads(1)
        ticks_during_fit = []
        done = threading.Event()

        def fit():
            corvafit.SVC(C=10.0).fit(X, y)
            done.set()

        worker = threading.Thread(target=fit)
        try:
            worker.start()
            while not done.is_set():
                ticks_during_fit.append(time.perf_counter())
                time.sleep(0.001)
            worker.join()
        finally:
            corvafit.set_threads(before)
        # Held GIL: the loop would not run again before the fit returned.
        self.assertGreater(len(ticks_during_fit), 5)

    def test_concurrent_trainings_are_each_as_alone(self):
        X, y = make_data(rows=80, seed=52)
        jobs = [corvafit.SVC(probability=True), corvafit.NuSVC(probability=True, nu=0.3)] * 3
        alone = [type(e)(**e.get_params()).fit(X, y).model_text for e in jobs]
        cv_alone = corvafit.local_cross_validate(X, y)["predictions"].tolist()
        results = [None] * len(jobs)
        cv_results = [None] * 3

        def fit(i):
            results[i] = jobs[i].fit(X, y).model_text

        def cv(i):
            cv_results[i] = corvafit.local_cross_validate(X, y)["predictions"].tolist()

        threads = [threading.Thread(target=fit, args=(i,)) for i in range(len(jobs))]
        threads += [threading.Thread(target=cv, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, alone)
        self.assertEqual(cv_results, [cv_alone] * 3)

    def test_seeds_and_jobs_are_the_calls_own(self):
        # Trainings and cross-validations with different random_state and n_jobs side by side:
        # each gives what it gives alone, and none changes the process's thread count.
        X, y = make_data(rows=90, classes=3, seed=53)
        settings = [dict(random_state=s, n_jobs=j) for s, j in ((1, 1), (7, 3), (8, -1), (7, 2))]
        alone = [corvafit.SVC(probability=True, **k).fit(X, y).model_text for k in settings]
        cv_alone = [corvafit.local_cross_validate(X, y, random_state=k["random_state"],
                                                  n_jobs=k["n_jobs"])["predictions"].tolist()
                    for k in settings]
        before = corvafit.thread_count()
        results = [None] * len(settings)
        cv_results = [None] * len(settings)
        seen_threads = set()

        def fit(i):
            results[i] = corvafit.SVC(probability=True, **settings[i]).fit(X, y).model_text
            seen_threads.add(corvafit.thread_count())

        def cv(i):
            k = settings[i]
            cv_results[i] = corvafit.local_cross_validate(
                X, y, random_state=k["random_state"], n_jobs=k["n_jobs"])["predictions"].tolist()
            seen_threads.add(corvafit.thread_count())

        threads = [threading.Thread(target=f, args=(i,))
                   for i in range(len(settings)) for f in (fit, cv)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, alone)
        self.assertEqual(cv_results, cv_alone)
        self.assertEqual(seen_threads, {before})

    def test_predictions_take_n_jobs_as_their_own(self):
        # Predictions with different n_jobs side by side: each gives the bytes of one thread
        # alone, and neither changes the process's thread count, during or after.
        X, y = make_data(rows=120, classes=3, seed=54)
        T, _ = make_data(rows=3000, classes=3, seed=55)
        fitted = corvafit.SVC(probability=True).fit(X, y)

        def predictions(jobs):
            est = corvafit.SVC(probability=True, n_jobs=jobs).fit(X, y)
            return [est.predict(T).tobytes(), est.decision_function(T).tobytes(),
                    est.predict_proba(T).tobytes()]

        alone = predictions(1)
        self.assertEqual(alone, [fitted.predict(T).tobytes(), fitted.decision_function(T).tobytes(),
                                 fitted.predict_proba(T).tobytes()])
        before = corvafit.thread_count()
        predictions(3)
        self.assertEqual(corvafit.thread_count(), before)
        jobs = [1, 4, -1, 2, 3, 1]
        results = [None] * len(jobs)
        seen_threads = set()

        def run(i):
            results[i] = predictions(jobs[i])
            seen_threads.add(corvafit.thread_count())

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [alone] * len(jobs))
        self.assertEqual(seen_threads, {before})
        self.assertEqual(corvafit.thread_count(), before)


if __name__ == "__main__":
    unittest.main()
