"""prune(select='auto') and prune(top_k=...) keep exactly the links of the velk tool."""
import os
import subprocess
import tempfile

import numpy as np
import pytest

import velk


def hubs(n_hubs=6, targets=4, noise=6, m=40, seed=2):
    """Hubs driving their targets: pruning keeps target-target links that
    the selection explains by the hub."""
    rng = np.random.default_rng(seed)
    n = n_hubs * (1 + targets) + noise
    x = rng.normal(size=(n, m))
    for h in range(n_hubs):
        for t in range(targets):
            v = n_hubs + h * targets + t
            x[v] = 0.8 * x[h] + 0.6 * x[v]
    return np.corrcoef(x).astype(np.float32), m


def tool_links(cor, m, options):
    names = [f"v{k}" for k in range(len(cor))]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cor.tsv")
        with open(path, "w") as out:
            out.write("\t" + "\t".join(names) + "\n")
            for name, row in zip(names, cor):
                out.write(name + "\t" + "\t".join(repr(float(v)) for v in row) + "\n")
        run = subprocess.run(
            [os.environ["VELK_TOOL"], "prune", path, "--input-kind", "correlation",
             "--observations", str(m), "--quiet", "--threads", "2"] + options,
            capture_output=True, text=True, check=True)
    return [tuple(int(v[1:]) for v in line.split("\t")[:2])
            for line in run.stdout.splitlines()[1:]]


CASES = [
    ("select", {"select": "auto"}, ["--select", "auto"]),
    ("select 0.001", {"select": "auto", "select_fdr": 0.001},
     ["--select", "auto", "--select-fdr", "0.001"]),
    ("top-k", {"top_k": 2}, ["--top-k", "2"]),
    ("fdr select top-k", {"fdr": 0.05, "select": "auto", "top_k": 1},
     ["--fdr", "0.05", "--select", "auto", "--top-k", "1"]),
]


@pytest.mark.parametrize("name,kwargs,options", CASES, ids=[c[0] for c in CASES])
def test_prune_selects_the_links_of_velk_prune(name, kwargs, options):
    if "VELK_TOOL" not in os.environ:
        pytest.skip("VELK_TOOL is not set")
    cor, m = hubs()
    source, target, _ = velk.edge_list(velk.prune(cor, observations=m, **kwargs), nonzero=True)
    ours = list(zip(source.tolist(), target.tolist()))
    plain = velk.edge_list(velk.prune(cor), nonzero=True)[0]
    assert ours == tool_links(cor, m, options)
    assert 0 < len(ours) < len(plain)


def cliques(m=1500, seed=2):
    """Groups of four variables, each a clique of direct links: pruning
    removes links of their triangles that the selection brings back."""
    n = 28
    precision = np.eye(n)
    for b in range(6):
        block = slice(4 * b, 4 * b + 4)
        precision[block, block] = 0.28
    np.fill_diagonal(precision, 1)
    lower = np.linalg.cholesky(np.linalg.inv(precision))
    # einsum rather than @ and corrcoef: no BLAS threads, which the thread
    # sanitizer build cannot follow.
    x = np.einsum("ij,jm->im", lower, np.random.default_rng(seed).normal(size=(n, m)))
    x -= x.mean(axis=1, keepdims=True)
    x /= np.sqrt(np.einsum("im,im->i", x, x))[:, None]
    cor = np.einsum("im,jm->ij", x, x)
    np.fill_diagonal(cor, 1)
    return cor.astype(np.float32), m


@pytest.mark.parametrize("kwargs,options", [
    ({"select": "auto"}, ["--select", "auto"]),
    ({"fdr": 0.05, "select": "auto"}, ["--fdr", "0.05", "--select", "auto"]),
], ids=["select", "fdr select"])
def test_prune_adds_back_the_pairs_velk_prune_adds(kwargs, options):
    if "VELK_TOOL" not in os.environ:
        pytest.skip("VELK_TOOL is not set")
    cor, m = cliques()
    result = velk.prune(cor, observations=m, **kwargs)
    source, target, weight = velk.edge_list(result, nonzero=True)
    ours = list(zip(source.tolist(), target.tolist()))
    assert ours == tool_links(cor, m, options)
    pruned = velk.prune(cor)
    added = [(s, t) for s, t in ours if pruned[s, t] == 0]
    assert (len(added) > 0) == ("fdr" not in kwargs)
    for s, t in added:  # an added link holds its correlation, in both cells
        assert result[s, t] == cor[s, t] and result[t, s] == cor[t, s]


def test_the_selection_is_the_same_on_every_thread_count():
    cor, m = hubs(n_hubs=12, noise=20, seed=5)
    results = [velk.prune(cor, threads=t, select="auto", observations=m, top_k=3)
               for t in (1, 2, 5)]
    for r in results[1:]:
        assert np.array_equal(r, results[0])
    assert np.count_nonzero(results[0]) > 0


@pytest.mark.parametrize("kwargs,error", [
    ({"select": "auto"}, ValueError),
    ({"select": "best", "observations": 9}, ValueError),
    ({"select": "auto", "observations": 4}, ValueError),
    ({"select": "auto", "observations": 9, "select_fdr": 0}, ValueError),
    ({"select": "auto", "observations": 9, "select_fdr": "0.05"}, TypeError),
    ({"top_k": 0}, ValueError),
    ({"top_k": 1.5}, TypeError),
])
def test_prune_select_checks_its_arguments(kwargs, error):
    cor, _ = hubs()
    with pytest.raises(error):
        velk.prune(cor, **kwargs)
