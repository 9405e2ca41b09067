"""velk prune's link filters, GraphML and run record, checked against SciPy,
a direct Benjamini-Hochberg computation, networkx and R igraph.

Run by CTest with VELK_TOOL (and, where available, VELK_MPI with MPIEXEC,
and RSCRIPT) in the environment.
"""
import gzip
import hashlib
import json
import os
import subprocess
import tempfile

import networkx as nx
import numpy as np
import pytest
from scipy import stats

VELK = os.environ["VELK_TOOL"]
N_VARS, N_OBS = 36, 12

# Pairs whose reference p or q lies this close to a cut are not judged (the
# reference correlations come from numpy, not from the tool's sum order).
RTOL = 1e-9


def make_table(seed=5):
    rng = np.random.default_rng(seed)
    factors = rng.normal(size=(4, N_OBS))
    x = rng.normal(size=(N_VARS, N_OBS))
    for v in range(24):  # four planted modules of six, one in three negative
        loading = 0.9 if v % 3 else -0.8
        x[v] = loading * factors[v % 4] + 0.5 * x[v]
    names = ["g%02d" % (v + 1) for v in range(N_VARS)]
    lines = ["gene\t" + "\t".join("s%d" % (o + 1) for o in range(N_OBS))]
    for name, row in zip(names, x):
        lines.append(name + "\t" + "\t".join("%.6f" % value for value in row))
    return names, "\n".join(lines) + "\n"


def reference(r, m):
    """p and BH q over all pairs, from the double correlations r (upper triangle)."""
    t = np.abs(r) * np.sqrt((m - 2) / (1 - r * r))
    p = 2 * stats.t.sf(t, m - 2)
    order = np.argsort(p, kind="stable")
    count = len(p)
    ratio = p[order] * count / np.arange(1, count + 1)
    q_sorted = np.minimum(np.minimum.accumulate(ratio[::-1])[::-1], 1.0)
    q = np.empty(count)
    q[order] = q_sorted
    return p, q


def run(args, check=True):
    result = subprocess.run([VELK, "prune"] + args, capture_output=True, text=True)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def read_edges(text):
    lines = text.splitlines()
    header = lines[0].split("\t")
    rows = [line.split("\t") for line in lines[1:]]
    return header, rows


@pytest.fixture(scope="module")
def fixture():
    with tempfile.TemporaryDirectory() as tmp:
        names, text = make_table()
        table = os.path.join(tmp, "t.tsv")
        with open(table, "w") as f:
            f.write(text)
        values = np.loadtxt(table, skiprows=1, usecols=range(1, N_OBS + 1))
        r = np.corrcoef(values)
        iu = np.triu_indices(N_VARS, 1)
        p, q = reference(r[iu], N_OBS)
        pair = {(names[i], names[j]): k for k, (i, j) in enumerate(zip(*iu))}
        pruned = run([table, "--quiet"]).stdout
        yield {"tmp": tmp, "table": table, "names": names, "r": r[iu], "p": p, "q": q,
               "pair": pair, "pruned": pruned}


def write_regulators(tmp, compressed=False):
    text = "# regulators\ng03\n  g10  # a comment\n\nnot_a_gene\n"
    path = os.path.join(tmp, "tf.txt.gz" if compressed else "tf.txt")
    with (gzip.open(path, "wt") if compressed else open(path, "w")) as f:
        f.write(text)
    return path


# Each case: options, and which pruned links it keeps (index k of the pair,
# its float correlation c, the reference arrays).
CASES = [
    ("sign positive", ["--sign", "positive"], lambda k, c, f: c > 0),
    ("sign negative", ["--sign", "negative"], lambda k, c, f: c < 0),
    ("min-abs", ["--min-abs", "0.8"], lambda k, c, f: abs(c) >= 0.8),
    ("max-p", ["--max-p", "0.001"], lambda k, c, f: f["p"][k] <= 0.001),
    ("fdr", ["--fdr", "0.02"], lambda k, c, f: f["q"][k] <= 0.02),
    ("fdr 1 keeps all", ["--fdr", "1"], lambda k, c, f: True),
    ("fdr and sign", ["--fdr", "0.05", "--sign", "negative"],
     lambda k, c, f: f["q"][k] <= 0.05 and c < 0),
    ("max-p and min-abs", ["--max-p", "0.05", "--min-abs", "0.75"],
     lambda k, c, f: f["p"][k] <= 0.05 and abs(c) >= 0.75),
    ("regulators", ["--regulators", None], lambda k, c, f: None),
    ("regulators gzip", ["--regulators", "gzip"], lambda k, c, f: None),
]


