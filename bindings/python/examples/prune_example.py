"""Prunes a three-node correlation network and lists the links that survive."""
import numpy as np

import velk

# Nodes 0 and 2, and 1 and 2, are strongly correlated; 0 and 1 barely.
cor = np.array([[1.0, 0.05, 0.8],
                [0.05, 1.0, 0.7],
                [0.8, 0.7, 1.0]])
print(f"tolerance of the triplet (mean rule): {velk.tolerance(0.05, 0.8, 0.7):.6f}")

pruned = velk.prune(cor, "mean")  # every triplet, on all CPUs
source, target, weight = velk.edge_list(pruned, nonzero=True)
for s, t, w in zip(source, target, weight):
    print(f"link {s}-{t}: {w:.2f}")
