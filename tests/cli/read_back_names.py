"""Names with quotes, spaces and other awkward characters come back whole.

Runs the velk tool twice on one table: once with awkward variable names and
once with plain ones (v1, v2, ...). The edge list and the node table of the
first run, read the way the README shows (Python's csv module, a networkx
graph built from it, R's read.delim), must give the second run's network
with the names put back: every edge, every name.

usage: read_back_names.py VELK [RSCRIPT]
"""

import csv
import os
import subprocess
import sys
import tempfile

import networkx as nx

AWKWARD = ['"q', 'a"b', 'c""', "'s x", "#h", "x,y", '"', "plain", "a b", "%d"]


def table(names):
    """A comma-separated table of 10 variables x 6 observations, names quoted as RFC 4180 does."""
    rows = ["g,s1,s2,s3,s4,s5,s6"]
    for k, name in enumerate(names):
        values = [((k + 1) * (j + 3) * 7919) % 23 - 11 for j in range(6)]
        quoted = '"' + name.replace('"', '""') + '"'
        rows.append(quoted + "," + ",".join(str(v) for v in values))
    return "\n".join(rows) + "\n"


def run(velk, directory, stem, names):
    source = os.path.join(directory, stem + ".csv")
    with open(source, "w", newline="") as f:
        f.write(table(names))
    edges = os.path.join(directory, stem + "_edges.tsv")
    nodes = os.path.join(directory, stem + "_nodes.tsv")
    subprocess.run([velk, "prune", source, "--quiet", "--edges", edges, "--nodes", nodes],
                   check=True)
    return edges, nodes


def read_tsv(path):
    with open(path, newline="") as f:
        rows = csv.reader(f, delimiter="\t")
        next(rows)
        return [row for row in rows]


def main():
    velk = sys.argv[1]
    rscript = sys.argv[2] if len(sys.argv) > 2 else ""
    plain = ["v%d" % (k + 1) for k in range(len(AWKWARD))]
    back = dict(zip(plain, AWKWARD))
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        edges, nodes = run(velk, directory, "awkward", AWKWARD)
        plain_edges, plain_nodes = run(velk, directory, "plain", plain)
        want_edges = [(back[a], back[b], w) for a, b, w in read_tsv(plain_edges)]
        want_nodes = [[back[row[0]]] + row[1:] for row in read_tsv(plain_nodes)]
        if len(want_edges) < 5:
            failures.append("too few links survive to test: %d" % len(want_edges))

        got_edges = [tuple(row) for row in read_tsv(edges)]
        if got_edges != want_edges:
            failures.append("csv.reader, edges: %r != %r" % (got_edges, want_edges))
        if read_tsv(nodes) != want_nodes:
            failures.append("csv.reader, nodes: %r != %r" % (read_tsv(nodes), want_nodes))

        # The README's networkx recipe.
        with open(edges, newline="") as f:
            rows = csv.reader(f, delimiter="\t")
            next(rows)
            g = nx.Graph((a, b, {"correlation": float(w)}) for a, b, w in rows)
        want_graph = nx.Graph((a, b, {"correlation": float(w)}) for a, b, w in want_edges)
        if sorted(g.edges(data=True)) != sorted(want_graph.edges(data=True)):
            failures.append("networkx: %r != %r" % (sorted(g.edges()), sorted(want_graph.edges())))

        if rscript:
            # R's read.delim, as the README reads the edge list; written back
            # one field per line for comparison.
            script = (
                "args <- commandArgs(TRUE)\n"
                "for (f in args) {\n"
                "  d <- read.delim(f, colClasses = 'character', na.strings = character())\n"
                "  cat(nrow(d), '\\n', sep = '')\n"
                "  for (i in seq_len(nrow(d))) cat(paste0(unlist(d[i, ]), '\\n'), sep = '')\n"
                "}\n")
            out = subprocess.run([rscript, "-e", script, edges, nodes],
                                 check=True, capture_output=True, text=True).stdout
            want = ""
            for rows in (want_edges, want_nodes):
                want += "%d\n" % len(rows)
                want += "".join(field + "\n" for row in rows for field in row)
            if out != want:
                failures.append("R read.delim: %r != %r" % (out, want))
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
