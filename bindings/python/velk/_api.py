"""The four routines of the library, in numpy's terms."""

import ctypes
import sys
from numbers import Integral

import numpy as np

from ._library import (
    F32P,
    I32P,
    PROGRESS,
    VELK_HOST_MAX_THREADS,
    VELK_HOST_NO_MEMORY,
    VELK_HOST_OK,
    VELK_HOST_STOPPED,
    VELK_HOST_UNAVAILABLE,
    VELK_RULE_MAX,
    VELK_RULE_MEAN,
    VELK_RULE_MIN,
    PruneFacts,
    host_library,
    library,
)
from ._significance import (check_fdr, check_observations, check_select, fdr_filter,
                            select_filter, top_k_filter)

_RULES = {"mean": VELK_RULE_MEAN, "min": VELK_RULE_MIN, "max": VELK_RULE_MAX}

# The library counts nodes and list entries in 32-bit signed integers.
_INT32_MAX = 2**31 - 1

# The most threads prune() starts, the velk tool's bound on --threads.
MAX_THREADS = VELK_HOST_MAX_THREADS


def _rule_code(rule):
    if not isinstance(rule, str):
        raise TypeError(f"rule must be 'mean', 'min' or 'max', not {type(rule).__name__}")
    try:
        return _RULES[rule]
    except KeyError:
        raise ValueError(f"unknown rule {rule!r}: use 'mean', 'min' or 'max'") from None


def _square_matrix(a, name):
    """a as an n x n float32 column-major array, copied only when needed.

    The library reads cell (i, j) at element j*n + i of a column-major buffer;
    converting to Fortran order keeps a[i, j] in that cell whatever the
    caller's memory order, so the triangle above the diagonal that the library
    reads is the caller's.
    """
    array = np.asarray(a)
    if array.dtype.kind not in "biuf":
        raise TypeError(
            f"{name} must hold real numbers (bool, integer or float), not {array.dtype}"
        )
    if array.ndim != 2:
        raise ValueError(f"{name} must be a square 2-D array, got {array.ndim} dimension(s)")
    if array.shape[0] != array.shape[1]:
        raise ValueError(f"{name} must be square, got shape {array.shape}")
    if array.shape[0] == 0:
        raise ValueError(f"{name} is empty")
    return np.asarray(array, dtype=np.float32, order="F")


def _labels(a):
    """The node labels of a pandas DataFrame (its index), or None for anything else.

    pandas is optional: it is only looked at when the caller passes one of its
    frames, which it must have imported already.
    """
    pandas = sys.modules.get("pandas")
    if pandas is None or not isinstance(a, pandas.DataFrame):
        return None
    if a.shape[0] == a.shape[1] and not a.index.equals(a.columns):
        raise ValueError("a DataFrame of a network must have the same labels in its index and columns")
    return a.index


def _frame_like(result, labels):
    """result as a DataFrame with labels along both axes, without a copy."""
    import pandas

    return pandas.DataFrame(result, index=labels, columns=labels, copy=False)


def _f32(a):
    return a.ctypes.data_as(F32P)


def _i32(a):
    return a.ctypes.data_as(I32P)


def _c_int(value):
    # ctypes would wrap a value out of range silently; the callers check
    # their arguments first, so this only guards against a missed check.
    if not -_INT32_MAX - 1 <= value <= _INT32_MAX:
        raise OverflowError(f"{value} does not fit the library's 32-bit integers")
    return ctypes.byref(ctypes.c_int32(value))


