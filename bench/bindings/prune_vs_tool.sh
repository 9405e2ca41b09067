#!/bin/sh
# R's prune() against the velk tool's pruning stage on the same matrix and
# cores, alternated so that both see the same load.
#
#   bench/bindings/prune_vs_tool.sh TOOL DATA.tsv [THREADS] [ROUNDS] [RLIB...]
#
# TOOL is the velk tool, DATA.tsv a table of observations with names in its
# first column (bench/real_datasets.R writes such tables). Each round runs
# the tool once (its record's pruning time) and, for each R library directory
# RLIB (default: the installed package), one R process that prunes
# cor(t(DATA)) three times with the mean rule (system.time's elapsed). Give
# two RLIBs to compare two builds of the package side by side. The machine's
# load is printed before every round: the ratios of one round are what mean
# something.
set -eu
tool=$1
data=$2
threads=${3:-15}
rounds=${4:-3}
shift $(($# < 4 ? $# : 4))
[ $# -gt 0 ] || set -- ""
record=$(mktemp)
trap 'rm -f "$record"' EXIT
round=1
while [ "$round" -le "$rounds" ]; do
  echo "round $round: $(uptime)"
  "$tool" prune "$data" --threads "$threads" --quiet --edges /dev/null --report "$record"
  python3 -c 'import json, sys; print("tool pruning stage %.3f s" % json.load(open(sys.argv[1]))["seconds"]["pruning"])' "$record"
  for lib in "$@"; do
    Rscript -e '
      args <- commandArgs(TRUE)
      if (nzchar(args[3])) library(velk, lib.loc = args[3]) else library(velk)
      x <- cor(t(as.matrix(read.delim(args[1], row.names = 1))))
      for (i in 1:3) {
        s <- system.time(prune(x, "mean", threads = as.integer(args[2])))[["elapsed"]]
        cat(sprintf("R prune() %s %.3f s\n", args[3], s))
      }' "$data" "$threads" "$lib"
  done
  round=$((round + 1))
done
