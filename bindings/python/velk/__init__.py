"""Triplet pruning and summaries of correlation networks.

A thin layer over the VELK shared library (libVELK.so) using ctypes and numpy.
Matrices may be any square 2-D array of real numbers: they are converted to
32-bit floats in column-major order (copied only when they are not already
so), and ``m[i, j]`` is always the cell in row i and column j, whatever the
memory order. Nodes are numbered from 0, like numpy indices.

The library is found through the ``VELK_LIBRARY`` environment variable (a
path), then beside this package, then through the system's loader.
"""

from ._api import edge_list, local_clustering, modules, prune, to_networkx, tolerance
from ._library import LibraryNotFoundError
from ._significance import significance

__version__ = "0.1.0"
__all__ = [
    "tolerance", "prune", "edge_list", "local_clustering", "modules", "significance",
    "to_networkx",
    "LibraryNotFoundError"
]