def tolerance(rxy, rxz, ryz, rule="mean"):
    """Tolerance of the triplet x, y, z.

    rxy, rxz, ryz: correlations of x with y, x with z and y with z (the order
    matters); numbers, or arrays broadcast against each other.
    rule: 'mean', 'min' or 'max' of the triplet's three partial-to-direct
    correlation ratios.

    Returns a float for scalar input, else a float32 array of the broadcast
    shape. Degenerate input gives inf or NaN, never an error.
    """
    code = ctypes.c_int32(_rule_code(rule))
    arrays = [np.asarray(r) for r in (rxy, rxz, ryz)]
    for array in arrays:
        if array.dtype.kind not in "biuf":
            raise TypeError(f"correlations must be real numbers, not {array.dtype}")
    function = library().tolerance
    a, b, c = (ctypes.c_float(), ctypes.c_float(), ctypes.c_float())
    args = (ctypes.byref(a), ctypes.byref(b), ctypes.byref(c), ctypes.byref(code))
    if all(array.ndim == 0 for array in arrays):
        a.value, b.value, c.value = (float(array) for array in arrays)
        return float(function(*args))
    x, y, z = np.broadcast_arrays(*(array.astype(np.float32) for array in arrays))
    out = np.empty(x.shape, dtype=np.float32)
    for index in np.ndindex(x.shape):
        a.value, b.value, c.value = x[index], y[index], z[index]
        out[index] = function(*args)
    return out


def _first_nodes(nodes, n):
    """The list of first nodes as 1-based int32, checked against 0 .. n-1."""
    if nodes is None:
        return np.arange(1, max(n - 2, 0) + 1, dtype=np.int32)
    array = np.asarray(nodes)
    if array.ndim != 1:
        raise ValueError(
            f"nodes must be a 1-D sequence of node indices, got {array.ndim} dimension(s)"
        )
    if array.size > _INT32_MAX:
        raise ValueError(f"nodes: at most {_INT32_MAX} entries, got {array.size}")
    if array.size == 0:
        return np.empty(0, dtype=np.int32)
    if array.dtype == object and all(
        isinstance(v, Integral) and not isinstance(v, bool) for v in array
    ):
        # Python integers beyond 64 bits: compared as they are.
        low, high = min(array), max(array)
    elif array.dtype.kind in "iu":
        low, high = array.min(), array.max()
    else:
        raise TypeError(f"nodes must be integers, not {array.dtype}")
    if low < 0 or high >= n:
        raise ValueError(f"nodes must lie in 0 .. {n - 1}, got values from {low} to {high}")
    return (array.astype(np.int64) + 1).astype(np.int32)  # no wrap-around for narrow dtypes


def _thread_count(threads):
    if threads is None:
        return min(int(host_library().velk_host_usable_cores()), MAX_THREADS)
    if isinstance(threads, bool) or not isinstance(threads, Integral):
        raise TypeError(
            f"threads must be a whole number from 1 to {MAX_THREADS} or None,"
            f" not {type(threads).__name__}"
        )
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    if threads > MAX_THREADS:
        raise ValueError(f"threads: at most {MAX_THREADS}, got {threads}")
    return int(threads)


def _progress_reporter(progress):
    if progress is None or progress is False:
        return None
    if progress is True:
        return _StderrBar()
    if callable(progress):
        return progress
    raise TypeError(f"progress must be True, a callable or None, not {type(progress).__name__}")


class _StderrBar:
    """progress=True: a tqdm bar if tqdm is installed, else a plain one on stderr."""

    def __init__(self):
        self._bar = None
        self._shown = 0
        try:
            import tqdm
        except ImportError:
            self._tqdm = None
        else:
            self._tqdm = tqdm.tqdm

    def __call__(self, done, total):
        if self._tqdm is not None:
            if self._bar is None:
                self._bar = self._tqdm(total=total, unit="triplet", unit_scale=True,
                                       desc="velk.prune", file=sys.stderr)
            self._bar.update(done - self._shown)
            self._shown = done
            if done >= total:
                self._bar.close()
            return
        width = 40
        filled = width if total == 0 else width * done // total
        percent = 100 if total == 0 else 100 * done // total
        sys.stderr.write(f"\rvelk.prune [{'#' * filled}{'.' * (width - filled)}] {percent:3d}%")
        if done >= total:
            sys.stderr.write("\n")
        sys.stderr.flush()


