import itertools
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import velk

PACKAGE_DIR = Path(__file__).resolve().parents[1]
RULES = ["mean", "min", "max"]


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def random_correlations(n, seed):
    rng = np.random.default_rng(seed)
    m = rng.uniform(-1, 1, size=(n, n)).astype(np.float32)
    return np.triu(m, 1) + np.triu(m, 1).T + np.eye(n, dtype=np.float32)


def reference_prune(cor, rule, nodes):
    """Pruning written out triplet by triplet; the tolerance comes from the library.

    Products of two float32 values are exact in float64, so the comparisons
    below are the exact ones the library makes.
    """
    c = np.asarray(cor, dtype=np.float32).astype(np.float64)
    n = c.shape[0]
    adj = np.asarray(cor, dtype=np.float32).copy()
    np.fill_diagonal(adj, 0)
    for x in nodes:
        for y, z in itertools.combinations(range(x + 1, n), 2):
            a, b, d = c[x, y], c[x, z], c[y, z]
            t = float(velk.tolerance(a, b, d, rule))
            tests = (((x, y), (a, b, d)), ((x, z), (b, a, d)), ((y, z), (d, a, b)))
            for (p, q), (u, v, w) in tests:
                if abs(u) < abs(v * t) and abs(u) < abs(w * t):
                    adj[p, q] = adj[q, p] = 0.0
    return adj


class TestHeaderValues:
    def test_the_constants_are_the_headers(self):
        import re

        from velk import _library

        header = PACKAGE_DIR.parents[1] / "include" / "velk.h"
        if not header.is_file():
            pytest.skip("the library's header is not beside this package")
        defined = dict(re.findall(r"^#define (VELK_\w+) (\d+)$", header.read_text(), re.M))
        names = ["VELK_RULE_MEAN", "VELK_RULE_MIN", "VELK_RULE_MAX", "VELK_LIST_PIECE"]
        assert {name: int(defined[name]) for name in names} == {
            name: getattr(_library, name) for name in names
        }


class TestTolerance:
    @pytest.mark.parametrize(
        "rule, expected", [("mean", 0.6766003), ("min", 0.3026137), ("max", 0.9415131)]
    )
    def test_known_answers(self, rule, expected):
        assert velk.tolerance(0.5, 0.3, 0.2, rule) == pytest.approx(expected, abs=1e-6)

    def test_arrays_broadcast(self):
        out = velk.tolerance([0.5, 0.05], [0.3, 0.8], [0.2, 0.7])
        assert out.dtype == np.float32 and out.shape == (2,)
        np.testing.assert_allclose(out, [0.6766003, 8.906284], rtol=1e-6)
        assert velk.tolerance(np.full((2, 3), 0.5), 0.3, 0.2, "max").shape == (2, 3)

    def test_degenerate_input_is_not_an_error(self):
        assert np.isinf(velk.tolerance(0.0, 0.3, 0.2))


