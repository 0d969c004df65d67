"""Local prediction: each new row by a model trained on its nearest training rows."""

from . import _convert, _core
from ._estimators import _CLASSES, SVM_TYPES, _real


def local_predict(X, y, X_test, ratio=0.05, svm_type="c_svc", **params):
    """Predicts every row of X_test as corvafit-local does: with a model trained on its
    max(1, floor(n * ratio)) nearest rows of X (distance in the kernel's feature space, equal
    distances in row order), trained in that order, the predictor whose accuracy
    local_cross_validate estimates. With probability=True, classification predicts with the
    estimates of one model of all of X, as corvafit -v -b 1 does within a fold.

    Returns the predictions as a float array (labels for classification). svm_type is a word
    ("c_svc", "nu_svc", "one_class", "epsilon_svr", "nu_svr") or an estimator class; params are
    that estimator's keywords.
    """
    if isinstance(svm_type, type) and svm_type in _CLASSES:
        number = _CLASSES.index(svm_type)
    elif isinstance(svm_type, str) and svm_type in SVM_TYPES:
        number = SVM_TYPES[svm_type]
    else:
        raise ValueError(f"svm_type must be one of {list(SVM_TYPES)} or an estimator class")
    estimator = _CLASSES[number](**params)
    data = _convert.training_set(X, y)
    test = _convert.data_set(X_test)
    # Columns are features by position: another width would pair them wrongly.
    if test.columns != data.columns:
        raise ValueError(f"X_test has {test.columns} columns (features), X has {data.columns}")
    settings = estimator._settings(data, y)
    settings["ratio"] = _real("ratio", ratio)
    return _core.local_predict(data, test, settings)