def prune(cor, rule="mean", *, nodes=None, threads=None, progress=None, fdr=None,
          observations=None, select="none", select_fdr=None, top_k=None):
    """Prune a correlation network by triplets.

    For every triplet x < y < z whose smallest node x is in `nodes`, each link
    weaker than both other links scaled by the triplet's tolerance is removed.
    Only the part of `cor` above the diagonal (row < column) is read.

    cor: square 2-D array of correlations (any real dtype, any memory order),
        or a pandas DataFrame with the node labels as its index and columns.
    rule: 'mean', 'min' or 'max' (see tolerance()).
    nodes: first nodes to visit, 0-based; default all, i.e. every triplet.
    threads: worker threads, 1 to 4096 as for the velk tool (default: every
        CPU this process may use), started by the host engine that the velk
        tool uses: the whole list is pruned as `velk prune` prunes it, each
        thread deciding spans of links of its own, and any other list is cut
        into contiguous pieces of equal triplet count; the result is the same
        for every thread count.
    progress: True for a progress bar on stderr (tqdm's if installed), or a
        callable progress(done, total) counting triplets, called from the
        calling thread about ten times a second. Ctrl-C (or an exception
        raised by the callable) stops the threads within a fraction of a
        second and is raised from prune().
    fdr: keep only the surviving links whose Benjamini-Hochberg q-value over
        all n (n - 1) / 2 pairs of cor is at most fdr, in (0, 1]; the same
        links as `velk prune --fdr` keeps on these float correlations
        (see significance()). Needs observations.
    observations: the number of observations behind cor, for fdr: 3 to
        2**63 - 1 (checked when given); select='auto' needs at least 5.
    select: 'none' (default) or 'auto': after fdr, keep only the links
        significant given each third node alone (the smallest first-order
        partial correlation, Fisher's z, and the correlation itself), cut
        over all pairs where the estimated F1 is largest (or by
        Benjamini-Hochberg at select_fdr), then tested given two and three
        third nodes: the links `velk prune --select auto` (with
        --select-fdr) keeps on these float correlations. Needs observations.
    select_fdr: None (default: the adaptive cut) or the Benjamini-Hochberg
        level of select='auto', in (0, 1].
    top_k: keep each node's top_k strongest links by |value| (a link stays
        when it is among the top_k of either end), after select, as
        `velk prune --top-k`.

    Returns a new float32 n x n array (column-major): cor's values, with a
    zero diagonal (no node is its own neighbour, so the result goes straight
    into local_clustering()) and both cells of every removed link set to 0;
    a DataFrame with cor's labels when cor is one.

    Memory: besides the result, only the float32 column-major copy of cor that
    the library reads, and none when cor is such an array already.
    """
    labels = _labels(cor)
    if fdr is not None:
        fdr, observations = check_fdr(fdr, observations)
    elif observations is not None:
        observations = check_observations(observations)
    select, select_fdr, top_k, observations = check_select(select, select_fdr, top_k,
                                                           observations)
    matrix = _square_matrix(cor, "cor")
    n = matrix.shape[0]
    code = _rule_code(rule)
    xlist = _first_nodes(nodes, n)
    workers = _thread_count(threads)
    report = _progress_reporter(progress)
    engine = host_library()

    adj = np.array(matrix, dtype=np.float32, order="F", copy=True)
    np.fill_diagonal(adj, 0)
    # The engine calls back on this thread about ten times a second: the
    # report, and the chance for Ctrl-C (KeyboardInterrupt, raised inside the
    # callback) or an error of the report to stop the threads.
    raised = []

    def on_progress(_context, done, total):
        try:
            if report is not None:
                report(done, total)
            return 0
        except BaseException as error:  # noqa: B902 - re-raised after the call
            raised.append(error)
            return 1

    callback = PROGRESS(on_progress)
    facts = PruneFacts()
    status = engine.velk_host_prune_list(
        _f32(matrix), _f32(adj), n, _i32(xlist), xlist.size, code, workers, callback, None,
        ctypes.byref(facts))
    if raised:
        raise raised[0]
    if status == VELK_HOST_NO_MEMORY:
        raise MemoryError("not enough memory to plan the pruning")
    if status == VELK_HOST_STOPPED:
        raise KeyboardInterrupt
    if status != VELK_HOST_OK:
        raise ValueError(f"the engine refused the call (status {status})")
    if fdr is not None:
        fdr_filter(matrix, adj, fdr, observations, workers)
    if select == "auto":
        select_filter(matrix, adj, select_fdr, observations, workers, grow=fdr is None)
    if top_k is not None:
        top_k_filter(adj, top_k)
    return adj if labels is None else _frame_like(adj, labels)