class TestPrune:
    @pytest.mark.parametrize(
        "rule, removed",
        [
            ("mean", [(0, 1)]),
            ("min", [(0, 1)]),
            ("max", [(0, 1), (0, 2), (1, 2)]),
        ],
    )
    def test_three_nodes(self, three_nodes, rule, removed):
        adj = velk.prune(three_nodes, rule)
        expected = three_nodes.astype(np.float32) - np.eye(3, dtype=np.float32)
        for i, j in removed:
            expected[i, j] = expected[j, i] = 0
        np.testing.assert_array_equal(adj, expected)
        assert adj.dtype == np.float32

    def test_first_nodes_after_the_first_remove_nothing(self, three_nodes):
        for nodes in ([1], [2], []):
            np.testing.assert_array_equal(
                velk.prune(three_nodes, nodes=nodes), three_nodes.astype(np.float32) - np.eye(3)
            )

    def test_reads_the_users_upper_triangle_of_a_c_ordered_array(self, three_nodes):
        # Below the diagonal: values under which the mean rule would remove
        # nothing. A C-ordered array passed as-is would be read transposed.
        cor = three_nodes.copy()
        cor[1, 0], cor[2, 0], cor[2, 1] = 0.9, 0.8, 0.7
        assert cor.flags.c_contiguous
        adj = velk.prune(cor, "mean")
        assert adj[0, 1] == 0 and adj[1, 0] == 0
        # Surviving cells keep the caller's values on both sides of the diagonal.
        assert adj[2, 0] == np.float32(0.8) and adj[0, 2] == np.float32(0.8)
        assert adj[2, 1] == np.float32(0.7)
        np.testing.assert_array_equal(velk.prune(np.asfortranarray(cor)), adj)
        np.testing.assert_array_equal(velk.prune(cor.T.copy().T), adj)

    def test_non_contiguous_and_integer_input(self):
        big = random_correlations(20, 3)
        view = np.asarray(big, dtype=np.float64)[::2, ::2]
        np.testing.assert_array_equal(velk.prune(view), velk.prune(np.array(view)))
        ones = np.ones((4, 4), dtype=np.int64)
        links = np.ones((4, 4), dtype=np.float32) - np.eye(4, dtype=np.float32)
        np.testing.assert_array_equal(velk.prune(ones), links)
        np.testing.assert_array_equal(velk.prune(ones.astype(bool)), links)

    def test_input_is_not_modified(self):
        cor = random_correlations(12, 1)
        before = cor.copy()
        velk.prune(cor, threads=3)
        np.testing.assert_array_equal(cor, before)

    @pytest.mark.parametrize("rule", RULES)
    def test_matches_a_triplet_by_triplet_reference(self, rule):
        cor = random_correlations(13, 7)
        nodes = [5, 0, 9, 5]
        expected = reference_prune(cor, rule, sorted(set(nodes)))
        np.testing.assert_array_equal(bits(velk.prune(cor, rule, nodes=nodes)), bits(expected))
        np.testing.assert_array_equal(
            bits(velk.prune(cor, rule)), bits(reference_prune(cor, rule, range(13)))
        )

    @pytest.mark.parametrize("rule", RULES)
    def test_same_result_for_every_thread_count(self, rule):
        cor = random_correlations(61, 11)
        serial = velk.prune(cor, rule, threads=1)
        assert (serial == 0).any()
        for threads in (2, 3, 4, 7, 64):
            threaded = velk.prune(cor, rule, threads=threads)
            np.testing.assert_array_equal(bits(threaded), bits(serial))
        shown = velk.prune(cor, rule, threads=3, progress=lambda done, total: None)
        np.testing.assert_array_equal(bits(shown), bits(serial))
        nodes = np.arange(60, -1, -3)
        np.testing.assert_array_equal(
            bits(velk.prune(cor, rule, nodes=nodes, threads=5)),
            bits(velk.prune(cor, rule, nodes=nodes, threads=1)),
        )

    def test_node_lists_of_any_integer_dtype(self):
        cor = random_correlations(140, 4)
        expected = velk.prune(cor, nodes=[127, 3])
        for dtype in (np.int8, np.uint64):
            nodes = np.array([127, 3], dtype=dtype)
            np.testing.assert_array_equal(velk.prune(cor, nodes=nodes), expected)

    def test_pieces_of_the_node_list_combine(self):
        cor = random_correlations(30, 5)
        whole = velk.prune(cor)
        combined = np.ones_like(whole)
        for part in (range(0, 10), range(10, 30)):
            combined[velk.prune(cor, nodes=list(part)) == 0] = 0
        np.testing.assert_array_equal(whole == 0, combined == 0)

    def test_an_error_in_progress_stops_the_threads_and_is_raised(self):
        # Ctrl-C raises KeyboardInterrupt inside the progress callback, as any
        # error of the callable would: the engine stops at its next report.
        cor = random_correlations(300, 8)
        calls = []

        def interrupt(done, total):
            calls.append(done)
            if len(calls) == 1:
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            velk.prune(cor, threads=3, progress=interrupt)
        assert calls == [0]  # the first report comes before any work

        class Stop(Exception):
            pass

        def fail(done, total):
            raise Stop

        with pytest.raises(Stop):
            velk.prune(cor, nodes=np.arange(0, 200), threads=2, progress=fail)

    def test_progress_callable_counts_triplets(self):
        calls = []
        cor = random_correlations(25, 2)
        velk.prune(cor, threads=2, progress=lambda d, t: calls.append((d, t)))
        total = 25 * 24 * 23 // 6
        assert calls[0] == (0, total) and calls[-1] == (total, total)
        assert [d for d, _ in calls] == sorted(d for d, _ in calls)

    def test_progress_true_draws_on_stderr(self, capsys, monkeypatch):
        monkeypatch.setitem(sys.modules, "tqdm", None)  # the plain bar
        velk.prune(random_correlations(10, 2), progress=True)
        captured = capsys.readouterr()
        assert captured.out == ""
        assert captured.err.rstrip().endswith("100%")

    def test_small_orders_change_nothing(self):
        for n in (1, 2):
            cor = np.full((n, n), 0.5)
            expected = cor.astype(np.float32)
            np.fill_diagonal(expected, 0)
            np.testing.assert_array_equal(velk.prune(cor), expected)


