"""Input conversion: dense arrays, sparse matrices and sequences to the core's data sets."""

import numbers

import numpy as np

from . import _core

try:
    import scipy.sparse as _sparse
except ImportError:  # scipy is optional for dense input
    _sparse = None


def _is_sparse(x):
    return _sparse is not None and _sparse.issparse(x)


def _check_rectangular(x):
    """Names the first row whose length differs from row 0's, which numpy would not."""
    if isinstance(x, np.ndarray) or not hasattr(x, "__len__"):
        return
    width = None
    for i, row in enumerate(x):
        if isinstance(row, (str, bytes)) or not hasattr(row, "__len__"):
            raise ValueError(f"X must be two-dimensional: row {i} is not a sequence")
        if width is None:
            width = len(row)
        elif len(row) != width:
            raise ValueError(
                f"X is ragged: row {i} has {len(row)} columns, row 0 has {width}")


def _real_array(x, name):
    try:
        a = np.asarray(x)
    except (ValueError, OverflowError) as error:
        raise ValueError(f"{name} cannot be read as an array of numbers: {error}") from None
    if a.dtype.kind == "c":
        raise ValueError(f"{name} must hold real numbers, not complex ones")
    if a.dtype.kind not in "biuf":
        try:
            a = a.astype(np.float64)
        except (TypeError, ValueError, OverflowError) as error:
            raise ValueError(f"{name} must hold numbers: {error}") from None
    return a


def data_set(x, columns=None):
    """The core's data set for X; columns, when given, is the width X must have."""
    if _is_sparse(x):
        m = x.tocsr()
        if m.ndim != 2:
            raise ValueError("X must be two-dimensional")
        if m.dtype.kind == "c":
            raise ValueError("X must hold real numbers, not complex ones")
        if not m.has_canonical_format:
            m = m.copy()
            m.sum_duplicates()
        n, d = m.shape
        _check_columns(d, columns)
        return _core.csr_data(m.indptr, m.indices, m.data, d)
    _check_rectangular(x)
    a = _real_array(x, "X")
    if a.ndim != 2:
        raise ValueError(f"X must be two-dimensional, not {a.ndim}-dimensional")
    _check_columns(a.shape[1], columns)
    return _core.dense_data(a)


def _check_columns(d, columns):
    if columns is not None and d != columns:
        raise ValueError(
            f"X has {d} columns (features), but the model was fitted with {columns}")


def targets(y, count, name="y"):
    a = _real_array(y, name)
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not {a.ndim}-dimensional")
    if a.shape[0] != count:
        raise ValueError(f"X has {count} rows but {name} has {a.shape[0]} values")
    return a


def weights(w, count):
    """sample_weight as float64: one finite, non-negative weight per row, not all 0."""
    a = targets(w, count, "sample_weight").astype(np.float64)
    bad = np.flatnonzero(~np.isfinite(a) | (a < 0))
    if len(bad):
        raise ValueError(f"sample_weight at row {bad[0]} is {a[bad[0]]!r}: weights must be "
                         "finite and not negative")
    if count and not np.any(a > 0):
        raise ValueError("sample_weight is 0 for every row")
    return a


def training_set(x, y):
    data = data_set(x)
    if y is None:
        y = np.ones(data.count)
    data.set_targets(targets(y, data.count))
    return data


def is_integral(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)