def edge_list(matrix, *, nonzero=False):
    """The links above the diagonal of a square matrix as three arrays.

    Returns (source, target, weight): int32 node indices from 0 with
    source < target, and the float32 values matrix[source, target], listed row
    by row: (0, 1), (0, 2), ..., (0, n-1), (1, 2), ..., (n-2, n-1). For a
    pandas DataFrame, source and target hold its labels instead (arrays of the
    index's values). nonzero=True keeps only the entries whose weight is not 0
    (NaN is kept), e.g. the links that survived prune().
    """
    labels = _labels(matrix)
    m = _square_matrix(matrix, "matrix")
    n = m.shape[0]
    count = n * (n - 1) // 2
    source = np.empty(count, dtype=np.int32)
    target = np.empty(count, dtype=np.int32)
    weight = np.empty(count, dtype=np.float32)
    if count:
        library().getedgelist(_f32(m), _c_int(n), _i32(source), _i32(target), _f32(weight))
    source -= 1
    target -= 1
    if nonzero:
        keep = weight != 0
        source, target, weight = source[keep], target[keep], weight[keep]
    if labels is not None:
        names = labels.to_numpy()
        source, target = names[source], names[target]
    return source, target, weight


def local_clustering(adj, *, cc="weighted"):
    """Per-node local clustering coefficient of a network.

    adj: square matrix; node j is a neighbour of i when adj[i, j] or adj[j, i]
    is not 0, and i is its own neighbour when adj[i, i] is not 0.
    cc: 'weighted' (the default here) sums adj's values; 'binary' sums the
    0/1 pattern of its non-zero cells, as `velk prune --cc binary` (the
    tool's default) does for its node table.

    Returns (cc, sumw, degree), arrays in node order: degree[i] is the number
    of neighbours, sumw[i] the sum of adj[u, v] over all ordered pairs (u, v)
    of i's neighbours (0 for a node with fewer than two): on a symmetric 0/1
    matrix with a zero diagonal, twice the number of links among i's
    neighbours. cc[i] = sumw[i] / (degree[i] * (degree[i] - 1)), NaN for a
    node with fewer than two neighbours; for a symmetric 0/1 matrix with a zero
    diagonal, cc is the usual fraction of linked neighbour pairs.
    """
    weights = _clustering_weights(cc)
    m = _square_matrix(adj, "adj")
    if weights == "binary":
        m = np.asarray(m != 0, dtype=np.float32, order="F")  # NaN is a link, as in the tool
    n = m.shape[0]
    coefficients = np.empty(n, dtype=np.float32)
    sumw = np.zeros(n, dtype=np.float32)
    degree = np.empty(n, dtype=np.int32)
    library().localcc(_f32(m), _c_int(n), _f32(coefficients), _f32(sumw), _i32(degree))
    return coefficients, sumw, degree