class TestEdgeList:
    def test_pairs_row_by_row_from_the_upper_triangle(self):
        m = np.arange(16, dtype=np.float64).reshape(4, 4)  # C order, asymmetric
        source, target, weight = velk.edge_list(m)
        pairs = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
        assert list(zip(source.tolist(), target.tolist())) == pairs
        np.testing.assert_array_equal(weight, [m[i, j] for i, j in pairs])
        assert source.dtype == np.int32 and weight.dtype == np.float32

    def test_nonzero_keeps_nan_and_drops_zeros(self):
        m = np.array([[0, 0, np.nan], [0, 0, 2], [0, 0, 0]])
        assert [len(a) for a in velk.edge_list(m)] == [3, 3, 3]
        source, target, weight = velk.edge_list(m, nonzero=True)
        assert source.tolist() == [0, 1] and target.tolist() == [2, 2]
        assert np.isnan(weight[0]) and weight[1] == 2

    def test_one_node_has_no_links(self):
        assert all(len(a) == 0 for a in velk.edge_list([[1.0]]))


class TestLocalClustering:
    def test_known_answer(self):
        adj = np.zeros((4, 4))
        for i, j in [(0, 1), (0, 2), (1, 2), (2, 3)]:
            adj[i, j] = adj[j, i] = 1
        cc, sumw, degree = velk.local_clustering(adj)
        assert degree.tolist() == [2, 2, 3, 1]
        assert sumw.tolist() == [2, 2, 2, 0]
        np.testing.assert_allclose(cc[:3], [1, 1, 1 / 3], rtol=1e-7)
        assert np.isnan(cc[3])

    @pytest.mark.parametrize("seed, density", [(1, 0.1), (2, 0.3), (3, 0.7)])
    def test_matches_networkx_on_0_1_networks(self, seed, density):
        nx = pytest.importorskip("networkx")
        graph = nx.gnp_random_graph(40, density, seed=seed)
        adj = nx.to_numpy_array(graph, nodelist=range(40))
        cc, _, degree = velk.local_clustering(adj)
        assert degree.tolist() == [graph.degree(v) for v in range(40)]
        expected = nx.clustering(graph)
        for v in range(40):
            if degree[v] >= 2:
                assert cc[v] == pytest.approx(expected[v], rel=1e-6)
            else:
                assert np.isnan(cc[v])

    def test_pruned_network_summary(self, three_nodes):
        adj = velk.prune(three_nodes)
        assert np.diagonal(adj).tolist() == [0, 0, 0]  # no node is its own neighbour
        cc, sumw, degree = velk.local_clustering(adj)
        assert degree.tolist() == [1, 1, 2] and cc[2] == 0


