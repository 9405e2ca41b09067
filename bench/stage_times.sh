#!/bin/sh
# The stages around pruning of two builds of the velk tool on one table,
# alternated so that both see the same load, with their outputs compared
# byte for byte.
#
#   bench/stage_times.sh OLD_VELK NEW_VELK DATA.tsv [ROUNDS] [-- OPTION...]
#
# Each round runs `velk prune DATA.tsv OPTION... --nodes N --report R` with
# each build (options default to `--fdr 0.05 --edges E`, E a file of the
# round), prints the times the summary gives (the output's includes what goes
# to a stream such as --edges /dev/null), the filters' and the output's share
# of the pruning time and the peak resident memory (GNU time's %M, when
# /usr/bin/time is there), and says whether the two builds wrote the same
# node table and (when it goes to the round's file) edge list. The machine's
# load is printed before every round: the ratios of one round are what mean
# something.
set -eu
old=$1
new=$2
data=$3
shift 3
rounds=3
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  rounds=$1
  shift
fi
[ "${1:-}" = "--" ] && shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
[ $# -gt 0 ] || set -- --fdr 0.05 --edges "$dir/edges"
round=1
while [ "$round" -le "$rounds" ]; do
  echo "round $round: $(uptime)"
  for build in old new; do
    if [ "$build" = old ]; then tool=$old; else tool=$new; fi
    measure=""
    [ -x /usr/bin/time ] && measure="/usr/bin/time -f %M -o $dir/rss"
    $measure "$tool" prune "$data" "$@" --nodes "$dir/nodes" --report "$dir/record" \
      2> "$dir/summary"
    [ -f "$dir/edges" ] && mv "$dir/edges" "$dir/edges.$build"
    mv "$dir/nodes" "$dir/nodes.$build"
    python3 - "$build" "$dir" <<'EOF'
import os, re, sys
build, d = sys.argv[1], sys.argv[2]
text = open(os.path.join(d, "summary")).read()
def seconds(name):
    m = re.search(r"\b%s ([0-9.]+) s" % name, text)
    return float(m.group(1)) if m else 0.0
filters = re.search(r"filters: .*\(([0-9.]+) s\)", text)
filters = float(filters.group(1)) if filters else 0.0
pruning, output = seconds("pruning"), seconds("output")
rss = ""
if os.path.exists(os.path.join(d, "rss")):
    rss = ", peak %.2f GB" % (int(open(os.path.join(d, "rss")).read().split()[-1]) / 1e6)
print("%s: pruning %.3f s, filters %.3f s, output %.3f s: (filters + output) / pruning %.3f%s"
      % (build, pruning, filters, output, (filters + output) / pruning if pruning else 0.0, rss))
EOF
  done
  same=yes
  cmp -s "$dir/nodes.old" "$dir/nodes.new" || same=no
  if [ -f "$dir/edges.old" ]; then cmp -s "$dir/edges.old" "$dir/edges.new" || same=no; fi
  echo "same outputs: $same"
  round=$((round + 1))
done
