"""The estimators: the command line's settings as keywords, the model kept as its file text.

Model files keep the library's class order (first appearance in the training rows); the
estimators present classes in ascending order instead, as estimator users expect, and map every
class-indexed output to it.
"""

import numbers
import os
import sys
import warnings

import numpy as np

from . import _convert, _core

SVM_TYPES = {"c_svc": 0, "nu_svc": 1, "one_class": 2, "epsilon_svr": 3, "nu_svr": 4}
KERNELS = {"linear": 0, "poly": 1, "polynomial": 1, "rbf": 2, "sigmoid": 3}
_KERNEL_NAMES = ["linear", "poly", "rbf", "sigmoid"]


class NotFittedError(ValueError, AttributeError):
    """An estimator was used before fit (or load)."""


def _kernel_number(kernel):
    if isinstance(kernel, str) and kernel in KERNELS:
        return KERNELS[kernel]
    raise ValueError(f"kernel must be one of {sorted(KERNELS)}, not {kernel!r}")


def _show(value, limit=60):
    """A value for a message: an array by its shape, anything else cut to a short repr."""
    if isinstance(value, np.ndarray):
        return f"an array of shape {value.shape}"
    text = repr(value)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _real(name, value):
    try:
        number = float(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"{name} must be a number, not {_show(value)}") from None
    if not np.isfinite(number):
        raise ValueError(f"{name} must be a finite number, not {_show(value)}")
    return number


def _flag(name, value, refusal=None):
    """A 0-or-1 setting as an int: a bool or the integer 0 or 1, numpy's included; anything
    else is refused, as the command line refuses -h 5, rather than read as true or false."""
    if isinstance(value, (bool, np.bool_)):
        return int(bool(value))
    if _convert.is_integral(value) and int(value) in (0, 1):
        return int(value)
    reason = f"{name} must be True, False, 0 or 1, not {_show(value)}"
    raise ValueError(f"{refusal} ({reason})" if refusal else reason)


def _path_bytes(path, what):
    """path as the bytes the file system takes, refused with ValueError when it is no path or
    holds what no file name can (a null character, a lone surrogate)."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise ValueError(f"{what} takes a path, not {_show(path)}")
    try:
        encoded = os.fsencode(path)
    except UnicodeEncodeError as error:
        raise ValueError(
            f"the path {_show(error.object)} holds {error.object[error.start:error.end]!r} at "
            f"position {error.start}, which the file system can't encode (a lone surrogate)"
        ) from None
    if b"\0" in encoded:
        raise ValueError("embedded null character in the path")
    return encoded


def _count(name, value, low, high):
    """An int setting in [low, high]."""
    if not _convert.is_integral(value) or not low <= int(value) <= high:
        raise ValueError(f"{name} must be an integer from {low} to {high}, not {_show(value)}")
    return int(value)


class _jobs:
    """n_jobs as the worker threads of one call: None (and 0 for the core) is the process's."""

    def __init__(self, n_jobs):
        if n_jobs is None:
            self.count = None
            return
        if not _convert.is_integral(n_jobs) or n_jobs == 0 or not -2**31 < n_jobs < 2**31:
            raise ValueError(f"n_jobs must be None, a positive int or a negative one counting "
                             f"back from every CPU (-1), not {_show(n_jobs)}")
        cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        self.count = int(n_jobs) if n_jobs > 0 else max(1, (cpus or 1) + 1 + int(n_jobs))


def _call_threads(estimator):
    """The worker threads of an estimator's prediction, given to the call alone."""
    return _jobs(getattr(estimator, "n_jobs", None)).count or 0


