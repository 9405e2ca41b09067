"""velk prune's --select auto and --top-k, checked against an independent
computation in NumPy and SciPy: each first-order partial correlation from the
inverse of its 3 x 3 correlation matrix, Fisher's z from scipy.stats.norm and
Benjamini-Hochberg written out; and the warnings about dense networks and
filters that remove nothing.

Run by CTest with VELK_TOOL (and, where available, VELK_MPI with MPIEXEC) in
the environment.
"""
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


@pytest.fixture(scope="module")
def fixture():
    with tempfile.TemporaryDirectory() as tmp:
        names, x = make_table()
        table = os.path.join(tmp, "t.tsv")
        with open(table, "w") as f:
            f.write("gene\t" + "\t".join("s%d" % (o + 1) for o in range(N_OBS)) + "\n")
            for name, row in zip(names, x):
                f.write(name + "\t" + "\t".join("%.6f" % value for value in row) + "\n")
        # A correlation matrix input, so that the reference sees the very
        # floats the tool tests (repr of a float32 reads back to it).
        r32 = np.corrcoef(np.loadtxt(table, skiprows=1, usecols=range(1, N_OBS + 1)))
        r32 = r32.astype(np.float32)
        np.fill_diagonal(r32, 1)
        cor = os.path.join(tmp, "cor.tsv")
        with open(cor, "w") as f:
            f.write("\t" + "\t".join(names) + "\n")
            for name, row in zip(names, r32):
                f.write(name + "\t" + "\t".join(repr(float(v)) for v in row) + "\n")
        base = [cor, "--input-kind", "correlation", "--observations", str(N_OBS), "--quiet"]
        pruned = read_links(run(base).stdout)
        yield {"tmp": tmp, "table": table, "cor": cor, "base": base, "names": names,
               "r": r32.astype(np.float64), "pruned": pruned}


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


def bh_keeps(p, level):
    """Which p-values Benjamini-Hochberg over all pairs keeps at `level` (the
    pairs not in p count as tested, with p-values above every cut), and the
    cut."""
    order = np.sort(p)
    ranks = np.arange(1, len(p) + 1)
    within = np.nonzero(order <= level * ranks / PAIRS)[0]
    cut = order[within[-1]] if len(within) else -1.0
    return p <= cut, cut


def reference_selection(f, level, links=None):
    index = {name: v for v, name in enumerate(f["names"])}
    p = []
    for a, b in f["pruned"] if links is None else links:
        i, j = index[a], index[b]
        p0 = fisher(abs(f["r"][i, j]), N_OBS, 0)
        p1 = fisher(smallest_partials(f["r"], i, j).min(), N_OBS, 1)
        p.append(max(p0, p1))
    p = np.array(p)
    keeps, cut = bh_keeps(p, level)
    return p, keeps, cut


@pytest.mark.parametrize("level", ["0.05", "0.3", "0.0001"])
def test_select_keeps_the_links_the_reference_test_keeps(fixture, level):
    f = fixture
    p, keeps, cut = reference_selection(f, float(level))
    # Links too close to the cut cannot be judged by a reference in another
    # arithmetic; the fixture has none.
    assert np.count_nonzero(np.abs(p - cut) <= RTOL * cut) == 1
    bounds = float(level) * np.arange(1, len(p) + 1) / PAIRS
    assert not np.any(np.abs(np.sort(p) - bounds) <= RTOL * bounds)
    args = f["base"] + ["--select", "auto", "--select-fdr", level]
    selected = read_links(run(args).stdout)
    expected = [link for link, keep in zip(f["pruned"], keeps) if keep]
    assert selected == expected
    assert 0 < len(selected) < len(f["pruned"])


def test_select_after_fdr_tests_the_links_fdr_keeps_and_writes_their_p_and_q(fixture):
    # The q-values of --fdr wait in the correlation matrix's free cells while
    # the selection reads its columns: neither may see the other's.
    f = fixture
    fdr = run(f["base"] + ["--fdr", "0.01"]).stdout
    fdr_links = read_links(fdr)
    rows = {tuple(line.split("\t")[:2]): line for line in fdr.splitlines()[1:]}
    both = run(f["base"] + ["--fdr", "0.01", "--select", "auto", "--select-fdr", "0.3"]).stdout
    _, keeps, _ = reference_selection(f, 0.3, fdr_links)
    expected = [link for link, keep in zip(fdr_links, keeps) if keep]
    assert 0 < len(expected) < len(fdr_links) < len(f["pruned"])
    assert read_links(both) == expected
    assert both.splitlines()[0] == fdr.splitlines()[0]
    for line in both.splitlines()[1:]:
        assert line == rows[tuple(line.split("\t")[:2])]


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
    assert sel["links_tested"] == record["links"][1]["links"]
    assert record["links"][2] == {"stage": "after select", "links": sel["links_kept"]}
    assert 0 < sel["links_kept"] < sel["links_tested"]
    assert 0 < sel["p_threshold"] <= 0.05
    assert "select auto: %d of %d links tested have q <= 0.05" % (
        sel["links_kept"], sel["links_tested"]) in result.stderr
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


def test_thread_counts_and_velk_mpi_select_the_same_links(fixture):
    f = fixture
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
    assert "velk: select auto: 0 of 1 links tested have q <= 0.05 over all pairs\n" in result.stderr
    assert "inf" not in result.stderr
    assert "no link is left after the select filter (of 1 before pruning)" in result.stderr
