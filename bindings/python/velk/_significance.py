"""p-values and Benjamini-Hochberg q-values, as the velk tool computes them.

The statistics live in a small helper library beside libVELK,
libvelk_significance.so, compiled from the tool's own code: prune(fdr=...)
keeps exactly the links that `velk prune --fdr` keeps on the same float
correlations. It is found through the VELK_SIGNIFICANCE_LIBRARY environment
variable (a path), then beside this package, then through the system loader.
"""

import ctypes
import os
import threading
from numbers import Integral, Real
from pathlib import Path

import numpy as np

ENV_VAR = "VELK_SIGNIFICANCE_LIBRARY"
_FILE_NAME = "libvelk_significance.so"

_F32P = ctypes.POINTER(ctypes.c_float)
_F64P = ctypes.POINTER(ctypes.c_double)
_U64P = ctypes.POINTER(ctypes.c_uint64)

_lock = threading.Lock()
_helper = None


def _load():
    from ._library import LibraryNotFoundError

    explicit = os.environ.get(ENV_VAR)
    candidates = [explicit] if explicit else [
        str(Path(__file__).resolve().parent / _FILE_NAME), _FILE_NAME]
    errors = []
    for candidate in candidates:
        try:
            cdll = ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(f"{candidate}: {error}")
            continue
        cdll.velk_significance_p.argtypes = [_F32P, ctypes.c_int64, ctypes.c_int64, _F64P]
        cdll.velk_significance_p.restype = None
        cdll.velk_significance_q.argtypes = [
            _F32P, ctypes.c_int64, ctypes.c_int64, _F64P, ctypes.c_int64, ctypes.c_double,
            _F64P, _F64P, _U64P]
        cdll.velk_significance_q.restype = ctypes.c_int
        return cdll
    raise LibraryNotFoundError(
        "could not load the significance helper of velk. Looked at:\n  " + "\n  ".join(errors)
        + f"\nSet {ENV_VAR} to the path of {_FILE_NAME} (built beside libVELK.so).")


def _library():
    global _helper
    with _lock:
        if _helper is None:
            _helper = _load()
        return _helper


# The helper takes the number of observations as a signed 64-bit integer.
_MAX_OBSERVATIONS = 2**63 - 1


def _observations(m, name):
    if isinstance(m, bool) or not isinstance(m, Integral):
        raise TypeError(f"{name} must be an integer, not {type(m).__name__}")
    if not 3 <= m <= _MAX_OBSERVATIONS:
        raise ValueError(f"{name} must be a whole number from 3 to 2**63 - 1, got {m}")
    return int(m)


def significance(cor, m, method="pearson"):
    """Two-sided p-values of correlations over m observations (3 to 2**63 - 1).

    The t test of no association with m - 2 degrees of freedom on
    t = |r| sqrt((m - 2) / (1 - r^2)), computed in double from each value of
    cor taken as a 32-bit float (as prune() and the velk tool see it).
    method: 'pearson' or 'spearman'; for Spearman's rho the same t
    approximation is used. |r| >= 1 gives 0.

    cor: an array of correlations of any shape, or a pandas DataFrame.
    Returns float64 p-values of the same shape (a DataFrame for a DataFrame).
    """
    if method not in ("pearson", "spearman"):
        raise ValueError(f"unknown method {method!r}: use 'pearson' or 'spearman'")
    m = _observations(m, "m")
    frame = None
    import sys
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(cor, pandas.DataFrame):
        frame = cor
    array = np.asarray(cor)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"cor must hold real numbers, not {array.dtype}")
    values = np.ascontiguousarray(array, dtype=np.float32)
    p = np.empty(values.shape, dtype=np.float64)
    _library().velk_significance_p(values.ctypes.data_as(_F32P), values.size, m,
                                   p.ctypes.data_as(_F64P))
    if frame is not None:
        return pandas.DataFrame(p, index=frame.index, columns=frame.columns, copy=False)
    return p


def check_observations(observations):
    """The observations of prune(), checked."""
    return _observations(observations, "observations")


def check_fdr(fdr, observations):
    """The FDR level and observations of prune(fdr=...), checked."""
    if isinstance(fdr, bool) or not isinstance(fdr, Real):
        raise TypeError(f"fdr must be a number in (0, 1], not {type(fdr).__name__}")
    if not 0 < fdr <= 1:
        raise ValueError(f"fdr must be in (0, 1], got {fdr}")
    if observations is None:
        raise ValueError("fdr needs observations: the number of observations behind cor")
    return float(fdr), _observations(observations, "observations")


def fdr_filter(matrix, adj, fdr, observations):
    """Zero the links of the pruned adj whose q-value over all pairs of matrix exceeds fdr.

    matrix: the n x n float32 Fortran-order correlations that were pruned;
    adj: the pruned result, changed in place. Returns the smallest |r| of a
    pair within the level (inf when none) and the number of such pairs.
    """
    n = matrix.shape[0]
    rows, cols = np.nonzero(adj)
    upper = rows < cols
    rows, cols = rows[upper], cols[upper]
    abs_r = np.ascontiguousarray(np.abs(matrix[rows, cols].astype(np.float64)))
    q = np.empty(abs_r.size, dtype=np.float64)
    threshold = ctypes.c_double()
    within = ctypes.c_uint64()
    status = _library().velk_significance_q(
        matrix.ctypes.data_as(_F32P), n, observations, abs_r.ctypes.data_as(_F64P), abs_r.size,
        fdr, q.ctypes.data_as(_F64P), ctypes.byref(threshold), ctypes.byref(within))
    if status != 0:
        raise MemoryError("not enough memory for the q-values")
    drop = ~(q <= fdr)
    adj[rows[drop], cols[drop]] = 0
    adj[cols[drop], rows[drop]] = 0
    return threshold.value, within.value