class _Base:
    """What every estimator shares; subclasses list their keywords in _keywords."""

    _svm_type = None
    _keywords = ()

    def _take(self, given):
        """Sets the keywords from the locals of a subclass's __init__."""
        for key in self._keywords:
            setattr(self, key, given[key])

    @classmethod
    def _defaults(cls):
        return {k: _DEFAULTS[k] for k in cls._keywords}

    # -- parameters, as the estimator conventions have them

    def get_params(self, deep=True):
        return {k: getattr(self, k) for k in self._keywords}

    def set_params(self, **params):
        for key, value in params.items():
            if key not in self._keywords:
                raise ValueError(
                    f"invalid parameter {key!r} for {type(self).__name__}; "
                    f"valid ones are {list(self._keywords)}")
            setattr(self, key, value)
        return self

    def __repr__(self):
        # A loaded model shows what its file keeps, and leaves out the None of what it does not.
        defaults = self._defaults()
        from_file = self.__dict__.get("_file_keys", ())
        changed = [f"{k}={_show(getattr(self, k))}" for k in self._keywords
                   if k in from_file or (getattr(self, k) is not None
                                         and not _same(getattr(self, k), defaults[k]))]
        return f"{type(self).__name__}({', '.join(changed)})"

    def _settings(self, data=None, y=None, labels=None):
        """The keywords as the core's settings, checked for type; None (what a loaded model's
        file does not keep) is the command line's default."""
        s = {"svm_type": self._svm_type}
        given = {k: v for k, v in self.get_params().items() if v is not None}
        if "kernel" in given:
            s["kernel_type"] = _kernel_number(given["kernel"])
        if isinstance(given.get("gamma"), str):
            if given["gamma"] not in ("scale", "auto") or data is None:
                raise ValueError(
                    f"gamma must be a number, 'scale' or 'auto', not {_show(given['gamma'])}")
            if given["gamma"] == "auto":
                # 1 / the number of columns of X, or 1 for X without any.
                given["gamma"] = 1.0 / data.columns if data.columns > 0 else 1.0
            else:
                # 1 / (features x variance of X), or 1 when X is constant.
                variance = data.variance()
                given["gamma"] = 1.0 / (data.columns * variance) if variance > 0 else 1.0
        for key, name in (("degree", "degree"), ("gamma", "gamma"), ("coef0", "coef0"),
                          ("C", "C"), ("nu", "nu"), ("epsilon", "p"),
                          ("cache_size", "cache_size"), ("tol", "eps")):
            if key in given:
                s[name] = _real(key, given[key])
        for key in ("shrinking", "probability"):
            if key in given:
                s[key] = _flag(key, given[key], f"{key} != 0 and {key} != 1")
        if "verbose" in given:
            _flag("verbose", given["verbose"])
        if "solver" in given:
            if not isinstance(given["solver"], str) or given["solver"] not in _SOLVERS:
                raise ValueError(
                    f"solver must be 'exact' or 'linear', not {_show(given['solver'])}")
            s["solver"] = _SOLVERS[given["solver"]]
        if "landmarks" in given:
            s["landmarks"] = _count("landmarks", given["landmarks"], 1, 2**31 - 1)
        if "random_state" in given:
            s["seed"] = _seed(given["random_state"])
        # Every call takes n_jobs as its own; none changes the process's threads.
        jobs = _jobs(given.get("n_jobs")).count
        if jobs is not None:
            s["threads"] = jobs
        weights = given.get("class_weight")
        if isinstance(weights, str) and weights == "balanced":
            weights = _balanced_weights(y)
        elif weights is not None and labels is not None and isinstance(weights, dict):
            weights = _coded_weights(weights, labels)
        if weights is not None:
            if not isinstance(weights, dict):
                raise ValueError("class_weight must be a dict of label -> weight or 'balanced'")
            pairs = []
            for label, weight in weights.items():
                if not _convert.is_integral(label) and not (
                        isinstance(label, (float, np.floating)) and float(label).is_integer()):
                    raise ValueError(f"class_weight label {_show(label)} is not an integer")
                if not -2**31 <= int(label) < 2**31:
                    raise ValueError(f"class_weight label {_show(label)} is outside the int range")
                weight = _real("a class weight", weight)
                if weight < 0:
                    raise ValueError(f"the class weight of {int(label)} is negative")
                pairs.append((int(label), weight))
            s["weights"] = pairs
        return s

    # -- fitting and the fitted state

    def fit(self, X, y=None, sample_weight=None):
        """Trains on X, y; sample_weight multiplies each row's C (SVC and SVR, whose bound is
        C): weights of 1 give the model of no weights, 0 leaves the row out."""
        labels, y = self._class_codes(y)
        data = _convert.training_set(X, y)
        weights = None
        if sample_weight is not None:
            weights = _convert.weights(sample_weight, data.count)
        result = _core.fit(data, self._settings(data, y, labels), weights)
        if getattr(self, "verbose", False):
            print(result["summary"], file=sys.stderr)
        self._set_model(bytes(result["text"]), result["fields"], support=result["support"],
                        n_features=data.columns, sparse_input=_convert._is_sparse(X),
                        updates=result["updates"], labels=labels)
        return self

    def _class_codes(self, y):
        """(None, y) where the model file can hold y's labels; classifiers override it."""
        return None, y

    def _set_model(self, text, fields=None, support=None, n_features=None, sparse_input=False,
                   model=None, updates=None, labels=None):
        """Takes on a model; everything is computed first and set at once, so that an interrupt
        leaves the estimator as it was or as it should be, never half of each. fields are the
        model's numbers (see _core.fit); without them, those of the model text."""
        if model is None:
            model = _core.Model(text)
        if model.svm_type != self._svm_type:
            raise ValueError(
                f"the model is a {_TYPE_NAMES[model.svm_type]} model, not one for "
                f"{type(self).__name__}")
        f = fields if fields is not None else model.fields()
        indices = f["sv_indices"]
        widest = int(indices.max()) + 1 if len(indices) else 0
        support = np.asarray(support if support is not None else [], dtype=np.int64)
        layout = _Layout(f)
        if labels is not None and len(labels) != len(layout.classes):
            raise ValueError(f"{len(labels)} class labels for a model of "
                             f"{len(layout.classes)} classes")
        fitted = {
            "_model": model,
            "_labels": labels,
            "_model_text": text,
            "_fields": f,
            "_layout": layout,
            "_sparse_input": sparse_input,
            "_support_vectors": None,
            # A model file alone does not say how many columns the training data had.
            "_check_width": n_features is not None,
            "n_features_in_": n_features if n_features is not None else widest,
            "_width": max(n_features or 0, widest),
            "support_": support[layout.sv_order] if len(support) else support,
            "dual_coef_": layout.dual_coef,
            "intercept_": layout.intercept,
            "gamma_": float(f["gamma"]),
            "probA_": f["probA"] if f["probA"] is not None else np.empty(0),
            "probB_": f["probB"] if f["probB"] is not None else np.empty(0),
            "n_support_": layout.n_support,
        }
        if updates is not None:
            fitted["n_iter_"] = np.asarray(updates, dtype=np.int64)[layout.pair_of]
        if layout.classes is not None:
            fitted["classes_"] = layout.classes if labels is None else labels
        for name in ("n_iter_", "classes_"):
            if name not in fitted:
                self.__dict__.pop(name, None)
        self.__dict__.update(fitted)

    @property
    def support_vectors_(self):
        """The support vectors, in the order of dual_coef_'s columns: a CSR matrix for a model
        fitted on sparse input or loaded from a file, otherwise an array (built on first use)."""
        self._fitted()
        if self._support_vectors is None:
            sparse = self._sparse_input or not self._check_width
            self._support_vectors = self._layout.rows(self._fields, self._width, sparse)
        return self._support_vectors

    @property
    def coef_(self):
        """For the linear kernel, the weights w of each decision (w . x + intercept_): one row
        per class pair in the order of intercept_ (one row for two classes and for one-class
        and regression); sparse when the support vectors are."""
        self._fitted()
        if self._fields["kernel_type"] != KERNELS["linear"]:
            raise AttributeError("coef_ exists only for the linear kernel")
        return self._layout.coef(self.support_vectors_)

    def _fitted(self):
        model = self.__dict__.get("_model")
        if model is None:
            raise NotFittedError(
                f"this {type(self).__name__} is not fitted yet: call fit or corvafit.load first")
        return model

    def _query(self, X):
        self._fitted()
        return _convert.data_set(X, self.n_features_in_ if self._check_width else None)

    def predict(self, X):
        model = self._fitted()
        query = self._query(X)
        predicted = model.predict(query, _call_threads(self))
        return self._labelled(predicted)

    def _labelled(self, predicted):
        """Predicted model labels as values of classes_."""
        if self._layout.classes is None:
            return predicted
        if self.__dict__.get("_labels") is not None:
            return self._labels[predicted.astype(np.int64)]
        return predicted.astype(self._layout.classes.dtype)

    def decision_function(self, X):
        """Decision values. Two classes: one value per row, positive for classes_[1]. More
        classes: with decision_function_shape 'ovo', one column per pair (a, b) of classes_
        positions a < b in the order (0, 1), (0, 2), ..., (1, 2), ..., positive for the later
        class b; with 'ovr' (the default), one column per class: its votes (pairs it wins as
        predict counts them) plus its summed confidence c (each pair's value signed to favour
        it, summed over the other classes in ascending order) as c / (3 (|c| + 1)), which lies
        within (-1/3, 1/3) and so only orders classes of equal votes. One-class: positive
        inside the support; regression: the prediction."""
        model = self._fitted()
        shape = _decision_shape(getattr(self, "decision_function_shape", "ovr"))
        query = self._query(X)
        values = model.decision_values(query, _call_threads(self))
        layout = self._layout
        if layout.classes is None:
            return values[:, 0]
        ovo = values[:, layout.pair_of] * layout.pair_sign
        if len(layout.classes) == 2:
            return ovo[:, 0]
        if shape == "ovo":
            return ovo
        return layout.one_against_rest(values, ovo)

    # -- the model file and pickling, both through the model text

    def save(self, path):
        """Writes the model file that corvafit would write for the same data and settings."""
        self._fitted()
        encoded = _path_bytes(path, "save")
        # The library's rule for replacing a file, as the programs write their outputs: a complete
        # file or the old one, never half of one.
        code = _core.replace_file(encoded, self._model_text)
        if code != 0:
            raise OSError(code, os.strerror(code), os.fsdecode(encoded))

    def to_onnx(self, path):
        """Writes the model as an ONNX model, as corvafit-export does (see docs/export.md): the
        input X is a float tensor of n_features_in_ columns (wider when a support vector has a
        later feature). Warnings name what ONNX keeps only as metadata; a model ONNX cannot
        express raises ValueError."""
        self._fitted()
        encoded = _path_bytes(path, "to_onnx")
        if not hasattr(self._model, "export_onnx"):
            raise RuntimeError("this corvafit was built without the ONNX export "
                               "(configure with -DCORVAFIT_EXPORT=ON)")
        code, notes = self._model.export_onnx(encoded, max(self._width, 1))
        if code != 0:
            raise OSError(code, os.strerror(code), os.fsdecode(encoded))
        for note in notes:
            warnings.warn(note, stacklevel=2)

    @property
    def model_text(self):
        self._fitted()
        return self._model_text.decode("ascii")

    _PICKLED = ("_model_text", "_fields", "_check_width", "_sparse_input", "_labels")

    def __getstate__(self):
        state = {k: getattr(self, k) for k in self._keywords if k in self.__dict__}
        if "_model" in self.__dict__:
            for k in self._PICKLED:
                state[k] = self.__dict__[k]
            # support_ and n_iter_ in model order, as _set_model takes them
            inverse = np.argsort(self._layout.sv_order, kind="stable")
            state["support_"] = self.support_[inverse] if len(self.support_) else self.support_
            state["n_features_in_"] = self.n_features_in_
            if "n_iter_" in self.__dict__:
                updates = np.empty_like(self.n_iter_)
                updates[self._layout.pair_of] = self.n_iter_
                state["n_iter_"] = updates
        return state

    def __setstate__(self, state):
        state = dict(state)
        text = state.pop("_model_text", None)
        fields = state.pop("_fields", None)
        support = state.pop("support_", None)
        n_features = state.pop("n_features_in_", None)
        check_width = state.pop("_check_width", True)
        sparse_input = state.pop("_sparse_input", False)
        updates = state.pop("n_iter_", None)
        labels = state.pop("_labels", None)
        for key, value in self._defaults().items():
            state.setdefault(key, value)
        if text is not None and not isinstance(text, (bytes, bytearray, memoryview)):
            raise ValueError(f"the state's model text must be bytes, not {type(text).__name__}")
        self.__dict__.update(state)
        if text is not None:
            text = bytes(text)
            self._set_model(text, fields, support=support,
                            n_features=n_features if check_width else None,
                            sparse_input=sparse_input, updates=updates, labels=labels)


