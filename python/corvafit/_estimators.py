"""The estimators: the command line's settings as keywords, the model kept as its file text."""

import os
import stat
import tempfile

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


def _real(name, value):
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, not {value!r}") from None


class _Base:
    """What every estimator shares; subclasses list their keywords in _keywords."""

    _svm_type = None
    _keywords = ()

    def __init__(self, **params):
        defaults = self._defaults()
        unknown = sorted(set(params) - set(defaults))
        if unknown:
            raise TypeError(f"{type(self).__name__} got unknown keywords {unknown}")
        for key, value in defaults.items():
            setattr(self, key, params.get(key, value))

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
        defaults = self._defaults()
        changed = [f"{k}={getattr(self, k)!r}" for k in self._keywords
                   if getattr(self, k) is not defaults[k] and getattr(self, k) != defaults[k]]
        return f"{type(self).__name__}({', '.join(changed)})"

    def _settings(self):
        """The keywords as the core's settings, checked for type."""
        s = {"svm_type": self._svm_type}
        given = self.get_params()
        if "kernel" in given:
            s["kernel_type"] = _kernel_number(given["kernel"])
        for key, name in (("degree", "degree"), ("gamma", "gamma"), ("coef0", "coef0"),
                          ("C", "C"), ("nu", "nu"), ("epsilon", "p"),
                          ("cache_size", "cache_size"), ("tol", "eps")):
            if key in given:
                s[name] = _real(key, given[key])
        for key in ("shrinking", "probability"):
            if key in given:
                s[key] = 1 if given[key] else 0
        weights = given.get("class_weight")
        if weights is not None:
            if not isinstance(weights, dict):
                raise ValueError("class_weight must be a dict of label -> weight")
            pairs = []
            for label, weight in weights.items():
                if not _convert.is_integral(label) and not (
                        isinstance(label, float) and label.is_integer()):
                    raise ValueError(f"class_weight label {label!r} is not an integer")
                if not -2**31 <= int(label) < 2**31:
                    raise ValueError(f"class_weight label {label!r} is outside the int range")
                pairs.append((int(label), _real("a class weight", weight)))
            s["weights"] = pairs
        return s

    # -- fitting and the fitted state

    def fit(self, X, y=None):
        data = _convert.training_set(X, y)
        text, support = _core.fit(data, self._settings())
        self._set_model(bytes(text), support=support, n_features=data.columns,
                        sparse_input=_convert._is_sparse(X))
        return self

    def _set_model(self, text, support=None, n_features=None, sparse_input=False, model=None):
        """Takes on a model; everything is computed first and set at once, so that an interrupt
        leaves the estimator as it was or as it should be, never half of each."""
        if model is None:
            model = _core.Model(text)
        if model.svm_type != self._svm_type:
            raise ValueError(
                f"the model is a {_TYPE_NAMES[model.svm_type]} model, not one for "
                f"{type(self).__name__}")
        f = model.fields()
        total, indptr, indices, values = f["total_sv"], f["sv_indptr"], f["sv_indices"], f["sv_values"]
        widest = int(indices.max()) + 1 if len(indices) else 0
        fitted = {
            "_model": model,
            "_model_text": text,
            "_sparse_input": sparse_input,
            # A model file alone does not say how many columns the training data had.
            "_check_width": n_features is not None,
            "n_features_in_": n_features if n_features is not None else widest,
            "support_": np.asarray(support if support is not None else [], dtype=np.int64),
            "dual_coef_": f["coef"],
            "intercept_": -f["rho"],
            "probA_": f["probA"] if f["probA"] is not None else np.empty(0),
            "probB_": f["probB"] if f["probB"] is not None else np.empty(0),
        }
        width = max(fitted["n_features_in_"], widest)
        if sparse_input:
            import scipy.sparse
            fitted["support_vectors_"] = scipy.sparse.csr_matrix(
                (values, indices, indptr), shape=(total, width))
        else:
            dense = np.zeros((total, width))
            dense[np.repeat(np.arange(total), np.diff(indptr)), indices] = values
            fitted["support_vectors_"] = dense
        if f["label"] is not None:
            fitted["classes_"] = f["label"].astype(np.int64)
            fitted["n_support_"] = f["nr_sv"].astype(np.int64)
        else:
            fitted["n_support_"] = np.array([total], dtype=np.int64)
        self.__dict__.update(fitted)

    def _fitted(self):
        model = getattr(self, "_model", None)
        if model is None:
            raise NotFittedError(
                f"this {type(self).__name__} is not fitted yet: call fit or corvafit.load first")
        return model

    def _query(self, X):
        self._fitted()
        return _convert.data_set(X, self.n_features_in_ if self._check_width else None)

    def predict(self, X):
        model = self._fitted()
        return model.predict(self._query(X))

    def decision_function(self, X):
        """Decision values; for classification one column per class pair in model order, a
        positive value favouring the pair's first class (one-dimensional with two classes)."""
        model = self._fitted()
        values = model.decision_values(self._query(X))
        if values.shape[1] == 1:
            return values[:, 0]
        return values

    # -- the model file and pickling, both through the model text

    def save(self, path):
        """Writes the model file that corvafit would write for the same data and settings."""
        self._fitted()
        _write_atomically(os.fspath(path), self._model_text)

    @property
    def model_text(self):
        self._fitted()
        return self._model_text.decode("ascii")

    def __getstate__(self):
        state = {k: v for k, v in self.__dict__.items() if not k.endswith("_")}
        state.pop("_model", None)
        if "_model" in self.__dict__:
            state["support_"] = self.support_
            state["n_features_in_"] = self.n_features_in_
        return state

    def __setstate__(self, state):
        state = dict(state)
        text = state.pop("_model_text", None)
        support = state.pop("support_", None)
        n_features = state.pop("n_features_in_", None)
        check_width = state.pop("_check_width", True)
        sparse_input = state.pop("_sparse_input", False)
        self.__dict__.update(state)
        if text is not None:
            self._set_model(text, support=support,
                            n_features=n_features if check_width else None,
                            sparse_input=sparse_input)


