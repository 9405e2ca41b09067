"""velk.significance() and prune(fdr=...) against SciPy, a direct BH and the velk tool."""
import os
import subprocess
import tempfile

import numpy as np
import pytest

import velk

scipy_stats = pytest.importorskip("scipy.stats")


def planted(n=40, m=12, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, m))
    x[: n // 2] += 3.0 * rng.normal(size=(4, m))[np.arange(n // 2) % 4]
    return np.corrcoef(x).astype(np.float32), m


def test_significance_is_scipys_two_sided_t_test():
    cor, m = planted()
    p = velk.significance(cor, m)
    r = cor.astype(np.float64)
    with np.errstate(divide="ignore"):
        t = np.abs(r) * np.sqrt((m - 2) / (1 - r * r))
    expected = 2 * scipy_stats.t.sf(t, m - 2)
    off = ~np.eye(len(cor), dtype=bool)
    np.testing.assert_allclose(p[off], expected[off], rtol=1e-12)
    assert np.all(np.diag(p) == 0)  # |r| = 1
    assert velk.significance(np.float32(0.0), 5) == 1.0
    assert p.shape == cor.shape and p.dtype == np.float64


@pytest.mark.parametrize("fdr", [0.01, 0.2, 1.0])
def test_prune_fdr_keeps_the_pruned_links_within_the_bh_level(fdr):
    cor, m = planted()
    pruned = velk.prune(cor, threads=1)
    kept = velk.prune(cor, threads=1, fdr=fdr, observations=m)
    n = len(cor)
    iu = np.triu_indices(n, 1)
    p = velk.significance(cor[iu], m)
    order = np.argsort(-np.abs(cor[iu].astype(np.float64)), kind="stable")
    ratio = p[order] * len(p) / np.arange(1, len(p) + 1)
    q = np.empty(len(p))
    q[order] = np.minimum(np.minimum.accumulate(ratio[::-1])[::-1], 1)
    expected = np.zeros((n, n), dtype=bool)
    expected[iu] = (pruned[iu] != 0) & (q <= fdr)
    assert np.array_equal(np.triu(kept != 0, 1), expected)
    assert np.array_equal(kept, kept.T)
    assert 0 < expected.sum() <= (np.triu(pruned, 1) != 0).sum()


@pytest.mark.skipif(not os.environ.get("VELK_TOOL"), reason="needs VELK_TOOL, the velk tool")
@pytest.mark.parametrize("fdr", ["0.001", "0.05", "0.3"])
def test_prune_fdr_keeps_exactly_the_links_of_velk_prune(fdr):
    cor, m = planted(n=120, m=12, seed=8)
    names = [f"v{k}" for k in range(len(cor))]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cor.tsv")
        with open(path, "w") as out:
            out.write("\t" + "\t".join(names) + "\n")
            for name, row in zip(names, cor):
                out.write(name + "\t" + "\t".join(repr(float(v)) for v in row) + "\n")
        run = subprocess.run(
            [os.environ["VELK_TOOL"], "prune", path, "--input-kind", "correlation",
             "--observations", str(m), "--fdr", fdr, "--quiet", "--threads", "2"],
            capture_output=True, text=True, check=True)
    tool = {tuple(line.split("\t")[:2]) for line in run.stdout.splitlines()[1:]}
    source, target, _ = velk.edge_list(velk.prune(cor, fdr=float(fdr), observations=m),
                                       nonzero=True)
    ours = {(names[a], names[b]) for a, b in zip(source, target)}
    assert ours == tool and tool


@pytest.mark.parametrize("kwargs,error", [
    ({"fdr": 0}, ValueError), ({"fdr": 1.5}, ValueError), ({"fdr": 0.05}, ValueError),
    ({"fdr": 0.05, "observations": 2}, ValueError), ({"fdr": "0.05", "observations": 9}, TypeError),
])
def test_prune_fdr_checks_its_arguments(kwargs, error):
    cor, _ = planted()
    with pytest.raises(error):
        velk.prune(cor, **kwargs)
