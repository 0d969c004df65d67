"""corvafit from Python: support vector machines on numpy arrays and scipy.sparse matrices.

The estimators SVC, NuSVC, OneClassSVM, SVR and NuSVR take the command line's settings as
keywords, with its defaults. Fitting X, y gives the very model file that corvafit writes for
the same data in the training-file format, and predictions are corvafit-predict's.
"""

from . import _core
from ._estimators import (NotFittedError, NuSVC, NuSVR, OneClassSVM, SVC, SVR, load,
                          from_model_text, local_cross_validate)

__version__ = _core.version

__all__ = ["SVC", "NuSVC", "OneClassSVM", "SVR", "NuSVR", "NotFittedError", "load",
           "from_model_text", "local_cross_validate", "read_file", "set_threads",
           "thread_count"]


def read_file(path):
    """Reads a training file as corvafit does: (X as a CSR matrix, y).

    A malformed file raises ValueError with the reader's message (file and line). X has as many
    columns as the largest feature index of the file.
    """
    import os
    import scipy.sparse
    path = os.fsdecode(path)
    if "\0" in path:
        raise ValueError("embedded null character in the path")
    indptr, indices, values, max_index, y = _core.read_file(path)
    X = scipy.sparse.csr_matrix((values, indices, indptr), shape=(len(y), max_index))
    return X, y


def set_threads(count):
    """Worker threads of training, cross-validation and prediction; 0 restores the default (every
    CPU the process may run on). Results never depend on it."""
    if not isinstance(count, int) or isinstance(count, bool) or not 0 <= count < 2**31:
        raise ValueError(f"set_threads takes a non-negative int, not {count!r}")
    _core.set_threads(count)


def thread_count():
    return _core.threads()
