"""Names with quotes, spaces and other awkward characters come back whole.

Runs the velk tool twice on one table: once with awkward variable names and
once with plain ones (v1, v2, ...). The edge list and the node table of the
first run, read the way the README shows (Python's csv module, a networkx
graph built from it, R's read.delim), must give the second run's network
with the names put back: every edge, every name.

Then names with markup, entities, quotes, emoji and combining marks must come
back exactly, and distinct, from the GraphML (networkx and ElementTree), the
page (Python's HTML parser) and the run record (json); and paths that are not
UTF-8 must read back from the record through the escape the README gives.

usage: read_back_names.py VELK [RSCRIPT]
"""

import csv
import html.parser
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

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


# Valid names that markup, entities or an escape could merge or break: each
# pair that differs only after escaping ("&" and "&amp;", "<" and "&lt;") and
# the two spellings of e-acute must stay two names.
MARKUP = ["<b>&amp;</b>", "&amp;", "&", "&lt;", "<", "]]>", "'\"", "emoji \U0001F600",
          "e\u0301", "\u00e9", "x\u200bz", "\u3072\u3089", "\U0010FFFD", "\uFFFD",
          "a\\x41", "a  b", "tab\u2409"]
DROPPED = ['<dropped & "x">', "\U0001F600 dropped"]


class HubNames(html.parser.HTMLParser):
    """The variable column of the page's hub table, entities resolved."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.names, self.in_table, self.cell, self.text = [], False, 0, None

    def handle_starttag(self, tag, attrs):
        if tag == "table" and ("id", "hub-table") in attrs:
            self.in_table = True
        elif self.in_table and tag == "tr":
            self.cell = 0
        elif self.in_table and tag == "td":
            self.cell += 1
            self.text = "" if self.cell == 2 else None

    def handle_endtag(self, tag):
        if tag == "table":
            self.in_table = False
        elif tag == "td" and self.text is not None:
            self.names.append(self.text)
            self.text = None

    def handle_data(self, data):
        if self.text is not None:
            self.text += data


def read_recorded(text):
    """The bytes behind a command-line text of the run record (README, Outputs)."""
    out = bytearray()
    k = 0
    while k < len(text):
        if text.startswith("\\\\", k):
            out += b"\\"
            k += 2
        elif re.match(r"\\x[0-9a-fA-F]{2}", text[k:k + 4]):
            out.append(int(text[k + 2:k + 4], 16))
            k += 4
        else:
            out += text[k].encode()
            k += 1
    return bytes(out)


def check_markup_names(velk, directory, failures):
    rows = ["g,s1,s2,s3,s4,s5,s6"]
    for k, name in enumerate(MARKUP + DROPPED):
        values = [str(((k + 1) * (j + 3) * 7919) % 23 - 11) for j in range(6)]
        if name in DROPPED:
            values[2] = "NA"
        rows.append('"' + name.replace('"', '""') + '",' + ",".join(values))
    source = os.path.join(directory, "markup.csv")
    with open(source, "w", encoding="utf-8", newline="") as f:
        f.write("\n".join(rows) + "\n")
    out = {kind: os.path.join(directory, "markup." + kind) for kind in ("graphml", "html", "json")}
    subprocess.run([velk, "prune", source, "--quiet", "--drop-incomplete", "--edges",
                    os.path.join(directory, "markup_edges.tsv"), "--graphml", out["graphml"],
                    "--html", out["html"], "--report", out["json"]], check=True)

    g = nx.read_graphml(out["graphml"])
    got = sorted(data["name"] for _, data in g.nodes(data=True))
    if got != sorted(MARKUP):
        failures.append("networkx read_graphml, names: %r != %r" % (got, sorted(MARKUP)))
    root = ET.parse(out["graphml"]).getroot()
    names = [d.text or "" for d in root.iter("{http://graphml.graphdrawing.org/xmlns}data")
             if d.get("key") == "name"]
    if sorted(names) != sorted(MARKUP):
        failures.append("ElementTree, names: %r != %r" % (sorted(names), sorted(MARKUP)))

    with open(out["html"], encoding="utf-8") as f:
        hubs = HubNames()
        hubs.feed(f.read())
    if not hubs.names or len(set(hubs.names)) != len(hubs.names) or not set(hubs.names) <= set(MARKUP):
        failures.append("page, hub names: %r" % hubs.names)

    with open(out["json"], encoding="utf-8") as f:
        record = json.load(f)
    dropped = [d["name"] for d in record["variables"]["dropped_names"]]
    if dropped != DROPPED:
        failures.append("run record, dropped names: %r != %r" % (dropped, DROPPED))

    # Paths that are not UTF-8 (and a backslash before x41) in the record.
    odd = os.path.join(os.fsencode(directory), b"in\xe9\\x41\x1b.csv")
    with open(source, "rb") as f, open(odd, "wb") as g_out:
        g_out.write(f.read())
    report = os.path.join(directory, "odd.json")
    page = os.path.join(directory, "odd.html")
    subprocess.run([velk, "prune", odd, "--quiet", "--drop-incomplete", "--report", report,
                    "--html", page, "--edges", os.path.join(directory, "odd_edges.tsv")],
                   check=True)
    with open(page, "rb") as f:
        text = f.read().decode("utf-8")  # strict: the page is UTF-8 whatever the paths
    if "/in\\xe9\\\\x41\\x1b.csv (text table)" not in text:
        failures.append("page: the input path is not shown escaped as in the record")
    with open(report, encoding="utf-8") as f:
        record = json.load(f)
    for where, text in (("input path", record["input"]["path"]),
                        ("command line", record["command_line"][2]),
                        ("INPUT option", record["options"]["INPUT"])):
        if read_recorded(text) != odd:
            failures.append("run record, %s: %r does not read back to %r" % (where, text, odd))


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
        check_markup_names(velk, directory, failures)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