def _decision_shape(shape):
    if not isinstance(shape, str) or shape not in ("ovr", "ovo"):
        raise ValueError(f"decision_function_shape must be 'ovr' or 'ovo', not {_show(shape)}")
    return shape


def _same(a, b):
    try:
        return a is b or bool(a == b)
    except (TypeError, ValueError):
        return False


def _seed(random_state):
    """The seed of one call's draws: an int, or one value drawn from a numpy RandomState or
    Generator (which so moves on, as it does for any user of its numbers)."""
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(0, 2**32, dtype=np.int64))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(0, 2**32))
    if not _convert.is_integral(random_state) or not 0 <= int(random_state) < 2**32:
        raise ValueError(f"random_state must be None, an int from 0 to 2^32 - 1, a "
                         f"numpy RandomState or a Generator, not {_show(random_state)}")
    return int(random_state)


def _label_array(y):
    try:
        a = np.asarray(y)
    except (ValueError, TypeError) as error:
        raise ValueError(f"y cannot be read as an array: {error}") from None
    if a.ndim != 1:
        raise ValueError(f"y must be one-dimensional, not {a.ndim}-dimensional")
    return a


def _class_codes(y):
    if y is None:
        return None, y
    a = _label_array(y)
    if a.dtype.kind in "iu":
        return None, y
    if a.dtype.kind == "f":
        finite = np.isfinite(a)
        # Non-finite targets are refused with the row by the numeric path.
        if not finite.all() or np.all(a == np.trunc(a)):
            return None, y
    elif a.dtype.kind == "O":
        # Numbers numpy could not hold (ints beyond 64 bits) are refused by the numeric path.
        if all(isinstance(v, numbers.Number) and not isinstance(v, bool) for v in a):
            return None, y
        bad = [i for i, v in enumerate(a) if v is None or (isinstance(v, float) and v != v)]
        if bad:
            raise ValueError(f"y at row {bad[0]} is {_show(a[bad[0]])}, which is no class label")
    elif a.dtype.kind not in "bUS":
        raise ValueError(f"y must hold class labels, not values of dtype {a.dtype}")
    try:
        labels, codes = np.unique(a, return_inverse=True)
    except TypeError as error:
        raise ValueError(f"the labels of y cannot be ordered: {error}") from None
    return labels, codes.astype(np.float64)


