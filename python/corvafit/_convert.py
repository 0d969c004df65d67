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


def _check_compressed(x):
    """A hand-built CSR or CSC matrix, checked before scipy reads it: scipy's own routines
    (sum_duplicates, conversions) trust indptr and the indices and write past the arrays."""
    if x.format in ("csr", "csc"):
        major, minor = x.shape if x.format == "csr" else x.shape[::-1]
        indptr, indices = np.asarray(x.indptr), np.asarray(x.indices)
        size = min(len(indices), len(np.asarray(x.data)))
        if (indptr.ndim != 1 or len(indptr) != major + 1 or indptr.dtype.kind not in "iu"
                or indptr[0] != 0 or np.any(indptr[1:] < indptr[:-1]) or indptr[-1] > size):
            raise ValueError(
                f"X's indptr must hold {major + 1} non-decreasing offsets from 0 to at most "
                f"{size} (the length of indices and data)")
        used = indices[:indptr[-1]]
        if indices.ndim != 1 or indices.dtype.kind not in "iu" or (
                len(used) and (used.min() < 0 or used.max() >= minor)):
            raise ValueError(f"X's indices must lie in [0, {minor})")
    elif x.format == "coo":
        size = len(np.asarray(x.data))
        for name, index, bound in (("row", x.row, x.shape[0]), ("col", x.col, x.shape[1])):
            index = np.asarray(index)
            if index.ndim != 1 or len(index) != size or index.dtype.kind not in "iu" or (
                    size and (index.min() < 0 or index.max() >= bound)):
                raise ValueError(f"X's {name} indices must be {size} numbers in [0, {bound})")


def data_set(x, columns=None):
    """The core's data set for X; columns, when given, is the width X must have."""
    if _is_sparse(x):
        _check_compressed(x)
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


def finite_targets(y, count):
    """y for a score: every value finite, as fit takes them."""
    a = targets(y, count)
    bad = np.flatnonzero(~np.isfinite(a.astype(np.float64)))
    if len(bad):
        raise ValueError(f"y holds the non-finite value {a[bad[0]]!r} at row {bad[0]}")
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
