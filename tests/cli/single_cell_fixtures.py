"""Fixtures for the velk tool's input tests, written with anndata and numpy.

  single_cell_fixtures.py h5ad TABLE DIR
      writes DIR/dense.h5ad (float32), DIR/csr.h5ad (float64), DIR/csc.h5ad
      (int64), DIR/csr-gzip.h5ad (int32, gzip-compressed datasets), DIR/layer.h5ad (the counts in layers/counts, X zeros),
      DIR/nox.h5ad (no X), DIR/newline.h5ad (a variable name holding a
      line feed) and DIR/latin1.h5ad (a variable name that is not UTF-8)
      from the counts of TABLE (a TSV, variables by observations), and copies
      of csr.h5ad with datasets that claim more than they store (see
      write_claiming).

  single_cell_fixtures.py reference TABLE TOP OUT
      writes OUT, the TSV of TABLE scaled to the median total of the
      observations, log1p'd and cut to the TOP variables of highest variance,
      with every value in its shortest round-trip form.
"""
import sys

import numpy as np


def read_table(path):
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        names, rows = [], []
        for line in f:
            fields = line.rstrip("\n").split("\t")
            names.append(fields[0])
            rows.append([float(x) for x in fields[1:]])
    return names, header[1:], np.array(rows, dtype=np.float64)


def write_h5ad(table, out_dir):
    import anndata as ad
    import h5py
    import pandas as pd
    import scipy.sparse as sp

    names, observations, x = read_table(table)
    counts = x.T  # observations x variables, as AnnData keeps them
    obs = pd.DataFrame(index=observations)
    var = pd.DataFrame(index=names)

    def write(path, matrix, compression=None, **extra):
        data = ad.AnnData(matrix, obs=obs.copy(), var=var.copy(), dtype=matrix.dtype, **extra)
        data.write_h5ad(path, compression=compression)

    write(f"{out_dir}/dense.h5ad", counts.astype(np.float32))
    write(f"{out_dir}/csr.h5ad", sp.csr_matrix(counts))
    write(f"{out_dir}/csc.h5ad", sp.csc_matrix(counts.astype(np.int64)))
    write(f"{out_dir}/csr-gzip.h5ad", sp.csr_matrix(counts.astype(np.int32)), compression="gzip")
    write(f"{out_dir}/layer.h5ad", np.zeros_like(counts), layers={"counts": sp.csr_matrix(counts)})
    write(f"{out_dir}/nox.h5ad", counts)
    with h5py.File(f"{out_dir}/nox.h5ad", "a") as f:
        del f["X"]
    var_newline = pd.DataFrame(index=[names[0] + "\nx"] + names[1:])
    ad.AnnData(counts, obs=obs.copy(), var=var_newline, dtype=counts.dtype).write_h5ad(
        f"{out_dir}/newline.h5ad")
    # The second variable's name in Latin-1, as bytes that are not UTF-8.
    write(f"{out_dir}/latin1.h5ad", counts)
    with h5py.File(f"{out_dir}/latin1.h5ad", "a") as f:
        index = "var/" + f["var"].attrs["_index"]
        attrs = dict(f[index].attrs)
        values = [name.encode() for name in names]
        values[1] = b"caf\xe9"
        del f[index]
        f.create_dataset(index, data=values, dtype=h5py.special_dtype(vlen=bytes))
        f[index].attrs.update(attrs)
    write_claiming(out_dir, write)


def write_claiming(out_dir, write):
    """Files whose datasets claim far more than they store (never written,
    so the file stays small): a var index of 2^40 names, 1024 names of
    2^32 - 1 bytes each (the largest fixed string size), X/data and X/indices
    of 2^36 values, and an X/indptr without its entries."""
    import h5py
    import numpy as np

    def replace(path, dataset, shape, dtype):
        with h5py.File(path, "a") as f:
            del f[dataset]
            if dtype == "huge strings":
                string = h5py.h5t.C_S1.copy()
                string.set_size(2**32 - 1)
                h5py.h5d.create(f.id, dataset.encode(), string, h5py.h5s.create_simple(shape))
            else:
                f.create_dataset(dataset, shape=shape, dtype=dtype)

    claims = {
        "huge-var-index.h5ad": [("var/_index", (2**40,), h5py.string_dtype())],
        "huge-names.h5ad": [("var/_index", (1024,), "huge strings")],
        "huge-data.h5ad": [("X/data", (2**36,), np.float64), ("X/indices", (2**36,), np.int32)],
        "empty-indptr.h5ad": [("X/indptr", None, np.int64)],
    }
    for name, datasets in claims.items():
        path = f"{out_dir}/{name}"
        with open(f"{out_dir}/csr.h5ad", "rb") as src, open(path, "wb") as dst:
            dst.write(src.read())
        for dataset, shape, dtype in datasets:
            if shape is None:
                with h5py.File(path, "r") as f:
                    shape = f[dataset].shape
            replace(path, dataset, shape, dtype)


def write_reference(table, top, out):
    names, observations, x = read_table(table)
    n, m = x.shape
    # Totals summed over the variables in their order, one at a time.
    totals = np.zeros(m)
    for v in range(n):
        totals = totals + x[v]
    nonzero = np.sort(totals[totals != 0])
    half = len(nonzero) // 2
    median = nonzero[half] if len(nonzero) % 2 else (nonzero[half - 1] + nonzero[half]) / 2.0
    factor = np.zeros(m)
    factor[totals != 0] = median / totals[totals != 0]
    x = np.log1p(x * factor[np.newaxis, :])
    # Variances: sums over the observations in their order.
    sums = np.zeros(n)
    for o in range(m):
        sums = sums + x[:, o]
    mean = sums / m
    squares = np.zeros(n)
    for o in range(m):
        d = x[:, o] - mean
        squares = squares + d * d
    variance = squares / (m - 1)
    ranked = sorted(range(n), key=lambda v: (-variance[v], names[v]))
    kept = sorted(ranked[:top])
    with open(out, "w") as f:
        f.write("gene\t" + "\t".join(observations) + "\n")
        for v in kept:
            f.write(names[v] + "\t" + "\t".join(repr(float(value)) for value in x[v]) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "h5ad":
        write_h5ad(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "reference":
        write_reference(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit(f"unknown command {sys.argv[1]}")
