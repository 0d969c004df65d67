"""corvafit from Python: support vector machines on numpy arrays and scipy.sparse matrices.

The estimators SVC, NuSVC, OneClassSVM, SVR and NuSVR take the command line's settings as
keywords, with its defaults. Fitting X, y gives the very model file that corvafit writes for
the same data in the training-file format, and predictions are corvafit-predict's.
"""

from . import _core
from ._estimators import (NotFittedError, NuSVC, NuSVR, OneClassSVM, SVC, SVR, load,
                          from_model_text, cross_validate, local_cross_validate)
from ._local import local_predict

__version__ = _core.version

__all__ = ["SVC", "NuSVC", "OneClassSVM", "SVR", "NuSVR", "NotFittedError", "load",
           "from_model_text", "cross_validate", "local_cross_validate", "local_predict", "read_file", "set_threads",
           "thread_count"]


def read_file(path, n_features=None):
    """Reads a training file as corvafit does: (X as a CSR matrix, y).

    X has n_features columns, or, without it, as many as the largest feature index of the file
    (give the training data's width for a test file, which may lack the last features). A
    missing file raises FileNotFoundError, a malformed one ValueError with the reader's message
    (file and line).
    """
    import errno
    import os
    import scipy.sparse
    from ._convert import is_integral
    from ._estimators import _path_bytes, _show
    encoded = _path_bytes(path, "read_file")
    if n_features is not None and (not is_integral(n_features)
                                   or not 0 <= n_features < 2**31 - 1):
        raise ValueError(f"n_features must be a non-negative int, not {_show(n_features)}")
    if not os.path.lexists(encoded):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), os.fsdecode(path))
    indptr, indices, values, max_index, y = _core.read_file(encoded)
    if n_features is not None and max_index > n_features:
        raise ValueError(f"{os.fsdecode(path)} has feature index {max_index}, beyond "
                         f"n_features={n_features}")
    width = max_index if n_features is None else int(n_features)
    X = scipy.sparse.csr_matrix((values, indices, indptr), shape=(len(y), width))
    return X, y


def set_threads(count):
    """Worker threads of training, cross-validation and prediction; 0 restores the default (every
    CPU the process may run on). Results never depend on it. An estimator's n_jobs takes
    precedence for that estimator's calls alone."""
    from ._convert import is_integral
    if not is_integral(count) or not 0 <= count < 2**31:
        from ._estimators import _show
        raise ValueError(f"set_threads takes a non-negative int, not {_show(count)}")
    _core.set_threads(int(count))


def thread_count():
    return _core.threads()
