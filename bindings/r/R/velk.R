# R front end of the VELK library. The routines are called through .C, which
# converts every argument to the C type and back: numbers marked with
# as.single() travel as 32-bit floats, which is what the library computes in.
#
# Memory: R keeps matrices as doubles, and .C copies each argument into a C
# buffer and each buffer back into a new R vector. Measured with gc() for
# n = 1500, on top of the caller's n x n matrix: prune() peaks at about 32
# bytes per cell (3.2 GB for n = 10,000, where the library itself needs 8
# bytes per cell for its two float matrices), edge_list() at about 38 and
# local_clustering() at about 20 to 28.

# The code velk.h defines for a rule name ("mean", "min" or "max").
.rule_code <- function(rule) {
  codes <- .C(C_velk_r_rule_codes, codes = integer(3L))$codes
  codes[[match(rule, c("mean", "min", "max"))]]
}

.check_square <- function(x, what) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop(sprintf("'%s' must be a numeric matrix", what), call. = FALSE)
  }
  if (nrow(x) != ncol(x)) {
    stop(sprintf("'%s' must be square, not %d x %d", what, nrow(x), ncol(x)), call. = FALSE)
  }
  if (nrow(x) == 0L) stop(sprintf("'%s' is empty", what), call. = FALSE)
  nrow(x)
}

.as_double <- function(x) {
  attr(x, "Csingle") <- NULL
  x
}

tolerance <- function(rxy, rxz, ryz, rule = c("mean", "min", "max")) {
  rule <- match.arg(rule)
  if (!is.numeric(rxy) || !is.numeric(rxz) || !is.numeric(ryz)) {
    stop("'rxy', 'rxz' and 'ryz' must be numeric", call. = FALSE)
  }
  m <- max(length(rxy), length(rxz), length(ryz))
  if (min(length(rxy), length(rxz), length(ryz)) == 0L) return(numeric(0))
  out <- .C(C_velk_r_tolerance,
            as.single(rep_len(rxy, m)), as.single(rep_len(rxz, m)), as.single(rep_len(ryz, m)),
            .rule_code(rule), as.integer(m), out = single(m), NAOK = TRUE)$out
  .as_double(out)
}

prune <- function(cor, rule = c("mean", "min", "max"), nodes = NULL) {
  n <- .check_square(cor, "cor")
  rule <- match.arg(rule)
  if (is.null(nodes)) {
    nodes <- seq_len(max(n - 2L, 0L))
  } else if (!is.numeric(nodes) || anyNA(nodes) || any(nodes != round(nodes)) ||
             any(nodes < 1) || any(nodes > n)) {
    stop(sprintf("'nodes' must be whole numbers from 1 to %d", n), call. = FALSE)
  }
  # One single-precision copy serves as cor and as the initial adj: .C makes
  # a separate C buffer of each, and only the buffer of adj is written.
  values <- as.single(cor)
  adj <- .C(C_velk_, values, adj = values, as.integer(n), as.integer(nodes),
            as.integer(length(nodes)), .rule_code(rule), NAOK = TRUE)$adj
  rm(values)
  attributes(adj) <- attributes(cor)
  adj
}

edge_list <- function(x, nonzero = FALSE) {
  n <- .check_square(x, "x")
  m <- n * (n - 1) / 2
  out <- .C(C_getedgelist_, as.single(x), as.integer(n),
            from = integer(m), to = integer(m), weight = single(m), NAOK = TRUE)
  links <- data.frame(from = out$from, to = out$to, weight = .as_double(out$weight))
  if (isTRUE(nonzero)) {
    links <- links[is.na(links$weight) | links$weight != 0, , drop = FALSE]
    rownames(links) <- NULL
  }
  links
}

local_clustering <- function(adj) {
  n <- .check_square(adj, "adj")
  out <- .C(C_localcc_, as.single(adj), as.integer(n),
            cc = single(n), sumw = single(n), degree = integer(n), NAOK = TRUE)
  data.frame(cc = .as_double(out$cc), sumw = .as_double(out$sumw), degree = out$degree,
             row.names = rownames(adj))
}