class TestInputErrors:
    @pytest.mark.parametrize(
        "matrix, error, words",
        [
            (np.ones(3), ValueError, "2-D"),
            (np.ones((2, 2, 2)), ValueError, "2-D"),
            (np.ones((2, 3)), ValueError, "square"),
            (np.ones((0, 0)), ValueError, "empty"),
            (np.ones((2, 2), dtype=complex), TypeError, "real numbers"),
            ([["a", "b"], ["c", "d"]], TypeError, "real numbers"),
            (np.array([[None, 1], [1, None]]), TypeError, "real numbers"),
        ],
    )
    @pytest.mark.parametrize("function", [velk.prune, velk.edge_list, velk.local_clustering])
    def test_bad_matrices(self, function, matrix, error, words):
        with pytest.raises(error, match=words):
            function(matrix)

    @pytest.mark.parametrize(
        "kwargs, error, words",
        [
            ({"rule": "median"}, ValueError, "unknown rule"),
            ({"rule": 1}, TypeError, "rule"),
            ({"nodes": [0, 3]}, ValueError, r"0 \.\. 2"),
            ({"nodes": [-1]}, ValueError, r"0 \.\. 2"),
            ({"nodes": [0.0]}, TypeError, "integers"),
            ({"nodes": [[0]]}, ValueError, "1-D"),
            ({"threads": 0}, ValueError, "at least 1"),
            ({"threads": 1.5}, TypeError, "threads"),
            ({"threads": True}, TypeError, "threads"),
            ({"threads": float("nan")}, TypeError, "threads"),
            ({"threads": float("inf")}, TypeError, "threads"),
            ({"threads": -1}, ValueError, "at least 1"),
            ({"progress": "yes"}, TypeError, "progress"),
        ],
    )
    def test_bad_prune_arguments(self, three_nodes, kwargs, error, words):
        with pytest.raises(error, match=words):
            velk.prune(three_nodes, **kwargs)

    # Integers beyond what the library (32-bit), the significance helper
    # (64-bit) or the velk tool's thread bound take: refused with the
    # argument's name and range, where ctypes would wrap them silently.
    @pytest.mark.parametrize(
        "call, words",
        [
            pytest.param(lambda c: velk.prune(c, threads=4097),
                         "threads: at most 4096, got 4097", id="threads=4097"),
            pytest.param(lambda c: velk.prune(c, threads=10**7),
                         "threads: at most 4096, got 10000000", id="threads=10**7"),
            pytest.param(lambda c: velk.prune(c, threads=2**31 - 1),
                         "threads: at most 4096, got 2147483647", id="threads=2**31-1"),
            pytest.param(lambda c: velk.prune(c, threads=np.uint64(2**64 - 1)),
                         "threads: at most 4096", id="threads=uint64-max"),
            pytest.param(lambda c: velk.prune(c, fdr=0.5, observations=2**64),
                         r"observations must be a whole number from 3 to 2\*\*63 - 1,"
                         r" got 18446744073709551616$",
                         id="observations=2**64"),
            pytest.param(lambda c: velk.prune(c, fdr=0.5, observations=2**64 + 30),
                         r"observations .* got 18446744073709551646", id="observations=2**64+30"),
            pytest.param(lambda c: velk.prune(c, fdr=0.5, observations=2**63),
                         r"observations .* got 9223372036854775808", id="observations=2**63"),
            pytest.param(lambda c: velk.prune(c, observations=2**64),
                         "observations must be", id="observations=2**64-without-fdr"),
            pytest.param(lambda c: velk.significance(c, 2**64),
                         r"m must be a whole number from 3 to 2\*\*63 - 1", id="m=2**64"),
            pytest.param(lambda c: velk.significance(c, 2**64 + 30),
                         "m must be", id="m=2**64+30"),
            pytest.param(lambda c: velk.prune(c, nodes=[0, 2**64]),
                         r"nodes must lie in 0 \.\. 2, got values from 0 to 18446744073709551616",
                         id="nodes=2**64"),
            pytest.param(lambda c: velk.prune(c, nodes=[-2**70]),
                         r"nodes must lie in 0 \.\. 2", id="nodes=-2**70"),
            # A view that holds no memory: the length is checked before any copy.
            pytest.param(lambda c: velk.prune(c, nodes=np.broadcast_to(np.int32(0), (2**31,))),
                         "nodes: at most 2147483647 entries, got 2147483648", id="nodes-length"),
        ],
    )
    def test_integers_out_of_range(self, three_nodes, call, words):
        with pytest.raises(ValueError, match=words):
            call(three_nodes)

    def test_bad_tolerance_arguments(self):
        with pytest.raises(ValueError, match="unknown rule"):
            velk.tolerance(0.5, 0.3, 0.2, "average")
        with pytest.raises(TypeError, match="real numbers"):
            velk.tolerance("0.5", 0.3, 0.2)


