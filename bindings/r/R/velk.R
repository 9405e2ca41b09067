# R front end of the VELK library. The routines are reached through .Call
# entry points (src/velk_r.cpp) that hand R's vectors to the library with one
# conversion to 32-bit floats, the precision the library computes in.
#
# Memory beside the caller's matrix: prune() needs 8 bytes per cell (its
# result, whose storage also holds the two float matrices while pruning),
# edge_list() 4 bytes per cell plus its three columns, local_clustering() 4
# bytes per cell.

# The code velk.h defines for a rule name ("mean", "min" or "max").
.rule_code <- function(rule) .Call(velk_r_rule_codes)[[rule]]

.check_square <- function(x, what) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop(sprintf("'%s' must be a numeric matrix", what), call. = FALSE)
  }
  if (nrow(x) != ncol(x)) {
    stop(sprintf("'%s' must be square, not %d x %d", what, nrow(x), ncol(x)), call. = FALSE)
  }
  if (nrow(x) == 0L) stop(sprintf("'%s' is empty", what), call. = FALSE)
  x
}

# The names of a square matrix's nodes: its row names, else its column names.
.node_names <- function(x) {
  names <- dimnames(x)
  if (!is.null(names[[1]])) names[[1]] else names[[2]]
}

tolerance <- function(rxy, rxz, ryz, rule = c("mean", "min", "max")) {
  rule <- match.arg(rule)
  if (!is.numeric(rxy) || !is.numeric(rxz) || !is.numeric(ryz)) {
    stop("'rxy', 'rxz' and 'ryz' must be numeric", call. = FALSE)
  }
  m <- max(length(rxy), length(rxz), length(ryz))
  if (min(length(rxy), length(rxz), length(ryz)) == 0L) return(numeric(0))
  .Call(velk_r_tolerance, as.double(rep_len(rxy, m)), as.double(rep_len(rxz, m)),
        as.double(rep_len(ryz, m)), .rule_code(rule))
}

prune <- function(cor, rule = c("mean", "min", "max"), nodes = NULL, threads = NULL,
                  fdr = NULL, observations = NULL) {
  cor <- .check_square(cor, "cor")
  n <- nrow(cor)
  rule <- match.arg(rule)
  if (is.null(nodes)) {
    nodes <- seq_len(max(n - 2L, 0L))
  } else if (!is.numeric(nodes) || anyNA(nodes) || any(nodes != round(nodes)) ||
             any(nodes < 1) || any(nodes > n)) {
    stop(sprintf("'nodes' must be whole numbers from 1 to %d", n), call. = FALSE)
  }
  if (is.null(threads)) {
    threads <- 0L  # every core this process may use
  } else if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
             threads != round(threads) || threads < 1) {
    stop("'threads' must be a whole number of at least 1, or NULL for every core", call. = FALSE)
  }
  if (!is.null(fdr)) observations <- .check_fdr(fdr, observations)
  adj <- .Call(velk_r_prune, cor, as.integer(nodes), .rule_code(rule),
               as.integer(min(threads, .Machine$integer.max)))
  if (is.null(fdr)) adj else .fdr_filter(cor, adj, fdr, observations)
}

# The number of observations behind correlations, for p-values.
.check_observations <- function(m, what) {
  if (!is.numeric(m) || length(m) != 1L || is.na(m) || m != round(m) || m < 3) {
    stop(sprintf("'%s' must be a whole number of at least 3", what), call. = FALSE)
  }
  as.integer(min(m, .Machine$integer.max))
}

.check_fdr <- function(fdr, observations) {
  if (!is.numeric(fdr) || length(fdr) != 1L || is.na(fdr) || fdr <= 0 || fdr > 1) {
    stop("'fdr' must be a number in (0, 1]", call. = FALSE)
  }
  if (is.null(observations)) {
    stop("'fdr' needs 'observations', the number of observations behind 'cor'", call. = FALSE)
  }
  .check_observations(observations, "observations")
}

# Zeroes the links of the pruned adj whose BH q-value over all pairs of cor
# exceeds fdr, as velk prune --fdr does.
.fdr_filter <- function(cor, adj, fdr, observations) {
  x <- cor
  storage.mode(x) <- "double"
  .Call(velk_r_fdr, x, adj, observations, as.double(fdr))
}

significance <- function(cor, m, method = c("pearson", "spearman")) {
  method <- match.arg(method)
  if (!is.numeric(cor) && !is.logical(cor)) stop("'cor' must be numeric", call. = FALSE)
  m <- .check_observations(m, "m")
  p <- .Call(velk_r_significance, as.double(cor), m)
  attributes(p) <- attributes(cor)
  p
}

edge_list <- function(x, nonzero = FALSE) {
  x <- .check_square(x, "x")
  links <- .Call(velk_r_edge_list, x, isTRUE(nonzero))
  names <- .node_names(x)
  if (!is.null(names)) {
    links$source <- names[links$source]
    links$target <- names[links$target]
  }
  data.frame(source = links$source, target = links$target, weight = links$weight)
}

local_clustering <- function(adj) {
  adj <- .check_square(adj, "adj")
  s <- .Call(velk_r_local_clustering, adj)
  data.frame(cc = s$cc, sumw = s$sumw, degree = s$degree, row.names = .node_names(adj))
}
