"""velk prune's --select auto and --top-k, checked against an independent
computation in NumPy and SciPy: each first-order partial correlation from the
inverse of its 3 x 3 correlation matrix, Fisher's z from scipy.stats.norm and
Benjamini-Hochberg written out; and the warnings about dense networks and
filters that remove nothing.

Run by CTest with VELK_TOOL (and, where available, VELK_MPI with MPIEXEC) in
the environment.
"""
import itertools
import json
import os
import subprocess
import tempfile

import numpy as np
import pytest
from scipy import stats

VELK = os.environ["VELK_TOOL"]
N_VARS, N_OBS = 40, 60

# Links whose reference p-value lies this close to the cut are not judged.
RTOL = 1e-9


def make_table(seed=11):
    """Eight hubs, each driving four targets (a true network of 32 links),
    and eight noise variables: pruning keeps many target-target links that a
    first-order test explains by their hub."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(N_VARS, N_OBS))
    for h in range(8):
        for t in range(4):
            v = 8 + 4 * h + t
            x[v] = (0.8 if t % 2 else -0.7) * x[h] + 0.6 * x[v]
    return ["v%02d" % v for v in range(N_VARS)], x


def run(args, check=True, program=None):
    command = (program or [VELK]) + ["prune"] + args
    result = subprocess.run(command, capture_output=True, text=True)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def read_links(text):
    rows = [line.split("\t") for line in text.splitlines()[1:]]
    return [(row[0], row[1]) for row in rows]


def make_cliques(seed=2):
    """Six groups of four variables, each group a clique of direct links
    (equal off-diagonal cells of the inverse covariance), and two diamonds
    a -> b, a -> c, b -> d, c -> d, over 1,500 observations: pruning removes
    the weakest link of many triangles of true links, which the pairs closing
    a triangle of kept links bring back; a and d stay linked given b or c
    alone, and only the second-order step explains them."""
    n, m = 32, 1500
    precision = np.eye(24)
    for b in range(6):
        for a in range(4 * b, 4 * b + 4):
            for c in range(4 * b, 4 * b + 4):
                if a != c:
                    precision[a, c] = 0.28
    rng = np.random.default_rng(seed)
    x = np.empty((n, m))
    x[:24] = np.linalg.cholesky(np.linalg.inv(precision)) @ rng.normal(size=(24, m))
    for a in (24, 28):
        x[a] = rng.normal(size=m)
        x[a + 1] = 0.7 * x[a] + 0.7 * rng.normal(size=m)
        x[a + 2] = 0.7 * x[a] + 0.7 * rng.normal(size=m)
        x[a + 3] = 0.5 * (x[a + 1] + x[a + 2]) + 0.6 * rng.normal(size=m)
    return ["c%02d" % v for v in range(n)], x


def write_fixture(tmp, stem, names, x):
    m = x.shape[1]
    table = os.path.join(tmp, stem + ".tsv")
    with open(table, "w") as f:
        f.write("gene\t" + "\t".join("s%d" % (o + 1) for o in range(m)) + "\n")
        for name, row in zip(names, x):
            f.write(name + "\t" + "\t".join("%.6f" % value for value in row) + "\n")
    # A correlation matrix input, so that the reference sees the very
    # floats the tool tests (repr of a float32 reads back to it).
    r32 = np.corrcoef(np.loadtxt(table, skiprows=1, usecols=range(1, m + 1)))
    r32 = r32.astype(np.float32)
    np.fill_diagonal(r32, 1)
    cor = os.path.join(tmp, stem + "-cor.tsv")
    with open(cor, "w") as f:
        f.write("\t" + "\t".join(names) + "\n")
        for name, row in zip(names, r32):
            f.write(name + "\t" + "\t".join(repr(float(v)) for v in row) + "\n")
    base = [cor, "--input-kind", "correlation", "--observations", str(m), "--quiet"]
    pruned = read_links(run(base).stdout)
    return {"tmp": tmp, "table": table, "cor": cor, "base": base, "names": names, "m": m,
            "r": r32.astype(np.float64), "pruned": pruned}


@pytest.fixture(scope="module")
def fixture():
    with tempfile.TemporaryDirectory() as tmp:
        names, x = make_table()
        yield write_fixture(tmp, "t", names, x)


@pytest.fixture(scope="module")
def cliques():
    with tempfile.TemporaryDirectory() as tmp:
        names, x = make_cliques()
        yield write_fixture(tmp, "c", names, x)


def smallest_partials(r, i, j):
    """|partial correlation| of (i, j) given each third node k, from the
    inverse of the correlation matrix of (i, j, k)."""
    n = r.shape[0]
    ks = [k for k in range(n) if k not in (i, j)]
    sub = np.empty((len(ks), 3, 3))
    for row, k in enumerate(ks):
        idx = [i, j, k]
        sub[row] = r[np.ix_(idx, idx)]
    inv = np.linalg.inv(sub)
    return np.abs(-inv[:, 0, 1] / np.sqrt(inv[:, 0, 0] * inv[:, 1, 1]))


def fisher(s, m, order):
    return 2 * stats.norm.sf(np.arctanh(np.minimum(s, 1.0)) * np.sqrt(m - order - 3))


PAIRS = N_VARS * (N_VARS - 1) // 2


def bh_keeps(p, level, pairs=PAIRS):
    """Which p-values Benjamini-Hochberg over all pairs keeps at `level` (the
    pairs not in p count as tested, with p-values above every cut), and the
    cut."""
    order = np.sort(p)
    ranks = np.arange(1, len(p) + 1)
    within = np.nonzero(order <= level * ranks / pairs)[0]
    cut = order[within[-1]] if len(within) else -1.0
    return p <= cut, cut


def adaptive_keeps(p, pairs):
    """The cut of the largest estimated F1: at the r-th smallest p-value,
    t = r - pairs p estimates the true links kept, T = max t those there are,
    F = 2 t / (r + T); the cut is p at the smallest r with the largest F."""
    order = np.sort(p)
    t = np.arange(1, len(p) + 1) - pairs * order
    most = t.max() if len(t) else 0.0
    if not most > 0:
        return p <= -1.0, -1.0
    cut = order[int(np.argmax(2 * t / (np.arange(1, len(p) + 1) + most)))]
    return p <= cut, cut


def first_order_p(r, i, j, m):
    return max(fisher(abs(r[i, j]), m, 0), fisher(smallest_partials(r, i, j).min(), m, 1))


def higher_order_partial(r, i, j, order):
    """The smallest |partial correlation| of (i, j) given `order` third nodes
    at once, over the sets of the 8 third nodes with the largest |r_ik r_jk|
    (ties to the lower k), each from the inverse of the correlation matrix
    of (i, j) and the set."""
    n = r.shape[0]
    ks = [k for k in range(n) if k not in (i, j) and (1 - r[i, k] ** 2) * (1 - r[j, k] ** 2) > 0]
    weight = np.abs(r[i, ks] * r[j, ks])
    chosen = sorted(np.array(ks)[np.argsort(-weight, kind="stable")[:8]])
    best = np.inf
    for given in itertools.combinations(chosen, order):
        idx = [i, j, *given]
        inv = np.linalg.inv(r[np.ix_(idx, idx)])
        best = min(best, abs(-inv[0, 1] / np.sqrt(inv[0, 0] * inv[1, 1])))
    return best


def reference_selection(f, level, admit=lambda r: True, grow=True, links=None):
    """The links --select auto keeps, written out: the first-order test of
    the pruned links, Benjamini-Hochberg over all pairs, the pairs closing a
    triangle of kept links tested in rounds, then the second- and third-order
    steps. Returns the p-values of every pair tested, the larger of the
    second- and third-order p-values of the links BH keeps, the BH cut and the links kept (in edge-list order).
    admit(r) says whether the filters before the selection keep a pair of
    correlation r (the pruned links and the pairs added alike)."""
    index = {name: v for v, name in enumerate(f["names"])}
    r, m, n = f["r"], f["m"], len(f["names"])
    adaptive = level is None
    level = 0.05 if adaptive else level
    p = {}
    known = set()
    for a, b in f["pruned"] if links is None else links:
        i, j = sorted((index[a], index[b]))
        known.add((i, j))
        if admit(np.float32(r[i, j])):
            p[(i, j)] = first_order_p(r, i, j, m)

    def bh():
        pairs = [k for k in p if p[k] <= level]  # the candidates of either cut
        values = np.array([p[k] for k in pairs])
        keeps, cut = (adaptive_keeps(values, n * (n - 1) // 2) if adaptive
                      else bh_keeps(values, level, n * (n - 1) // 2))
        return [k for k, keep in zip(pairs, keeps) if keep], cut

    kept, cut = bh()
    for _ in range(16 if grow else 0):
        neighbours = {v: [] for v in range(n)}
        for i, j in kept:
            neighbours[i].append(j)
            neighbours[j].append(i)
        wedges = set()
        for v, near in neighbours.items():
            if 2 <= len(near) <= 64:
                wedges.update((min(a, b), max(a, b)) for a in near for b in near if a != b)
        wedges -= known
        known |= wedges
        if not wedges:
            break
        added = [(i, j) for i, j in wedges if admit(np.float32(r[i, j]))]
        if not added:
            break
        for i, j in added:
            p[(i, j)] = first_order_p(r, i, j, m)
        kept, cut = bh()
    p2 = {k: max(fisher(higher_order_partial(r, *k, 2), m, 2),
                 fisher(higher_order_partial(r, *k, 3), m, 3)) for k in kept}
    final = sorted(k for k in kept if p2[k] <= level)
    names = f["names"]
    return p, p2, cut, [(names[i], names[j]) for i, j in final]


def assert_judgeable(p, p2, cut, level, pairs=PAIRS):
    """No p-value lies so close to the cut, nor a second-order one so close
    to the level, that a reference in another arithmetic could not judge it
    (the cut itself excepted)."""
    values = np.array(list(p.values()))
    assert np.count_nonzero(np.abs(values - cut) <= RTOL * cut) == 1
    bounds = level * np.arange(1, len(values) + 1) / pairs
    assert not np.any(np.abs(np.sort(values) - bounds) <= RTOL * bounds)
    assert not any(abs(v - level) <= RTOL * level for v in p2.values())


@pytest.mark.parametrize("level", ["0.05", "0.3", "0.0001"])
def test_select_keeps_the_links_the_reference_test_keeps(fixture, level):
    f = fixture
    p, p2, cut, expected = reference_selection(f, float(level))
    assert_judgeable(p, p2, cut, float(level))
    args = f["base"] + ["--select", "auto", "--select-fdr", level]
    selected = read_links(run(args).stdout)
    assert selected == expected
    assert 0 < len(selected) < len(f["pruned"])


@pytest.mark.parametrize("which", ["fixture", "cliques"])
def test_select_without_a_level_cuts_where_the_estimated_f1_is_largest(which, request):
    f = request.getfixturevalue(which)
    p, p2, cut, expected = reference_selection(f, None)
    values = np.array(list(p.values()))
    assert np.count_nonzero(np.abs(values - cut) <= RTOL * cut) == 1
    assert not any(abs(v - 0.05) <= RTOL * 0.05 for v in p2.values())
    selected = read_links(run(f["base"] + ["--select", "auto"]).stdout)
    assert selected == expected
    assert 0 < len(selected)


def test_select_after_fdr_tests_the_links_fdr_keeps_and_writes_their_p_and_q(fixture):
    # The q-values of --fdr wait in the correlation matrix's free cells while
    # the selection reads its columns: neither may see the other's.
    f = fixture
    fdr = run(f["base"] + ["--fdr", "0.01"]).stdout
    fdr_links = read_links(fdr)
    rows = {tuple(line.split("\t")[:2]): line for line in fdr.splitlines()[1:]}
    both = run(f["base"] + ["--fdr", "0.01", "--select", "auto", "--select-fdr", "0.3"]).stdout
    _, _, _, expected = reference_selection(f, 0.3, grow=False, links=fdr_links)
    assert 0 < len(expected) < len(fdr_links) < len(f["pruned"])
    assert read_links(both) == expected
    assert both.splitlines()[0] == fdr.splitlines()[0]
    for line in both.splitlines()[1:]:
        assert line == rows[tuple(line.split("\t")[:2])]


CLIQUE_CASES = [
    ("0.05", [], {}),
    ("0.3", [], {}),
    ("0.05", ["--min-abs", "0.1"], {"admit": lambda r: abs(r) >= 0.1}),
    ("0.05", ["--sign", "negative"], {"admit": lambda r: r < 0}),
    ("0.05", ["--fdr", "1"], {"grow": False}),
]


@pytest.mark.parametrize("level,options,how", CLIQUE_CASES,
                         ids=["%s %s" % (c[0], " ".join(c[1])) for c in CLIQUE_CASES])
def test_select_tests_the_pairs_that_close_a_triangle_of_kept_links(cliques, level, options, how):
    f = cliques
    p, p2, cut, expected = reference_selection(f, float(level), **how)
    pairs = len(f["names"]) * (len(f["names"]) - 1) // 2
    assert_judgeable(p, p2, cut, float(level), pairs)
    report = os.path.join(f["tmp"], "cliques.json")
    result = run(f["base"] + options + ["--select", "auto", "--select-fdr", level,
                                        "--report", report])
    assert read_links(result.stdout) == expected
    sel = json.load(open(report))["select"]
    added = [link for link in expected if link not in set(f["pruned"])]
    assert sel["pairs_added_kept"] == len(added)
    if how.get("grow", True):
        assert len(added) > 0 and sel["pairs_added"] >= len(added)
        # An added link is written with its correlation.
        index = {name: v for v, name in enumerate(f["names"])}
        rows = {(row[0], row[1]): float(row[2])
                for row in (line.split("\t") for line in result.stdout.splitlines()[1:])}
        for a, b in added:
            assert rows[(a, b)] == pytest.approx(f["r"][index[a], index[b]], abs=1e-6)
    else:
        assert sel["pairs_added"] == 0


def test_the_second_order_step_removes_links_two_third_variables_explain(cliques):
    f = cliques
    p, p2, cut, expected = reference_selection(f, 0.05)
    removed = [k for k, v in p2.items() if v > 0.05]
    second = [k for k in removed if fisher(higher_order_partial(f["r"], *k, 2), f["m"], 2) > 0.05]
    report = os.path.join(f["tmp"], "second.json")
    run(f["base"] + ["--select", "auto", "--report", report])
    sel = json.load(open(report))["select"]
    assert sel["second_order_removed"] == len(second)
    assert sel["third_order_removed"] == len(removed) - len(second)
    assert {(24, 27), (28, 31)} <= set(removed)
    assert ("c24", "c27") not in expected and ("c28", "c31") not in expected


def test_select_explains_target_links_by_their_hub(fixture):
    f = fixture
    selected = set(read_links(run(f["base"] + ["--select", "auto"]).stdout))
    truth = {("v%02d" % h, "v%02d" % (8 + 4 * h + t)) for h in range(8) for t in range(4)}
    assert len(selected & truth) >= 28
    assert len(selected - truth) <= 2
    assert len(set(f["pruned"]) - truth) > 20  # pruning alone keeps many more


def test_select_summary_and_run_record(fixture):
    f = fixture
    report = os.path.join(f["tmp"], "select.json")
    result = run([f["table"], "--select", "auto", "--report", report, "--edges",
                  os.path.join(f["tmp"], "select.tsv")])
    record = json.load(open(report))
    sel = record["select"]
    assert sel["level"] == 0.05
    assert sel["cut"] == "largest estimated F1"
    assert sel["links_tested"] == record["links"][1]["links"]
    assert record["links"][2] == {"stage": "after select", "links": sel["links_kept"]}
    assert 0 < sel["links_kept"] < sel["links_tested"]
    assert 0 < sel["p_threshold"] <= 0.05
    assert "select auto: %d of %d links tested kept at the cut of the largest estimated F1" % (
        sel["links_kept"], sel["links_tested"] + sel["pairs_added"]) in result.stderr
    given = os.path.join(f["tmp"], "select-bh.json")
    result = run([f["table"], "--select", "auto", "--select-fdr", "0.05", "--report", given,
                  "--edges", os.devnull])
    sel = json.load(open(given))["select"]
    assert sel["cut"] == "Benjamini-Hochberg" and sel["level"] == 0.05
    assert "select auto: %d of %d links tested kept at q <= 0.05 over all pairs" % (
        sel["links_kept"], sel["links_tested"] + sel["pairs_added"]) in result.stderr
    assert record["options"]["select"] == "auto"
    assert record["top_k"] is None
    plain = os.path.join(f["tmp"], "plain.json")
    run([f["table"], "--quiet", "--report", plain, "--edges", os.devnull])
    assert json.load(open(plain))["select"] is None


def reference_top_k(f, links, k):
    index = {name: v for v, name in enumerate(f["names"])}
    chosen = set()
    for v in range(N_VARS):
        mine = [(a, b) for a, b in links if index[a] == v or index[b] == v]
        other = lambda l: index[l[1]] if index[l[0]] == v else index[l[0]]
        mine.sort(key=lambda l: (-abs(np.float32(f["r"][index[l[0]], index[l[1]]])), other(l)))
        chosen.update(mine[:k])
    return [l for l in links if l in chosen]


@pytest.mark.parametrize("k", [1, 3, 1000])
def test_top_k_keeps_each_variables_strongest_links(fixture, k):
    f = fixture
    kept = read_links(run(f["base"] + ["--top-k", str(k)]).stdout)
    assert kept == reference_top_k(f, f["pruned"], k)
    if k == 1000:
        assert kept == f["pruned"]


def test_top_k_follows_the_selection(fixture):
    f = fixture
    selected = read_links(run(f["base"] + ["--select", "auto"]).stdout)
    both = read_links(run(f["base"] + ["--select", "auto", "--top-k", "2"]).stdout)
    assert both == reference_top_k(f, selected, 2)


@pytest.mark.parametrize("which", ["fixture", "cliques"])
def test_thread_counts_and_velk_mpi_select_the_same_links(which, request):
    f = request.getfixturevalue(which)
    args = [f["table"], "--quiet", "--select", "auto", "--top-k", "3"]
    outputs = [run(args + ["--threads", str(t)]).stdout for t in (1, 2, 7)]
    mpi = os.environ.get("VELK_MPI")
    if mpi:
        outputs.append(run(args + ["--threads", "2"],
                           program=[os.environ["MPIEXEC"], "-n", "3", "--oversubscribe", mpi]).stdout)
    assert len(read_links(outputs[0])) > 0
    for out in outputs[1:]:
        assert out == outputs[0]


def warnings(stderr):
    return [line for line in stderr.splitlines() if ": warning: " in line]


def test_dense_network_warns_with_its_figures_and_what_thins_it(fixture):
    f = fixture
    # 40 variables: pruning keeps more than 1 % of the pairs at mean degree >= 10
    # only on a table of one strong factor.
    rng = np.random.default_rng(3)
    factor = rng.normal(size=N_OBS)
    dense = os.path.join(f["tmp"], "dense.tsv")
    with open(dense, "w") as out:
        out.write("gene\t" + "\t".join("s%d" % (o + 1) for o in range(N_OBS)) + "\n")
        for v in range(N_VARS):
            row = factor + 0.3 * rng.normal(size=N_OBS)
            out.write("d%02d\t" % v + "\t".join("%.6f" % value for value in row) + "\n")
    result = run([dense, "--quiet"])
    links = len(read_links(result.stdout))
    degree = 2 * links / N_VARS
    assert degree >= 10
    lines = [w for w in warnings(result.stderr) if "the network is dense" in w]
    assert lines == ["velk: warning: the network is dense (%d links, mean degree %.1f, "
                     "%.2f%% of all pairs): --select auto keeps the links significant given "
                     "each third variable, --top-k K each variable's K strongest links, "
                     "--rule max prunes more" % (links, degree, 100 * links / (N_VARS * 39 / 2))]
    # The hub table's selected network is sparse: no warning.
    assert warnings(run(f["base"] + ["--select", "auto"]).stderr) == []


def test_a_filter_that_removes_no_link_says_so(fixture):
    f = fixture
    result = run(f["base"] + ["--fdr", "1", "--top-k", "1000"])
    count = len(f["pruned"])
    assert warnings(result.stderr)[:2] == [
        "velk: warning: the fdr filter removed none of the %d links it was given: every link is "
        "significant on its own; --select auto tests each link given each third variable" % count,
        "velk: warning: the top-k filter removed none of the %d links it was given" % count]
    assert not any("removed none" in w
                   for w in warnings(run(f["base"] + ["--fdr", "0.001"]).stderr))


BAD = [
    (["--select", "best"], 2, "--select"),
    (["--select-fdr", "0"], 2, "--select-fdr must be in (0, 1]"),
    (["--select-fdr", "2"], 2, "--select-fdr must be in (0, 1]"),
    (["--top-k", "0"], 2, "--top-k"),
    (["--select", "auto", "--input-kind", "correlation"], 2,
     "--select auto needs --observations M for a correlation matrix input"),
    (["--select", "auto", "--input-kind", "correlation", "--observations", "4"], 2,
     "--observations must be at least 5 for --select auto"),
]


@pytest.mark.parametrize("options,code,message", BAD, ids=[" ".join(b[0]) for b in BAD])
def test_bad_select_options_exit_with_one_clear_line(fixture, options, code, message):
    f = fixture
    source = f["cor"] if "correlation" in options else f["table"]
    result = run([source, "--edges", os.path.join(f["tmp"], "never.tsv")] + options, check=False)
    assert result.returncode == code
    assert message in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1
    assert not os.path.exists(os.path.join(f["tmp"], "never.tsv"))


def test_select_on_a_table_of_four_observations_is_an_input_error(fixture):
    f = fixture
    small = os.path.join(f["tmp"], "small.tsv")
    with open(small, "w") as out:
        out.write("g\ta\tb\tc\td\nx\t1\t2\t3\t5\ny\t2\t1\t4\t3\nz\t0\t1\t1\t2\n")
    result = run([small, "--select", "auto"], check=False)
    assert result.returncode == 1
    assert "--select auto needs at least 5 observations, the table has 4" in result.stderr


def test_a_selection_that_keeps_nothing_says_so_without_a_threshold(fixture):
    f = fixture
    two = os.path.join(f["tmp"], "two.tsv")
    with open(two, "w") as out:  # r = 0.77 over 6 observations: p = 0.07
        out.write("g\ta\tb\tc\td\te\tf\nx\t1\t2\t3\t5\t4\t6\ny\t2\t1\t4\t3\t6\t5\n")
    result = run([two, "--select", "auto"])
    assert result.stdout == "source\ttarget\tcorrelation\n"
    assert ("velk: select auto: 0 of 1 links tested kept at the cut of the largest estimated F1 "
            "over all pairs\n") in result.stderr
    assert "inf" not in result.stderr
    assert "no link is left after the select filter (of 1 before pruning)" in result.stderr