@pytest.mark.parametrize("name,options,keeps", CASES, ids=[c[0] for c in CASES])
def test_filter_keeps_the_pruned_links_that_pass_and_gives_p_and_q(fixture, name, options, keeps):
    f = fixture
    options = [write_regulators(f["tmp"], o == "gzip") if o in (None, "gzip") else o
               for o in options]
    result = run([f["table"], "--quiet"] + options)
    header, rows = read_edges(result.stdout)
    _, pruned = read_edges(f["pruned"])
    significance = "--fdr" in options or "--max-p" in options
    if significance:
        assert header == ["source", "target", "correlation", "p_value", "q_value"]
    else:
        assert header == ["source", "target", "correlation"]
    expected = []
    for row in pruned:
        k = f["pair"][(row[0], row[1])]
        c = float(row[2])
        if name.startswith("regulators"):
            passes = row[0] in ("g03", "g10") or row[1] in ("g03", "g10")
        else:
            passes = keeps(k, c, f)
            for cut, ref in ((0.001, f["p"]), (0.02, f["q"]), (0.05, f["q"]), (0.05, f["p"])):
                assert not abs(ref[k] - cut) <= RTOL * cut, "fixture pair too close to a cut"
        if passes:
            expected.append(row[:3])
    assert [row[:3] for row in rows] == expected
    assert len(expected) > 0
    for row in rows:
        k = f["pair"][(row[0], row[1])]
        if significance:
            assert float(row[3]) == pytest.approx(f["p"][k], rel=RTOL)
            assert float(row[4]) == pytest.approx(f["q"][k], rel=RTOL)
    if name.startswith("regulators"):
        assert '1 of 3 regulator(s) are not variables of the input: "not_a_gene"' in result.stderr


def test_fdr_threshold_in_the_summary_is_the_smallest_kept_abs_r(fixture):
    f = fixture
    result = run([f["table"], "--fdr", "0.05"])
    within = f["q"] <= 0.05
    smallest = np.abs(f["r"][within]).min()
    line = [l for l in result.stderr.splitlines() if "have q <= 0.05" in l][0]
    assert "%d of %d pairs" % (within.sum(), len(f["q"])) in line
    assert float(line.rsplit(">= ", 1)[1]) == pytest.approx(smallest, rel=1e-12)


def test_without_a_filter_option_outputs_are_unchanged(fixture):
    f = fixture
    assert run([f["table"], "--quiet", "--sign", "both"]).stdout == f["pruned"]


def test_correlation_input_needs_observations_and_uses_the_float_matrix(fixture):
    f = fixture
    r32 = np.corrcoef(np.loadtxt(f["table"], skiprows=1, usecols=range(1, N_OBS + 1)))
    r32 = r32.astype(np.float32)
    np.fill_diagonal(r32, 1)
    path = os.path.join(f["tmp"], "cor.tsv")
    with open(path, "w") as out:
        out.write("\t" + "\t".join(f["names"]) + "\n")
        for name, row in zip(f["names"], r32):
            out.write(name + "\t" + "\t".join(repr(float(v)) for v in row) + "\n")
    missing = run([path, "--input-kind", "correlation", "--fdr", "0.05"], check=False)
    assert missing.returncode == 2
    assert "--observations" in missing.stderr
    result = run([path, "--input-kind", "correlation", "--observations", str(N_OBS), "--quiet",
                  "--fdr", "0.05"])
    iu = np.triu_indices(N_VARS, 1)
    p, q = reference(r32[iu].astype(np.float64), N_OBS)
    _, rows = read_edges(result.stdout)
    assert rows
    for row in rows:
        k = f["pair"][(row[0], row[1])]
        assert float(row[3]) == pytest.approx(p[k], rel=1e-12)
        assert float(row[4]) == pytest.approx(q[k], rel=1e-12)