def run_python(code, env_changes, cwd):
    env = {k: v for k, v in os.environ.items() if k != "VELK_LIBRARY"}
    env.update(env_changes)
    return subprocess.run(
        [sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True, timeout=60
    )


def system_loader_finds_velk():
    import ctypes

    for name in ("libVELK.so.0", "libVELK.so"):
        try:
            ctypes.CDLL(name)
            return True
        except OSError:
            pass
    return False


class TestLibraryLookup:
    @pytest.mark.skipif(system_loader_finds_velk(), reason="a libVELK is installed system-wide")
    def test_missing_library_names_every_place_looked(self, tmp_path):
        shutil.copytree(PACKAGE_DIR / "velk", tmp_path / "velk")
        result = run_python(
            "import velk; velk.tolerance(0.5, 0.3, 0.2)",
            {"PYTHONPATH": str(tmp_path), "LD_LIBRARY_PATH": ""},
            tmp_path,
        )
        assert result.returncode != 0
        assert "LibraryNotFoundError" in result.stderr
        assert "VELK_LIBRARY: not set" in result.stderr
        assert str(tmp_path / "velk" / "libVELK.so") in result.stderr
        assert "system loader" in result.stderr

    def test_explicit_path_that_fails_is_reported(self, tmp_path):
        missing = tmp_path / "nowhere" / "libVELK.so"
        result = run_python(
            "import velk; velk.tolerance(0.5, 0.3, 0.2)",
            {"PYTHONPATH": str(PACKAGE_DIR), "VELK_LIBRARY": str(missing)},
            tmp_path,
        )
        assert result.returncode != 0
        assert f"VELK_LIBRARY='{missing}' could not be loaded" in result.stderr

    @pytest.mark.skipif("VELK_LIBRARY" not in os.environ, reason="needs VELK_LIBRARY to copy from")
    def test_library_beside_the_package(self, tmp_path):
        shutil.copytree(PACKAGE_DIR / "velk", tmp_path / "velk")
        shutil.copy(os.environ["VELK_LIBRARY"], tmp_path / "velk" / "libVELK.so")
        result = run_python(
            "import velk, velk._library as l;"
            " print(velk.tolerance(0.5, 0.3, 0.2)); print(l.library().path)",
            {"PYTHONPATH": str(tmp_path)},
            tmp_path,
        )
        assert result.returncode == 0, result.stderr
        value, path = result.stdout.split()
        assert float(value) == pytest.approx(0.6766003, abs=1e-6)
        assert path == str(tmp_path / "velk" / "libVELK.so")


def test_example_runs():
    result = subprocess.run(
        [sys.executable, str(PACKAGE_DIR / "examples" / "prune_example.py")],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "tolerance of the triplet (mean rule): 8.906284",
        "link 0-2: 0.80",
        "link 1-2: 0.70",
    ]


class TestLabels:
    """A pandas DataFrame keeps its labels through prune() and edge_list()."""

    @pytest.fixture
    def frame(self, three_nodes):
        pd = pytest.importorskip("pandas")
        names = ["g1", "g2", "g3"]
        return pd.DataFrame(three_nodes, index=names, columns=names)

    def test_prune_returns_a_frame_with_the_same_labels(self, frame):
        import pandas as pd

        adj = velk.prune(frame, threads=2)
        assert isinstance(adj, pd.DataFrame)
        assert adj.index.equals(frame.index) and adj.columns.equals(frame.columns)
        np.testing.assert_array_equal(adj.to_numpy(), velk.prune(frame.to_numpy()))
        assert adj.to_numpy().dtype == np.float32

    def test_edge_list_names_the_nodes(self, frame):
        source, target, weight = velk.edge_list(velk.prune(frame), nonzero=True)
        assert source.tolist() == ["g1", "g2"] and target.tolist() == ["g3", "g3"]
        np.testing.assert_array_equal(weight, np.float32([0.8, 0.7]))
        source, target, _ = velk.edge_list(frame)
        assert list(zip(source, target)) == [("g1", "g2"), ("g1", "g3"), ("g2", "g3")]
        plain, _, _ = velk.edge_list(frame.to_numpy())
        assert plain.tolist() == [0, 0, 1]

    def test_frames_whose_axes_disagree_are_refused(self, frame):
        shuffled = frame[["g2", "g1", "g3"]]
        for function in (velk.prune, velk.edge_list):
            with pytest.raises(ValueError, match="same labels"):
                function(shuffled)


class TestMemory:
    """Peak memory of prune() beyond its input, measured with tracemalloc
    (numpy reports its array buffers to it)."""

    n = 600

    def peak_beyond_input(self, cor, **kwargs):
        import tracemalloc

        tracemalloc.start()
        try:
            tracemalloc.reset_peak()
            before = tracemalloc.get_traced_memory()[0]
            result = velk.prune(cor, **kwargs)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        del result
        return peak - before

    @pytest.mark.parametrize("threads", [1, 4])
    def test_float32_fortran_input_costs_the_result_only(self, threads):
        cor = np.asfortranarray(random_correlations(self.n, 8))
        result_bytes = 4 * self.n**2
        assert self.peak_beyond_input(cor, threads=threads) < result_bytes + 64 * 1024

    @pytest.mark.parametrize("threads", [1, 4])
    def test_float64_c_input_costs_one_float_copy_and_the_result(self, threads):
        cor = np.ascontiguousarray(random_correlations(self.n, 8), dtype=np.float64)
        assert cor.flags.c_contiguous and not cor.flags.f_contiguous
        result_bytes = 4 * self.n**2
        assert self.peak_beyond_input(cor, threads=threads) < 2 * result_bytes + 64 * 1024


def write_correlation_table(path, cor, names):
    """A correlation matrix as the velk tool reads it, every float written exactly."""
    with open(path, "w") as f:
        f.write("name\t" + "\t".join(names) + "\n")
        for name, row in zip(names, cor):
            f.write(name + "\t" + "\t".join("%.17g" % float(v) for v in row) + "\n")


def read_node_table(path):
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f]
    assert header == ["name", "degree", "sumw", "cc"]
    return ([r[0] for r in rows], np.array([int(r[1]) for r in rows]),
            np.float32([float(r[2]) for r in rows]), np.float32([float(r[3]) for r in rows]))