def _umask():
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


def _write_atomically(path, data):
    """As the programs write their outputs: a complete file or the old one, never half of one.
    A link is followed; what is not a regular file (a device, a pipe) is written in place."""
    target = os.path.realpath(path)
    try:
        existing = os.stat(target)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        with open(target, "wb") as out:
            out.write(data)
        return
    directory, name = os.path.split(target)
    fd, temporary = tempfile.mkstemp(dir=directory or ".", prefix=f".{name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        mode = stat.S_IMODE(existing.st_mode) if existing is not None else 0o666 & ~_umask()
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


class _Accuracy:
    def score(self, X, y):
        """Mean accuracy of predict(X) against y (a prediction is right when it equals y
        exactly, as corvafit-predict counts it)."""
        predicted = self.predict(X)
        y = _convert.targets(y, len(predicted))
        return float(np.mean(predicted == y))


class _Classifier(_Accuracy, _Base):
    def predict_proba(self, X):
        """Class probabilities, one column per class of classes_ (the model's class order)."""
        model = self._fitted()
        if not model.has_probability:
            raise AttributeError("predict_proba needs a model fitted with probability=True")
        return model.predict_probability(self._query(X))[1]

    def predict_log_proba(self, X):
        return np.log(self.predict_proba(X))


class _Regressor(_Base):
    def score(self, X, y):
        """Coefficient of determination R^2 of predict(X) against y."""
        predicted = self.predict(X)
        y = _convert.targets(y, len(predicted)).astype(np.float64)
        residual = np.sum((y - predicted) ** 2)
        total = np.sum((y - np.mean(y)) ** 2)
        if total == 0:
            return 1.0 if residual == 0 else 0.0
        return float(1 - residual / total)


_DEFAULTS = {
    "kernel": "rbf", "degree": 3, "gamma": 0, "coef0": 0, "C": 1.0, "nu": 0.5, "epsilon": 0.1,
    "cache_size": 40, "tol": 0.001, "shrinking": True, "probability": False,
    "class_weight": None,
}
_KERNEL_KEYS = ("kernel", "degree", "gamma", "coef0")
_SOLVER_KEYS = ("cache_size", "tol", "shrinking")


class SVC(_Classifier):
    """C-support vector classification (corvafit -s 0)."""
    _svm_type = 0
    _keywords = ("C",) + _KERNEL_KEYS + _SOLVER_KEYS + ("probability", "class_weight")


class NuSVC(_Classifier):
    """nu-support vector classification (corvafit -s 1)."""
    _svm_type = 1
    _keywords = ("nu",) + _KERNEL_KEYS + _SOLVER_KEYS + ("probability",)


class OneClassSVM(_Accuracy, _Base):
    """One-class SVM (corvafit -s 2): predict gives +1 inside the estimated support, -1 outside."""
    _svm_type = 2
    _keywords = ("nu",) + _KERNEL_KEYS + _SOLVER_KEYS

    def fit(self, X, y=None):
        """y is not used for training; it is accepted for the conventions' sake."""
        return super().fit(X, y)

    def score_samples(self, X):
        return self.decision_function(X) - self.intercept_[0]


class SVR(_Regressor):
    """epsilon-support vector regression (corvafit -s 3)."""
    _svm_type = 3
    _keywords = ("C", "epsilon") + _KERNEL_KEYS + _SOLVER_KEYS + ("probability",)


class NuSVR(_Regressor):
    """nu-support vector regression (corvafit -s 4)."""
    _svm_type = 4
    _keywords = ("nu", "C") + _KERNEL_KEYS + _SOLVER_KEYS + ("probability",)


_CLASSES = [SVC, NuSVC, OneClassSVM, SVR, NuSVR]
_TYPE_NAMES = list(SVM_TYPES)


def load(path):
    """A fitted estimator of the model file's formulation, from any model file."""
    with open(path, "rb") as f:
        text = f.read()
    # Read by the library from the file itself, so that a refusal names the file.
    return _estimator_for(_core.Model.from_file(os.fsdecode(path)), text)


def from_model_text(text):
    """A fitted estimator from the text of a model file."""
    if isinstance(text, str):
        text = text.encode("ascii")
    return _estimator_for(_core.Model(bytes(text)), bytes(text))


def _estimator_for(model, text):
    fields = model.fields()
    kernel = _KERNEL_NAMES[fields["kernel_type"]]
    estimator = _CLASSES[model.svm_type]()
    if "kernel" in estimator._keywords:
        estimator.kernel = kernel
        estimator.degree = fields["degree"] if kernel == "poly" else estimator.degree
        estimator.gamma = fields["gamma"] if kernel != "linear" else estimator.gamma
        estimator.coef0 = fields["coef0"] if kernel in ("poly", "sigmoid") else estimator.coef0
    if "probability" in estimator._keywords:
        estimator.probability = model.has_probability
    estimator._set_model(text, model=model)
    return estimator


def _settings_for(svm_type, params):
    cls = _CLASSES[svm_type]
    return cls(**params)._settings()


def local_cross_validate(X, y, folds=5, ratio=0.05, svm_type="c_svc", **params):
    """Neighbourhood-local cross-validation as corvafit -v folds -f ratio runs it.

    Returns a dict with the per-instance "predictions" and the figures corvafit -v prints:
    "accuracy" (percent) for classification and one-class, or "mean_squared_error" and
    "squared_correlation" for regression, and "report", the text corvafit -v prints. svm_type is a word ("c_svc", "nu_svc", "one_class",
    "epsilon_svr", "nu_svr") or an estimator class; params are that estimator's keywords.
    """
    if isinstance(svm_type, type) and svm_type in _CLASSES:
        number = _CLASSES.index(svm_type)
    elif svm_type in SVM_TYPES:
        number = SVM_TYPES[svm_type]
    else:
        raise ValueError(f"svm_type must be one of {list(SVM_TYPES)} or an estimator class")
    if not _convert.is_integral(folds):
        raise ValueError(f"folds must be an integer, not {folds!r}")
    settings = _settings_for(number, params)
    settings["ratio"] = _real("ratio", ratio)
    data = _convert.training_set(X, y)
    return _core.cross_validate(data, settings, int(folds))