BAD = [
    (["--fdr", "0"], 2, "--fdr must be in (0, 1]"),
    (["--fdr", "1.5"], 2, "--fdr must be in (0, 1]"),
    (["--max-p", "0"], 2, "--max-p must be in (0, 1]"),
    (["--min-abs", "1.01"], 2, "--min-abs must be in [0, 1]"),
    (["--sign", "up"], 2, "--sign"),
    (["--observations", "10"], 2, "--observations applies to correlation matrix input only"),
    (["--regulators", "missing.txt"], 1, "cannot open"),
    (["--regulators", "empty.txt"], 1, "names no regulator"),
    (["--regulators", "strangers.txt"], 1, "none of its 2 regulator(s) is a variable"),
]


@pytest.mark.parametrize("options,code,message", BAD, ids=[" ".join(b[0]) for b in BAD])
def test_bad_filter_options_exit_with_one_clear_line(fixture, options, code, message):
    f = fixture
    with open(os.path.join(f["tmp"], "empty.txt"), "w") as out:
        out.write("# nothing\n\n")
    with open(os.path.join(f["tmp"], "strangers.txt"), "w") as out:
        out.write("x1\nx2\n")
    options = [os.path.join(f["tmp"], o) if o.endswith(".txt") else o for o in options]
    result = run([f["table"], "--edges", os.path.join(f["tmp"], "never.tsv")] + options,
                 check=False)
    assert result.returncode == code
    assert message in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1
    assert not os.path.exists(os.path.join(f["tmp"], "never.tsv"))


def full_run(f, out, threads, program=None):
    regulators = write_regulators(f["tmp"])
    args = [f["table"], "--quiet", "--threads", str(threads), "--fdr", "0.05",
            "--regulators", regulators, "--edges", os.path.join(out, "e.tsv"),
            "--nodes", os.path.join(out, "n.tsv"), "--graphml", os.path.join(out, "g.graphml"),
            "--report", os.path.join(out, "r.json")]
    if program is None:
        run(args)
    else:
        result = subprocess.run(program + ["prune"] + args, capture_output=True, text=True)
        assert result.returncode == 0, result.stderr


def test_graphml_reads_back_in_networkx_with_every_attribute(fixture):
    f = fixture
    out = tempfile.mkdtemp(dir=f["tmp"])
    full_run(f, out, 2)
    g = nx.read_graphml(os.path.join(out, "g.graphml"))
    _, edges = read_edges(open(os.path.join(out, "e.tsv")).read())
    _, nodes = read_edges(open(os.path.join(out, "n.tsv")).read())
    assert g.number_of_nodes() == N_VARS and g.number_of_edges() == len(edges) > 0
    by_name = {data["name"]: data for _, data in g.nodes(data=True)}
    for name, degree, sumw, cc, regulator in nodes:
        data = by_name[name]
        assert data["degree"] == int(degree)
        assert data["sumw"] == float(sumw)
        assert data["cc"] == float(cc) or (np.isnan(data["cc"]) and cc == "NaN")
        assert data["is_regulator"] == (regulator == "1")
    # Nodes are named by their variables, so edges are found by name as
    # they are, and weight is the positive |r| beside the signed correlation.
    assert all(node == data["name"] for node, data in g.nodes(data=True))
    for source, target, correlation, p, q in edges:
        data = g.edges[source, target]
        assert data["correlation"] == float(correlation)
        assert data["weight"] == abs(float(correlation)) > 0
        assert data["p_value"] == float(p) and data["q_value"] == float(q)
    assert any(data["correlation"] < 0 for _, _, data in g.edges(data=True))


