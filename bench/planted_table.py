#!/usr/bin/python3
"""Write a large expression-like table with planted modules, for the memory and scale runs.

    /usr/bin/python3 bench/planted_table.py VARIABLES OBSERVATIONS OUT.tsv [--seed S] [--in-modules F]

A share F (default 0.4) of the variables falls into modules of 20-80 variables; each module's
variables follow one latent profile (loadings 0.5-0.9) plus independent noise, and the others are
noise alone. Rows are variables named V000001, ...; columns are observations O1, ... The table is
written in chunks, so memory stays at a few rows' worth.
"""
import argparse

import numpy as np


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("variables", type=int)
    parser.add_argument("observations", type=int)
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--in-modules", type=float, default=0.4)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    n, m = args.variables, args.observations
    module_of = np.full(n, -1)
    placed = 0
    target = int(args.in_modules * n)
    module = 0
    while placed < target:
        size = min(int(rng.integers(20, 81)), target - placed)
        module_of[placed:placed + size] = module
        placed += size
        module += 1
    order = rng.permutation(n)  # modules spread over the table, not in adjacent rows
    module_of = module_of[order]
    profiles = rng.standard_normal((max(module, 1), m))
    width = len(str(n))
    with open(args.out, "w") as out:
        out.write("variable\t" + "\t".join(f"O{k + 1}" for k in range(m)) + "\n")
        for start in range(0, n, 4096):
            stop = min(n, start + 4096)
            rows = rng.standard_normal((stop - start, m))
            for r, v in enumerate(range(start, stop)):
                if module_of[v] >= 0:
                    a = rng.uniform(0.5, 0.9)
                    rows[r] = a * profiles[module_of[v]] + np.sqrt(1 - a * a) * rows[r]
            lines = [f"V{v + 1:0{width}d}\t" + "\t".join(f"{x:.5g}" for x in rows[r])
                     for r, v in enumerate(range(start, stop))]
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
