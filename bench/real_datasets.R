#!/usr/bin/env Rscript
# Writes the expression sets the benchmarks and the figures in the README use
# as velk input tables (TSV, one line per probe, one column per sample), from
# Debian's Bioconductor data packages:
#   golub.tsv     r-bioc-multtest      3,051 x 38
#   all.tsv       r-bioc-all          12,625 x 128
#   bladder.tsv   r-bioc-bladderbatch 22,283 x 57
# Usage: Rscript bench/real_datasets.R [DIR]   (default: the current directory)
# The tables are data, not part of the project: keep them out of the repository.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) > 0) args[[1]] else "."
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

write_table <- function(m, name) {
  path <- file.path(dir, name)
  out <- data.frame(probe = rownames(m), m, check.names = FALSE)
  write.table(out, path, sep = "\t", quote = FALSE, row.names = FALSE)
  cat(sprintf("%s: %d x %d\n", path, nrow(m), ncol(m)))
}

have <- function(pkg) requireNamespace(pkg, quietly = TRUE)

if (have("multtest")) {
  data("golub", package = "multtest", envir = environment())
  m <- golub
  rownames(m) <- sprintf("%s_%d", get("golub.gnames")[, 3], seq_len(nrow(m)))
  colnames(m) <- sprintf("s%02d", seq_len(ncol(m)))
  write_table(m, "golub.tsv")
} else {
  message("multtest not installed (Debian: r-bioc-multtest): golub.tsv skipped")
}
if (have("ALL") && have("Biobase")) {
  data("ALL", package = "ALL", envir = environment())
  write_table(Biobase::exprs(get("ALL")), "all.tsv")
} else {
  message("ALL not installed (Debian: r-bioc-all): all.tsv skipped")
}
if (have("bladderbatch") && have("Biobase")) {
  data("bladderdata", package = "bladderbatch", envir = environment())
  write_table(Biobase::exprs(get("bladderEset")), "bladder.tsv")
} else {
  message("bladderbatch not installed (Debian: r-bioc-bladderbatch): bladder.tsv skipped")
}