def modules(adj, *, resolution=1.0, seed=1):
    """Modules of a network: groups of nodes linked more among themselves than
    with the rest, as `velk prune --modules` finds them.

    adj: square matrix, e.g. the result of prune(); a link is a non-zero cell
        above the diagonal (NaN is none), weighted by its absolute value.
    resolution: of the modularity, > 0 (larger: smaller modules).
    seed: of the algorithm's random choices, 0 to 2**64 - 1.

    The host engine runs the Leiden algorithm (igraph's) on modularity until
    an iteration changes nothing; the same adj, resolution and seed give the
    same modules every time, those of the tool's node table.

    Returns an int32 array in node order: module numbers 1, 2, ... by size
    (largest first), 0 for a node in no module (every node without a link);
    a pandas Series with adj's labels when adj is a DataFrame.
    """
    labels = _labels(adj)
    m = _square_matrix(adj, "adj")
    n = m.shape[0]
    if isinstance(resolution, bool) or not isinstance(resolution, (int, float, np.number)):
        raise TypeError(f"resolution must be a number, got {type(resolution).__name__}")
    if not (float(resolution) > 0 and np.isfinite(resolution)):
        raise ValueError(f"resolution must be a positive number, got {resolution!r}")
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an integer, got {type(seed).__name__}")
    if not 0 <= int(seed) < 2**64:
        raise ValueError(f"seed must lie in 0 to 2**64 - 1, got {seed!r}")
    module = np.zeros(n, dtype=np.int32)
    count = ctypes.c_int32(0)
    status = host_library().velk_host_modules(
        _f32(m), n, float(resolution), int(seed), _i32(module), ctypes.byref(count), None)
    if status == VELK_HOST_UNAVAILABLE:
        raise RuntimeError("the host engine was built without igraph or cannot open it, so it "
                           "finds no modules (Debian: apt-get install libigraph-dev)")
    if status == VELK_HOST_NO_MEMORY:
        raise MemoryError("not enough memory to find the modules")
    if status != VELK_HOST_OK:
        raise ValueError(f"the engine refused the call (status {status})")
    if labels is None:
        return module
    return sys.modules["pandas"].Series(module, index=labels, name="module")



def _clustering_weights(cc):
    if cc not in ("binary", "weighted"):
        raise ValueError(f"unknown cc {cc!r}: use 'binary' or 'weighted'")
    return cc


def to_networkx(adj, *, names=None, cc="binary"):
    """The links of a pruned matrix as a networkx Graph, as the tool's GraphML reads.

    adj: a square matrix such as prune() returns (a DataFrame's labels name
    the nodes); its non-zero cells above the diagonal are the links.
    names: the node names, one per row (default: the DataFrame's labels, else
    the node numbers from 0).
    cc: 'binary' (the default, as `velk prune`'s) or 'weighted', for the
    node attributes (see local_clustering()).

    Each node carries name, degree, sumw and cc; each edge carries the signed
    correlation and weight = |correlation|, the positive weight that
    community detection (networkx's louvain_communities) and path lengths
    expect. networkx's read_graphml of `velk prune --graphml` gives the same
    graph for the same network.
    """
    import networkx as nx

    weights = _clustering_weights(cc)
    labels = _labels(adj)
    m = _square_matrix(adj, "adj")
    n = m.shape[0]
    if names is None:
        names = list(labels) if labels is not None else list(range(n))
    else:
        names = list(names)
        if len(names) != n:
            raise ValueError(f"names: {len(names)} names for {n} nodes")
    if len(set(names)) != n:
        raise ValueError("names must be unique")
    coefficients, sumw, degree = local_clustering(m, cc=weights)
    source, target, weight = edge_list(m, nonzero=True)
    g = nx.Graph()
    g.add_nodes_from(
        (names[v], {"name": str(names[v]), "degree": int(degree[v]), "sumw": float(sumw[v]),
                    "cc": float(coefficients[v])}) for v in range(n))
    g.add_edges_from(
        (names[s], names[t], {"correlation": float(w), "weight": abs(float(w))})
        for s, t, w in zip(source.tolist(), target.tolist(), weight.tolist()))
    return g