@pytest.mark.skipif(not os.environ.get("RSCRIPT"), reason="no Rscript with igraph")
def test_graphml_reads_back_in_r_igraph_with_every_attribute(fixture):
    f = fixture
    out = tempfile.mkdtemp(dir=f["tmp"])
    full_run(f, out, 2)
    script = (
        "suppressMessages(library(igraph)); g <- read_graph(commandArgs(TRUE)[1], format = 'graphml');"
        "v <- vertex_attr(g); e <- as_edgelist(g, names = FALSE);"
        "cat(sprintf('V\\t%s\\t%d\\t%.17g\\t%.17g\\t%d\\n', v$name, as.integer(v$degree), v$sumw, v$cc,"
        " as.integer(v$is_regulator)), sep = '');"
        "cat(sprintf('E\\t%s\\t%s\\t%.17g\\t%.17g\\t%.17g\\n', v$name[e[, 1]], v$name[e[, 2]],"
        " E(g)$correlation, E(g)$p_value, E(g)$q_value), sep = '');"
        # Community detection takes the positive weight as it is.
        "stopifnot(all(E(g)$weight == abs(E(g)$correlation)), V(g)$id == v$name);"
        "cat(sprintf('M\\t%d\\n', length(cluster_louvain(g))))")
    result = subprocess.run([os.environ["RSCRIPT"], "-e", script, os.path.join(out, "g.graphml")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    lines = [l.split("\t") for l in result.stdout.splitlines()]
    _, nodes = read_edges(open(os.path.join(out, "n.tsv")).read())
    _, edges = read_edges(open(os.path.join(out, "e.tsv")).read())
    got_nodes = [l[1:] for l in lines if l[0] == "V"]
    assert len(got_nodes) == len(nodes)
    for (name, degree, sumw, cc, regulator), got in zip(nodes, got_nodes):
        assert got[0] == name and int(got[1]) == int(degree) and got[4] == regulator
        assert float(got[2]) == float(sumw)
        assert float(got[3]) == float(cc) or (cc == "NaN" and got[3] in ("NaN", "NA"))
    got_edges = [l[1:] for l in lines if l[0] == "E"]
    assert len(got_edges) == len(edges) > 0
    for edge, got in zip(edges, got_edges):
        assert got[:2] == edge[:2]
        assert [float(v) for v in got[2:]] == [float(edge[2]), float(edge[3]), float(edge[4])]
    assert [int(l[1]) for l in lines if l[0] == "M"][0] >= 1


def test_run_record_field_by_field(fixture):
    f = fixture
    out = tempfile.mkdtemp(dir=f["tmp"])
    full_run(f, out, 2)
    record = json.load(open(os.path.join(out, "r.json")))
    data = open(f["table"], "rb").read()
    assert record["program"] == "velk"
    assert record["version"]
    assert record["command_line"][:3] == [VELK, "prune", f["table"]]
    described = {"path": f["table"], "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    files = record["input"].pop("files")
    assert record["input"] == described
    assert described in files
    assert record["input_kind"] == "expression" and record["method"] == "pearson"
    assert record["variables"] == {"kept": N_VARS, "dropped": 0, "dropped_names": []}
    assert record["observations"] == {"kept": N_OBS, "dropped": 0, "dropped_names": []}
    options = record["options"]
    assert options["fdr"] == "0.05" and options["threads"] == "2" and options["rule"] == "mean"
    assert options["max-p"] == "none" and options["sign"] == "both"
    assert options["transpose"] == "false" and options["quiet"] == "true"
    _, pruned = read_edges(f["pruned"])
    _, edges = read_edges(open(os.path.join(out, "e.tsv")).read())
    stages = [(s["stage"], s["links"]) for s in record["links"]]
    assert [s for s, _ in stages] == ["before pruning", "after pruning", "after fdr",
                                      "after regulators"]
    assert stages[0][1] == N_VARS * (N_VARS - 1) // 2
    assert stages[1][1] == len(pruned)
    assert stages[2][1] == sum(f["q"][f["pair"][(a, b)]] <= 0.05 for a, b, _ in pruned)
    assert stages[3][1] == len(edges)
    within = f["q"] <= 0.05
    assert record["fdr"]["pairs_within"] == within.sum()
    assert record["fdr"]["abs_r_threshold"] == pytest.approx(np.abs(f["r"][within]).min(), rel=1e-12)
    assert set(record["seconds"]) == {"read", "correlation", "pruning", "filters", "output"}
    assert all(v >= 0 for v in record["seconds"].values())
    assert record["threads"] == 2 and record["ranks"] == 1
    assert record["kernel"] in record["kernels_compiled"]
    assert record["kernels_compiled"][0] == "portable"


def described(path, data):
    return {"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def read_record_of(f, out, how):
    """Runs velk on f's table read the way `how` names; returns the record
    and what it should say of the input (the bytes as the run read them)."""
    table = f["table"]
    data = open(table, "rb").read()
    report = os.path.join(out, "r.json")
    outputs = ["--quiet", "--nodes", os.path.join(out, "n.tsv"), "--report", report]
    if how == "standard input":
        subprocess.run([VELK, "prune", "-"] + outputs, input=data, check=True)
        want = described("-", data)
        files = [want]
    elif how == "gzip":
        packed = gzip.compress(data)
        path = os.path.join(out, "t.tsv.gz")
        open(path, "wb").write(packed)
        run([path] + outputs)
        want = described(path, packed)
        files = [want]
    elif how == "gzip through a pipe":
        packed = gzip.compress(data)
        subprocess.run([VELK, "prune", "/dev/stdin"] + outputs, input=packed, check=True)
        want = described("/dev/stdin", packed)
        files = [want]
    elif how == "10x directory":
        tenx = os.path.join(out, "tenx")
        os.mkdir(tenx)
        parts = {"matrix.mtx": b"%%MatrixMarket matrix coordinate integer general\n3 4 8\n"
                               b"1 1 1\n1 2 3\n2 1 2\n2 3 5\n3 4 7\n3 2 1\n1 4 2\n2 4 1\n",
                 "features.tsv": b"g1\tA\ng2\tB\ng3\tC\n",
                 "barcodes.tsv": b"c1\nc2\nc3\nc4\n"}
        for name, text in parts.items():
            open(os.path.join(tenx, name), "wb").write(text)
        run([tenx, "--html", os.path.join(out, "r.html")] + outputs)
        files = [described(os.path.join(tenx, name), text) for name, text in parts.items()]
        want = {"path": tenx, "size": sum(len(t) for t in parts.values()), "sha256": ""}
    else:  # a line appended once the table is read, while the run waits for its regulators
        path = os.path.join(out, "t.tsv")
        open(path, "wb").write(data)
        regulators = os.path.join(out, "regs")
        os.mkfifo(regulators)
        tool = subprocess.Popen([VELK, "prune", path, "--regulators", regulators] + outputs)
        with open(regulators, "w") as w:  # opens once the tool has read the table
            open(path, "ab").write(b"g99\t" + b"\t".join([b"1"] * N_OBS) + b"\n")
            w.write(f["names"][0] + "\n")
        assert tool.wait() == 0
        want = described(path, data)
        files = [want, described(regulators, (f["names"][0] + "\n").encode())]
    return json.load(open(report))["input"], want, files


@pytest.mark.parametrize("how", ["standard input", "gzip", "gzip through a pipe", "10x directory",
                                 "appended during the run"])
def test_run_record_describes_the_bytes_read(fixture, how):
    out = tempfile.mkdtemp(dir=fixture["tmp"])
    got, want, files = read_record_of(fixture, out, how)
    assert sorted(got.pop("files"), key=lambda e: e["path"]) == sorted(files, key=lambda e: e["path"])
    assert got == want


def without_times(path):
    record = json.load(open(path))
    for key in ("seconds", "command_line", "threads", "ranks", "program", "peak_memory_bytes"):
        record.pop(key)
    for key in ("threads", "edges", "nodes", "graphml", "report"):
        record["options"].pop(key)
    return record


def test_thread_counts_and_velk_mpi_give_identical_bytes(fixture):
    f = fixture
    runs = []
    for threads in (1, 2, 7):
        out = tempfile.mkdtemp(dir=f["tmp"])
        full_run(f, out, threads)
        runs.append(out)
    mpi = os.environ.get("VELK_MPI")
    if mpi:
        out = tempfile.mkdtemp(dir=f["tmp"])
        full_run(f, out, 2, [os.environ["MPIEXEC"], "-n", "3", "--oversubscribe", mpi])
        runs.append(out)
    for out in runs[1:]:
        for name in ("e.tsv", "n.tsv", "g.graphml"):
            assert open(os.path.join(out, name), "rb").read() == \
                open(os.path.join(runs[0], name), "rb").read(), name
        assert without_times(os.path.join(out, "r.json")) == \
            without_times(os.path.join(runs[0], "r.json"))
