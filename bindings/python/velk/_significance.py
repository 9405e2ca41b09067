"""p-values and Benjamini-Hochberg q-values, as the velk tool computes them.

The statistics live in the host engine (libvelk_host) that the velk tool
shares: prune(fdr=...) keeps exactly the links that `velk prune --fdr`
keeps on the same float correlations.
"""

import ctypes
from numbers import Integral, Real

import numpy as np

from ._library import F32P, F64P, VELK_HOST_OK, host_library

# The engine takes the number of observations as a signed 64-bit integer.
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
    host_library().velk_host_significance_p(values.ctypes.data_as(F32P), values.size, m,
                                            p.ctypes.data_as(F64P))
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


def fdr_filter(matrix, adj, fdr, observations, threads):
    """Zero the links of the pruned adj whose q-value over all pairs of matrix exceeds fdr.

    matrix: the n x n float32 Fortran-order correlations that were pruned;
    adj: the pruned result (float32, Fortran order), changed in place; the
    passes over the pairs run on `threads` threads. Returns the smallest |r|
    of a pair within the level (inf when none) and the number of such pairs.
    """
    n = matrix.shape[0]
    threshold = ctypes.c_double()
    within = ctypes.c_uint64()
    removed = ctypes.c_uint64()
    status = host_library().velk_host_fdr_filter(
        matrix.ctypes.data_as(F32P), adj.ctypes.data_as(F32P), n, observations, fdr, threads,
        ctypes.byref(threshold), ctypes.byref(within), ctypes.byref(removed))
    if status != VELK_HOST_OK:
        raise MemoryError("not enough memory for the q-values")
    return threshold.value, within.value


def check_select(select, select_fdr, top_k, observations):
    """select, select_fdr and top_k of prune(), checked (observations already are)."""
    if select is None:
        select = "none"
    if select not in ("none", "auto"):
        raise ValueError(f"unknown select {select!r}: use 'none' or 'auto'")
    if select_fdr is not None:
        if isinstance(select_fdr, bool) or not isinstance(select_fdr, Real):
            raise TypeError(
                f"select_fdr must be a number in (0, 1] or None, not {type(select_fdr).__name__}")
        if not 0 < select_fdr <= 1:
            raise ValueError(f"select_fdr must be in (0, 1], got {select_fdr}")
    if select == "auto":
        if observations is None:
            raise ValueError(
                "select='auto' needs observations: the number of observations behind cor")
        if observations < 5:
            raise ValueError(f"select='auto' needs at least 5 observations, got {observations}")
    if top_k is not None:
        if isinstance(top_k, bool) or not isinstance(top_k, Integral):
            raise TypeError(f"top_k must be an integer, not {type(top_k).__name__}")
        if not 1 <= top_k <= 2**32 - 1:
            raise ValueError(f"top_k must be a whole number from 1 to 2**32 - 1, got {top_k}")
        top_k = int(top_k)
    # 0 asks the engine for the adaptive cut.
    return select, 0.0 if select_fdr is None else float(select_fdr), top_k, observations


def select_filter(matrix, adj, level, observations, threads, grow=True):
    """Keep the links of adj that select='auto' keeps (as `velk prune --select auto`); with
    grow, the pairs that close a triangle of kept links are tested too (not after fdr)."""
    n = matrix.shape[0]
    tested = ctypes.c_uint64()
    kept = ctypes.c_uint64()
    status = host_library().velk_host_select(
        matrix.ctypes.data_as(F32P), adj.ctypes.data_as(F32P), n, observations, level,
        1 if grow else 0, threads, ctypes.byref(tested), ctypes.byref(kept))
    if status != VELK_HOST_OK:
        raise MemoryError("not enough memory for the link selection")
    return tested.value, kept.value


def top_k_filter(adj, k):
    """Keep each node's k strongest links of adj (as `velk prune --top-k`)."""
    kept = ctypes.c_uint64()
    status = host_library().velk_host_top_k(adj.ctypes.data_as(F32P), adj.shape[0], k,
                                            ctypes.byref(kept))
    if status != VELK_HOST_OK:
        raise MemoryError("not enough memory for top_k")
    return kept.value