def _coded_weights(weights, labels):
    """class_weight keyed by labels, as keyed by the labels' positions."""
    coded = {}
    for label, weight in weights.items():
        found = np.flatnonzero(labels == label)
        if len(found) == 0:
            raise ValueError(f"class_weight names {_show(label)}, which is none of the labels of y")
        coded[int(found[0])] = weight
    return coded


def _balanced_weights(y):
    """'balanced' class weights: n / (k x the class's count), for the classes as training
    takes them (labels truncated to integers)."""
    if y is None:
        raise ValueError("class_weight='balanced' needs y")
    labels = np.trunc(np.asarray(y, dtype=np.float64))
    classes, counts = np.unique(labels, return_counts=True)
    n, k = len(labels), len(classes)
    return {int(c): n / (k * int(count)) for c, count in zip(classes, counts)}


class _Layout:
    """The model's outputs in the estimators' order: classes ascending, support vectors grouped
    by class in that order, class pairs (a, b) with a < b in lexicographic order, a decision
    positive for b."""

    def __init__(self, f):
        total = int(f["total_sv"])
        if f["label"] is None:
            self.classes = None
            self.sv_order = np.arange(total)
            self.pair_of = np.zeros(1, dtype=np.int64)
            self.pair_sign = np.ones(1)
            self.n_support = np.array([total], dtype=np.int64)
            self.dual_coef = f["coef"]
            self.intercept = -f["rho"]
            return
        labels = f["label"].astype(np.int64)
        k = len(labels)
        order = np.argsort(labels, kind="stable")  # model class of each sorted position
        rank = np.empty(k, dtype=np.int64)
        rank[order] = np.arange(k)
        self.classes = labels[order]
        self.order, self.rank = order, rank
        self._k = k
        # Arrays over the pairs, not Python objects: a model of 2 000 classes has 2 million.
        a, b = np.triu_indices(k, 1)
        ia, ib = order[a], order[b]
        i, j = np.minimum(ia, ib), np.maximum(ia, ib)
        self.pair_of = (i * k - i * (i + 1) // 2 + (j - i - 1)).astype(np.int64)
        # A model pair's value is positive for its first class.
        self.pair_sign = np.where(ib < ia, 1.0, -1.0)
        del a, b, ia, ib, i, j
        nr_sv = f["nr_sv"].astype(np.int64)
        starts = np.concatenate([[0], np.cumsum(nr_sv)[:-1]]).astype(np.int64)
        self.sv_order = (np.concatenate([np.arange(starts[c], starts[c] + nr_sv[c])
                                         for c in order]).astype(np.int64)
                         if total else np.zeros(0, dtype=np.int64))
        self.n_support = nr_sv[order]
        # Column t of sorted class a holds, in row b (b - 1 past a), its coefficient in the pair
        # of a and b, signed as that pair's decision.
        coef = f["coef"]
        dual = np.zeros((max(k - 1, 0), total))
        blocks = np.concatenate([[0], np.cumsum(self.n_support)]).astype(np.int64)
        for first in range(k):
            if blocks[first] == blocks[first + 1]:
                continue
            # Every other sorted class, in the order of the rows.
            second = np.concatenate([np.arange(first), np.arange(first + 1, k)])
            i_first, i_second = order[first], order[second]
            # The model keeps class i's coefficient against class j in row j - 1 if i < j,
            # else in row j.
            row = np.where(i_first < i_second, i_second - 1, i_second)
            low, high = np.minimum(first, second), np.maximum(first, second)
            sign = np.where(order[high] < order[low], 1.0, -1.0)
            columns = slice(starts[i_first], starts[i_first] + nr_sv[i_first])
            dual[:, blocks[first]:blocks[first + 1]] = sign[:, None] * coef[row, columns]
        self.dual_coef = dual
        self.intercept = -f["rho"][self.pair_of] * self.pair_sign

    @property
    def pairs(self):
        """The sorted classes' pairs (a, b), a < b, in order."""
        k = self._k if self.classes is not None else 0
        return [(a, b) for a in range(k) for b in range(a + 1, k)]

    @property
    def model_pairs(self):
        return self.pairs

    def rows(self, f, width, sparse):
        """The support vectors in sv_order, as CSR or dense."""
        indptr, indices, values = f["sv_indptr"], f["sv_indices"], f["sv_values"]
        n = len(self.sv_order)
        if np.array_equal(self.sv_order, np.arange(n)):
            # Already in order: the arrays themselves, not a copy (a large model's vectors).
            new_indptr, cols, vals, lengths = indptr, indices, values, np.diff(indptr)
        else:
            lengths = np.diff(indptr)[self.sv_order]
            new_indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
            source = (np.repeat(indptr[:-1][self.sv_order] - new_indptr[:-1], lengths)
                      + np.arange(new_indptr[-1]))
            cols, vals = indices[source], values[source]
        if sparse:
            import scipy.sparse
            if new_indptr[-1] < 2**31 and cols.dtype == np.int32:
                new_indptr = new_indptr.astype(np.int32)  # one index type: no copy of cols
            return scipy.sparse.csr_matrix((vals, cols, new_indptr), shape=(n, width), copy=False)
        dense = np.zeros((n, width))
        dense[np.repeat(np.arange(n), lengths), cols] = vals
        return dense

    def coef(self, sv):
        if self.classes is None or len(self.classes) == 2:
            return _product(self.dual_coef, sv)
        blocks = np.concatenate([[0], np.cumsum(self.n_support)])
        rows = []
        for a, b in self.pairs:
            in_a = slice(blocks[a], blocks[a + 1])
            in_b = slice(blocks[b], blocks[b + 1])
            rows.append(_product(self.dual_coef[b - 1:b, in_a], sv[in_a])
                        + _product(self.dual_coef[a:a + 1, in_b], sv[in_b]))
        if rows and not isinstance(rows[0], np.ndarray):
            import scipy.sparse
            return scipy.sparse.vstack(rows).tocsr()
        return np.vstack(rows)

    def one_against_rest(self, values, ovo):
        k = len(self.classes)
        n = values.shape[0]
        votes = np.zeros((n, k))
        for p, (i, j) in enumerate(self.model_pairs):
            wins_i = values[:, p] > 0
            votes[:, self.rank[i]] += wins_i
            votes[:, self.rank[j]] += ~wins_i
        confidence = np.zeros((n, k))
        for q, (a, b) in enumerate(self.pairs):
            confidence[:, b] += ovo[:, q]
            confidence[:, a] -= ovo[:, q]
        return votes + confidence / (3 * (np.abs(confidence) + 1))


def _product(dual, sv):
    """dual @ sv with the very sums numpy and scipy give it (each column summed over the support
    vectors in order, from 0); for a CSR sv a CSR result built from its entries alone (a sparse
    product would take time and memory in proportion to the width)."""
    if isinstance(sv, np.ndarray):
        return dual @ sv
    import scipy.sparse
    sv = sv.tocsr()
    rows_of_entries = np.repeat(np.arange(sv.shape[0]), np.diff(sv.indptr))
    columns, slot = np.unique(sv.indices, return_inverse=True)
    out = []
    for r in range(dual.shape[0]):
        sums = np.zeros(len(columns))
        # ufunc.at adds in the order of the entries, unbuffered: row by row, as the product does.
        np.add.at(sums, slot, sv.data * dual[r, rows_of_entries])
        out.append(scipy.sparse.csr_matrix(
            (sums, columns, np.array([0, len(columns)])), shape=(1, sv.shape[1])))
    return scipy.sparse.vstack(out, format="csr") if out else scipy.sparse.csr_matrix(
        (0, sv.shape[1]))


class _Accuracy:
    def score(self, X, y):
        """Mean accuracy of predict(X) against y (a prediction is right when it equals y
        exactly, as corvafit-predict counts it)."""
        predicted = self.predict(X)
        if self.__dict__.get("_labels") is not None:
            y = _label_array(y)
            if len(y) != len(predicted):
                raise ValueError(f"X has {len(predicted)} rows but y has {len(y)} values")
        else:
            y = _convert.finite_targets(y, len(predicted))
        return float(np.mean(predicted == y))


class _Classifier(_Accuracy, _Base):
    def predict_proba(self, X):
        """Class probabilities, one column per class of classes_ (ascending)."""
        model = self._fitted()
        if not model.has_probability:
            raise AttributeError("predict_proba needs a model fitted with probability=True")
        query = self._query(X)
        estimates = model.predict_probability(query, _call_threads(self))[1]
        return estimates[:, self._layout.order]

    def predict_log_proba(self, X):
        return np.log(self.predict_proba(X))

    def _settings(self, data=None, y=None, labels=None):
        _decision_shape(getattr(self, "decision_function_shape", "ovr"))
        return super()._settings(data, y, labels)

    def _class_codes(self, y):
        """Labels that are not whole numbers (strings, booleans, fractions, objects) train as
        their positions in the sorted labels, which classes_ then holds: (labels, positions).
        Whole numbers train as themselves, so that the model file is the program's."""
        return _class_codes(y)


class _Regressor(_Base):
    def score(self, X, y):
        """Coefficient of determination R^2 of predict(X) against y."""
        predicted = self.predict(X)
        y = _convert.finite_targets(y, len(predicted)).astype(np.float64)
        residual = np.sum((y - predicted) ** 2)
        total = np.sum((y - np.mean(y)) ** 2)
        if total == 0:
            return 1.0 if residual == 0 else 0.0
        return float(1 - residual / total)


def _whole(value):
    """A setting the keywords give as a whole number (degree 3, cache_size 40) while whole."""
    return int(value) if float(value).is_integer() else value


def _library_defaults():
    """The keywords' defaults: the library's training defaults, then the package's own."""
    d = _core.default_params()
    return {
        "kernel": _KERNEL_NAMES[d["kernel_type"]], "degree": _whole(d["degree"]),
        "gamma": _whole(d["gamma"]), "coef0": _whole(d["coef0"]), "C": d["C"], "nu": d["nu"],
        "epsilon": d["p"], "cache_size": _whole(d["cache_size"]), "tol": d["eps"],
        "shrinking": bool(d["shrinking"]), "probability": bool(d["probability"]),
        "class_weight": None, "decision_function_shape": "ovr", "random_state": None,
        "n_jobs": None, "verbose": False, "solver": "exact", "landmarks": None,
    }


_DEFAULTS = _library_defaults()
_KERNEL_KEYS = ("kernel", "degree", "gamma", "coef0")
_SOLVER_KEYS = ("cache_size", "tol", "shrinking")
# The solvers beside the exact one, for C-SVC and epsilon-SVR (see corvafit --help).
_LARGE_KEYS = ("solver", "landmarks")
_SOLVERS = {"exact": 0, "linear": 1}
# Keywords of the package alone: how it runs and presents, not what the model file keeps.
_RUN_KEYS = ("random_state", "n_jobs", "verbose")
_PYTHON_ONLY = ("decision_function_shape",) + _RUN_KEYS


class SVC(_Classifier):
    """C-support vector classification (corvafit -s 0)."""
    _svm_type = 0
    _keywords = (("C",) + _KERNEL_KEYS + _SOLVER_KEYS + _LARGE_KEYS
                 + ("probability", "class_weight", "decision_function_shape") + _RUN_KEYS)

    def __init__(self, *, C=1.0, kernel="rbf", degree=3, gamma=0, coef0=0, cache_size=40, tol=0.001,
                 shrinking=True, solver="exact", landmarks=None, probability=False,
                 class_weight=None, decision_function_shape="ovr", random_state=None, n_jobs=None,
                 verbose=False):
        self._take(locals())


class NuSVC(_Classifier):
    """nu-support vector classification (corvafit -s 1)."""
    _svm_type = 1
    _keywords = (("nu",) + _KERNEL_KEYS + _SOLVER_KEYS + ("probability", "decision_function_shape")
                 + _RUN_KEYS)

    def __init__(self, *, nu=0.5, kernel="rbf", degree=3, gamma=0, coef0=0, cache_size=40,
                 tol=0.001, shrinking=True, probability=False, decision_function_shape="ovr",
                 random_state=None, n_jobs=None, verbose=False):
        self._take(locals())


class OneClassSVM(_Accuracy, _Base):
    """One-class SVM (corvafit -s 2): predict gives +1 inside the estimated support, -1 outside."""
    _svm_type = 2
    _keywords = ("nu",) + _KERNEL_KEYS + _SOLVER_KEYS + _RUN_KEYS

    def __init__(self, *, nu=0.5, kernel="rbf", degree=3, gamma=0, coef0=0, cache_size=40,
                 tol=0.001, shrinking=True, random_state=None, n_jobs=None, verbose=False):
        self._take(locals())

    def fit(self, X, y=None, sample_weight=None):
        """y is not used for training; it is accepted for the conventions' sake. The one-class
        formulation has no C for sample_weight to multiply: it is refused."""
        return super().fit(X, y, sample_weight)

    def fit_predict(self, X, y=None, sample_weight=None):
        return self.fit(X, y, sample_weight).predict(X)

    def score_samples(self, X):
        """The decision value without its offset: the kernel expansion alone."""
        return self.decision_function(X) - self.intercept_[0]


class SVR(_Regressor):
    """epsilon-support vector regression (corvafit -s 3)."""
    _svm_type = 3
    _keywords = (("C", "epsilon") + _KERNEL_KEYS + _SOLVER_KEYS + _LARGE_KEYS + ("probability",)
                 + _RUN_KEYS)

    def __init__(self, *, C=1.0, epsilon=0.1, kernel="rbf", degree=3, gamma=0, coef0=0,
                 cache_size=40, tol=0.001, shrinking=True, solver="exact", landmarks=None,
                 probability=False, random_state=None, n_jobs=None, verbose=False):
        self._take(locals())


class NuSVR(_Regressor):
    """nu-support vector regression (corvafit -s 4)."""
    _svm_type = 4
    _keywords = ("nu", "C") + _KERNEL_KEYS + _SOLVER_KEYS + ("probability",) + _RUN_KEYS

    def __init__(self, *, nu=0.5, C=1.0, kernel="rbf", degree=3, gamma=0, coef0=0, cache_size=40,
                 tol=0.001, shrinking=True, probability=False, random_state=None, n_jobs=None,
                 verbose=False):
        self._take(locals())


_CLASSES = [SVC, NuSVC, OneClassSVM, SVR, NuSVR]
_TYPE_NAMES = list(SVM_TYPES)


def load(path):
    """A fitted estimator of the model file's formulation, from any model file. Its
    get_params() gives the file's settings and None for those the file does not keep."""
    encoded = _path_bytes(path, "load")
    with open(encoded, "rb") as f:
        # A model file is text: NUL bytes at its start (a device of zeros, a sparse file) are
        # refused from there, as the programs refuse them, before the rest is read.
        head = f.read(_HEAD_BYTES)
        if b"\0" in head:
            _core.Model(head, encoded)
            raise ValueError(f"{os.fsdecode(encoded)}: not a model file")
        text = head + f.read()
    # The library reads the text under the file's name, so that a refusal names the file.
    return _estimator_for(_core.Model(text, encoded), text)


_HEAD_BYTES = 4096


def from_model_text(text):
    """A fitted estimator from the text of a model file."""
    if isinstance(text, str):
        try:
            text = text.encode("ascii")
        except UnicodeEncodeError as error:
            raise ValueError(f"a model text is ASCII: {error}") from None
    if not isinstance(text, (bytes, bytearray, memoryview)):
        raise ValueError(f"from_model_text takes the text (str or bytes), not {_show(text)}")
    return _estimator_for(_core.Model(bytes(text)), bytes(text))


def _estimator_for(model, text):
    fields = model.fields()
    kernel = _KERNEL_NAMES[fields["kernel_type"]]
    estimator = _CLASSES[model.svm_type]()
    # What the file does not keep is unknown, not the default.
    for key in estimator._keywords:
        if key not in _PYTHON_ONLY:
            setattr(estimator, key, None)
    if "kernel" in estimator._keywords:
        estimator.kernel = kernel
        if kernel == "poly":
            estimator.degree = fields["degree"]
        if kernel != "linear":
            estimator.gamma = fields["gamma"]
        if kernel in ("poly", "sigmoid"):
            estimator.coef0 = fields["coef0"]
    if "probability" in estimator._keywords:
        estimator.probability = model.has_probability
    estimator._file_keys = tuple(k for k in estimator._keywords
                                 if k not in _PYTHON_ONLY and getattr(estimator, k) is not None)
    estimator._set_model(text, fields, model=model)
    return estimator


def local_cross_validate(X, y, folds=5, ratio=0.05, svm_type="c_svc", **params):
    """Neighbourhood-local cross-validation as corvafit -v folds -f ratio runs it.

    Returns a dict with the per-instance "predictions" and the figures corvafit -v prints:
    "accuracy" (percent) for classification and one-class, or "mean_squared_error" and
    "squared_correlation" for regression, and "report", the text corvafit -v prints. svm_type is
    a word ("c_svc", "nu_svc", "one_class", "epsilon_svr", "nu_svr") or an estimator class;
    params are that estimator's keywords (random_state seeds the fold draw, 1 by default, as a
    run of the program).
    """
    if isinstance(svm_type, type) and svm_type in _CLASSES:
        number = _CLASSES.index(svm_type)
    elif isinstance(svm_type, str) and svm_type in SVM_TYPES:
        number = SVM_TYPES[svm_type]
    else:
        raise ValueError(f"svm_type must be one of {list(SVM_TYPES)} or an estimator class")
    folds = _count("folds", folds, -2**31 + 1, 2**31 - 1)
    estimator = _CLASSES[number](**params)
    labels, y = estimator._class_codes(y)
    data = _convert.training_set(X, y)
    settings = estimator._settings(data, y, labels)
    settings["ratio"] = _real("ratio", ratio)
    result = _core.cross_validate(data, settings, folds)
    if labels is not None:
        result["predictions"] = labels[result["predictions"].astype(np.int64)]
    return result


def cross_validate(estimator, X, y=None, cv=5, kind="global", ratio=0.05, stratified=False):
    """Cross-validation of an estimator's settings with the programs' folds and figures.

    kind "global" (the default) is corvafit --global -v cv: each fold predicted by one model
    trained on the other folds, the estimate of the model fit() gives. kind "local" is corvafit
    -v cv -f ratio: each held-out row predicted by a model of its nearest fold-training rows, the
    estimate of local_predict. stratified is --stratified (classification only); the estimator's
    random_state seeds the fold draw (1 by default, as a run of the program).

    Returns a dict with "predictions", each row's held-out prediction (by the model of its own
    fold, or its own local model), as values of y's labels; "fold", the fold each row was held
    out in (numbered from 0 in fold order); the figures corvafit prints:
    "accuracy" (percent) for classification and one-class, or "mean_squared_error" and
    "squared_correlation" for regression; and "report", the text corvafit prints.
    """
    if not isinstance(estimator, _Base):
        raise ValueError(f"cross_validate takes an estimator of corvafit, not {_show(estimator)}")
    kinds = {"local": 0, "global": 1}
    if not isinstance(kind, str) or kind not in kinds:
        raise ValueError(f"kind must be 'global' or 'local', not {_show(kind)}")
    folds = _count("cv", cv, -2**31 + 1, 2**31 - 1)
    strata = _flag("stratified", stratified)
    labels, y = estimator._class_codes(y)
    data = _convert.training_set(X, y)
    settings = estimator._settings(data, y, labels)
    settings["ratio"] = _real("ratio", ratio)
    result = _core.cross_validate(data, settings, folds, kinds[kind], strata)
    if labels is not None:
        result["predictions"] = labels[result["predictions"].astype(np.int64)]
    return result