@pytest.mark.skipif("VELK_TOOL" not in os.environ, reason="needs VELK_TOOL, the velk tool's path")
@pytest.mark.parametrize("weights", ["binary", "weighted"])
def test_prune_and_local_clustering_agree_with_the_tool(tmp_path, weights):
    """The same correlations give the tool's node table: degree, sumw and cc."""
    n = 90
    rng = np.random.default_rng(21)
    data = rng.standard_normal((n, 12)) + np.repeat(rng.standard_normal((3, 12)), 30, axis=0)
    cor = np.corrcoef(data).astype(np.float32)
    names = [f"gene{k}" for k in range(n)]
    write_correlation_table(tmp_path / "cor.tsv", cor, names)
    result = subprocess.run(
        [os.environ["VELK_TOOL"], "prune", str(tmp_path / "cor.tsv"), "--input-kind",
         "correlation", "--nodes", str(tmp_path / "nodes.tsv"), "--cc", weights, "--quiet",
         "--threads", "2", "--edges", str(tmp_path / "edges.tsv")],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    tool_names, degree, sumw, cc = read_node_table(tmp_path / "nodes.tsv")
    adj = velk.prune(cor, threads=2)
    ours = velk.local_clustering(adj != 0 if weights == "binary" else adj)
    assert tool_names == names
    assert (degree > 1).all() and (degree < n - 1).all()  # pruning removed some, not all
    np.testing.assert_array_equal(ours[2], degree)
    np.testing.assert_array_equal(bits(ours[1]), bits(sumw))
    np.testing.assert_array_equal(bits(ours[0]), bits(cc))


def read_modules(path):
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        at = header.index("module")
        return np.array([int(line.rstrip("\n").split("\t")[at]) for line in f], dtype=np.int32)


def modules_or_skip(adj, **kwargs):
    try:
        return velk.modules(adj, **kwargs)
    except RuntimeError as error:
        pytest.skip(str(error))


class TestModules:
    def test_two_cliques_and_an_isolated_node(self):
        # 0..2 and 3..6 are cliques joined by one weak link; 7 has no link.
        adj = np.zeros((8, 8), dtype=np.float32)
        for group in ([0, 1, 2], [3, 4, 5, 6]):
            for a in group:
                for b in group:
                    if a != b:
                        adj[a, b] = -0.8
        adj[2, 3] = adj[3, 2] = 0.1
        np.testing.assert_array_equal(modules_or_skip(adj), [2, 2, 2, 1, 1, 1, 1, 0])

    def test_labels_of_a_frame_and_the_same_modules_for_the_same_seed(self):
        pd = pytest.importorskip("pandas")
        rng = np.random.default_rng(4)
        data = rng.standard_normal((60, 15)) + np.repeat(rng.standard_normal((4, 15)), 15, axis=0)
        adj = velk.prune(np.corrcoef(data), threads=2)
        first = modules_or_skip(adj, seed=7)
        np.testing.assert_array_equal(velk.modules(adj, seed=7), first)
        assert first.dtype == np.int32 and first.max() >= 2
        names = [f"g{k}" for k in range(60)]
        series = velk.modules(pd.DataFrame(adj, index=names, columns=names), seed=7)
        assert list(series.index) == names and series.name == "module"
        np.testing.assert_array_equal(series.to_numpy(), first)

    @pytest.mark.parametrize("kwargs, error", [
        ({"resolution": 0}, ValueError), ({"resolution": -1.0}, ValueError),
        ({"resolution": float("nan")}, ValueError), ({"resolution": "1"}, TypeError),
        ({"seed": -1}, ValueError), ({"seed": 2**64}, ValueError), ({"seed": 1.5}, TypeError),
    ])
    def test_bad_arguments(self, kwargs, error):
        with pytest.raises(error):
            velk.modules(np.zeros((3, 3)), **kwargs)


@pytest.mark.skipif("VELK_TOOL" not in os.environ, reason="needs VELK_TOOL, the velk tool's path")
def test_modules_are_those_of_the_tools_node_table(tmp_path):
    n = 80
    rng = np.random.default_rng(9)
    data = rng.standard_normal((n, 14)) + np.repeat(rng.standard_normal((4, 14)), 20, axis=0)
    cor = np.corrcoef(data).astype(np.float32)
    write_correlation_table(tmp_path / "cor.tsv", cor, [f"gene{k}" for k in range(n)])
    for seed, resolution in [("1", "1"), ("5", "2.5")]:
        result = subprocess.run(
            [os.environ["VELK_TOOL"], "prune", str(tmp_path / "cor.tsv"), "--input-kind",
             "correlation", "--nodes", str(tmp_path / "nodes.tsv"), "--quiet", "--modules",
             "--module-seed", seed, "--module-resolution", resolution],
            capture_output=True, text=True, timeout=120,
        )
        if result.returncode == 2 and "--modules:" in result.stderr:
            pytest.skip(result.stderr)
        assert result.returncode == 0, result.stderr
        ours = modules_or_skip(velk.prune(cor, threads=3), seed=int(seed),
                               resolution=float(resolution))
        np.testing.assert_array_equal(ours, read_modules(tmp_path / "nodes.tsv"))


def graph_facts(g):
    """A graph's nodes and edges with their attributes, values as float32 bits (NaN as "NaN")."""
    def value(v):
        if isinstance(v, (str, bool, int)):
            return v
        return "NaN" if np.isnan(v) else int(bits(np.float32([v]))[0])
    nodes = {node: {k: value(v) for k, v in data.items()} for node, data in g.nodes(data=True)}
    edges = {frozenset((a, b)): {k: value(v) for k, v in data.items()}
             for a, b, data in g.edges(data=True)}
    return nodes, edges


@pytest.mark.skipif("VELK_TOOL" not in os.environ, reason="needs VELK_TOOL, the velk tool's path")
@pytest.mark.parametrize("weights", ["binary", "weighted"])
def test_to_networkx_is_the_graph_of_the_tools_graphml(tmp_path, weights):
    """The same correlations give the graph networkx reads from `velk prune --graphml`."""
    nx = pytest.importorskip("networkx")
    n = 60
    rng = np.random.default_rng(5)
    data = rng.standard_normal((n, 10)) + np.repeat(rng.standard_normal((3, 10)), 20, axis=0)
    cor = np.corrcoef(data).astype(np.float32)
    names = [f"g&<{k}>" for k in range(n)]  # ids that XML must escape
    write_correlation_table(tmp_path / "cor.tsv", cor, names)
    result = subprocess.run(
        [os.environ["VELK_TOOL"], "prune", str(tmp_path / "cor.tsv"), "--input-kind",
         "correlation", "--graphml", str(tmp_path / "g.graphml"), "--cc", weights, "--quiet",
         "--threads", "2"],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    want = nx.read_graphml(tmp_path / "g.graphml")
    got = velk.to_networkx(velk.prune(cor, threads=2), names=names, cc=weights)
    assert got.number_of_edges() > 0
    assert any(d["correlation"] < 0 for _, _, d in got.edges(data=True))
    assert graph_facts(got) == graph_facts(want)


class TestToNetworkx:
    def test_attributes_against_numpy_and_networkx(self):
        nx = pytest.importorskip("networkx")
        rng = np.random.default_rng(3)
        data = rng.standard_normal((40, 8)) + np.repeat(rng.standard_normal((4, 8)), 10, axis=0)
        adj = velk.prune(np.corrcoef(data))
        g = velk.to_networkx(adj)
        assert list(g.nodes) == list(range(40))
        rows, cols = np.nonzero(np.triu(adj, 1))
        assert g.number_of_edges() == rows.size > 0
        for i, j in zip(rows.tolist(), cols.tolist()):
            assert g.edges[i, j]["correlation"] == float(adj[i, j])
            assert g.edges[i, j]["weight"] == abs(float(adj[i, j]))
        # cc on the 0/1 pattern is networkx's own clustering (NaN where it says 0).
        clustering = nx.clustering(g)
        for v, d in g.nodes(data=True):
            assert d["degree"] == g.degree(v) and d["name"] == str(v)
            if d["degree"] < 2:
                assert np.isnan(d["cc"])
            else:
                assert d["cc"] == pytest.approx(clustering[v], rel=1e-6)
        # The positive weight is what community detection takes as it is.
        communities = nx.community.louvain_communities(g, weight="weight", seed=1)
        assert sum(len(c) for c in communities) == 40

    def test_a_frames_labels_name_the_nodes(self):
        pandas = pytest.importorskip("pandas")
        pytest.importorskip("networkx")
        labels = ["a", "b", "c"]
        cor = pandas.DataFrame([[1, 0.05, 0.8], [0.05, 1, 0.7], [0.8, 0.7, 1]], index=labels,
                               columns=labels)
        g = velk.to_networkx(velk.prune(cor))
        assert sorted(g.edges) == [("a", "c"), ("b", "c")]
        assert g.nodes["c"]["degree"] == 2

    @pytest.mark.parametrize("kwargs,error,words", [
        ({"names": ["a", "b"]}, ValueError, "2 names for 3 nodes"),
        ({"names": ["a", "a", "b"]}, ValueError, "unique"),
        ({"cc": "signed"}, ValueError, "unknown cc"),
    ])
    def test_bad_arguments(self, three_nodes, kwargs, error, words):
        pytest.importorskip("networkx")
        with pytest.raises(error, match=words):
            velk.to_networkx(velk.prune(three_nodes), **kwargs)


def test_local_clustering_binary_is_the_0_1_pattern():
    rng = np.random.default_rng(8)
    adj = np.where(rng.random((30, 30)) < 0.3, rng.standard_normal((30, 30)), 0)
    adj[2, 5] = np.nan  # a link, as the tool counts it
    adj = adj + adj.T
    for got, want in zip(velk.local_clustering(adj, cc="binary"),
                         velk.local_clustering(adj != 0)):
        np.testing.assert_array_equal(bits(got), bits(want))
    with pytest.raises(ValueError, match="unknown cc"):
        velk.local_clustering(adj, cc="signed")
