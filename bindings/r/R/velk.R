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

# The most threads prune() starts: the velk tool's bound on --threads.
.max_threads <- 4096

# The first nodes to visit: whole numbers from 1 to n, at most as many as an
# R integer vector indexes (the library counts them in 32 bits).
.check_nodes <- function(nodes, n) {
  if (!is.numeric(nodes)) {
    stop(sprintf("'nodes' must be whole numbers from 1 to %d", n), call. = FALSE)
  }
  if (length(nodes) > .Machine$integer.max) {
    stop(sprintf("'nodes': at most %d entries, got %.0f", .Machine$integer.max, length(nodes)),
         call. = FALSE)
  }
  if (anyNA(nodes) || any(nodes != round(nodes)) || any(nodes < 1) || any(nodes > n)) {
    stop(sprintf("'nodes' must be whole numbers from 1 to %d", n), call. = FALSE)
  }
  as.integer(nodes)
}

.check_threads <- function(threads) {
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != round(threads) || threads < 1) {
    stop(sprintf("'threads' must be a whole number of at least 1 and at most %d, or NULL for %s",
                 .max_threads, "every core"), call. = FALSE)
  }
  if (threads > .max_threads) {
    stop(sprintf("threads: at most %d, got %s", .max_threads, format(threads, scientific = FALSE)),
         call. = FALSE)
  }
  as.integer(threads)
}

prune <- function(cor, rule = c("mean", "min", "max"), nodes = NULL, threads = NULL,
                  fdr = NULL, observations = NULL, select = c("none", "auto"),
                  select_fdr = NULL, top_k = NULL) {
  cor <- .check_square(cor, "cor")
  n <- nrow(cor)
  rule <- match.arg(rule)
  nodes <- if (is.null(nodes)) seq_len(max(n - 2L, 0L)) else .check_nodes(nodes, n)
  threads <- if (is.null(threads)) 0L else .check_threads(threads)  # 0: every usable core
  if (!is.null(fdr)) {
    observations <- .check_fdr(fdr, observations)
  } else if (!is.null(observations)) {
    observations <- .check_observations(observations, "observations")
  }
  select <- match.arg(select)
  if (!is.null(select_fdr) && (!is.numeric(select_fdr) || length(select_fdr) != 1L ||
                               is.na(select_fdr) || select_fdr <= 0 || select_fdr > 1)) {
    stop("'select_fdr' must be a number in (0, 1]", call. = FALSE)
  }
  if (select == "auto") {
    if (is.null(observations)) {
      stop("select = \"auto\" needs 'observations', the number of observations behind 'cor'",
           call. = FALSE)
    }
    if (observations < 5) {
      stop("select = \"auto\" needs at least 5 observations", call. = FALSE)
    }
  }
  if (!is.null(top_k)) {
    if (!is.numeric(top_k) || length(top_k) != 1L || is.na(top_k) || top_k != round(top_k) ||
        top_k < 1 || top_k > 2^32 - 1) {
      stop("'top_k' must be a whole number from 1 to 2^32 - 1", call. = FALSE)
    }
  }
  if (is.null(fdr)) fdr <- 0
  if (is.null(observations)) observations <- 0
  .Call(velk_r_prune, cor, nodes, .rule_code(rule), threads, as.double(fdr),
        as.double(observations), if (select == "auto") (if (is.null(select_fdr)) -1 else as.double(select_fdr)) else 0,
        if (is.null(top_k)) 0 else as.double(top_k))
}

# The number of observations behind correlations, for p-values: a whole
# number from 3 to 2^53, the largest up to which a double holds every one.
.max_observations <- 2^53

.check_observations <- function(m, what) {
  if (!is.numeric(m) || length(m) != 1L || is.na(m) || m != round(m) || m < 3 ||
      m > .max_observations) {
    stop(sprintf("'%s' must be a whole number of at least 3 and at most 2^53", what),
         call. = FALSE)
  }
  as.double(m)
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
  links <- data.frame(source = links$source, target = links$target, correlation = links$weight)
  class(links) <- c("velk_edge_list", class(links))
  links
}

# edge_list()'s value column was called weight before it took the name the
# velk tool gives it; code that reads it by the old name gets it still, with
# a deprecation warning.
.old_column <- function(x, name) {
  if (identical(name, "weight") && !("weight" %in% names(x))) {
    .Deprecated(msg = paste("edge_list()'s column 'weight' is now called 'correlation',",
                            "as in the velk tool's edge list"))
    return(.subset2(x, "correlation"))
  }
  NULL
}

`$.velk_edge_list` <- function(x, name) {
  old <- .old_column(x, name)
  if (!is.null(old)) old else NextMethod()
}

`[[.velk_edge_list` <- function(x, i, ...) {
  old <- .old_column(x, i)
  if (!is.null(old)) old else NextMethod()
}

local_clustering <- function(adj, cc = c("weighted", "binary")) {
  adj <- .check_square(adj, "adj")
  cc <- match.arg(cc)
  s <- .Call(velk_r_local_clustering, adj, cc == "binary")
  data.frame(cc = s$cc, sumw = s$sumw, degree = s$degree, row.names = .node_names(adj))
}

modules <- function(adj, resolution = 1, seed = 1) {
  adj <- .check_square(adj, "adj")
  if (!is.numeric(resolution) || length(resolution) != 1L || is.na(resolution) ||
      !is.finite(resolution) || resolution <= 0) {
    stop("'resolution' must be one positive number", call. = FALSE)
  }
  if (!is.numeric(seed) || length(seed) != 1L || is.na(seed) || seed < 0 ||
      seed != floor(seed) || seed > 2^53) {
    stop("'seed' must be one whole number from 0 to 2^53", call. = FALSE)
  }
  m <- .Call(velk_r_modules, adj, as.double(resolution), as.double(seed))
  names(m) <- .node_names(adj)
  m
}

# The links of a pruned matrix as an igraph graph, with the attributes of the
# velk tool's GraphML: vertices named after the nodes with degree, sumw and
# cc; edges with the signed correlation and weight = |correlation|.
as_igraph <- function(x, cc = c("binary", "weighted")) {
  cc <- match.arg(cc)
  if (!requireNamespace("igraph", quietly = TRUE)) {
    stop("as_igraph() needs the igraph package (Debian: r-cran-igraph)", call. = FALSE)
  }
  x <- .check_square(x, "x")
  names <- .node_names(x)
  if (is.null(names)) names <- as.character(seq_len(nrow(x)))
  if (anyDuplicated(names)) stop("the nodes' names must be unique", call. = FALSE)
  s <- local_clustering(x, cc = cc)
  links <- .Call(velk_r_edge_list, x, TRUE)
  vertices <- data.frame(name = names, degree = s$degree, sumw = s$sumw, cc = s$cc)
  edges <- data.frame(from = names[links$source], to = names[links$target],
                      correlation = links$weight, weight = abs(links$weight))
  igraph::graph_from_data_frame(edges, directed = FALSE, vertices = vertices)
}
