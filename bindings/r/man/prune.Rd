\name{prune}
\alias{prune}
\title{Prune a correlation network by triplets}
\description{
For every triplet of nodes x < y < z whose smallest node x is in \code{nodes},
each link weaker than both other links of the triplet scaled by the triplet's
\code{\link{tolerance}} is removed. Only the cells above the diagonal of
\code{cor} are read.
}
\usage{
prune(cor, rule = c("mean", "min", "max"), nodes = NULL, threads = NULL,
      fdr = NULL, observations = NULL, select = c("none", "auto"),
      select_fdr = NULL, top_k = NULL)
}
\arguments{
  \item{cor}{a square numeric (or logical) matrix of correlations.}
  \item{rule}{the tolerance rule.}
  \item{nodes}{first nodes to visit, numbered from 1 (at most
    \code{.Machine$integer.max} of them); by default all, that is every
    triplet. Pruning over pieces of the list and combining the zeros gives the
    result for the whole list.}
  \item{threads}{threads to prune on, from 1 to 4096 as for the velk tool's
    \code{--threads}; \code{NULL} (the default) uses every core the R process
    may use. The threads are those of the velk tool's host engine, which the
    package compiles in: the whole list is pruned as \code{velk prune} prunes
    it (each thread deciding spans of links of its own), any other list in
    contiguous pieces of equal triplet count; no more threads start than there
    is work for, and the result is the same for every thread count. An
    interrupt (Ctrl-C) stops the threads within a fraction of a second and
    the call with an error.}
  \item{fdr}{when given, a level in (0, 1]: only the surviving links whose
    Benjamini-Hochberg q-value over all \eqn{n (n - 1) / 2} pairs is at most
    \code{fdr} are kept, the same links as \code{velk prune --fdr} keeps on
    the single-precision correlations (see \code{\link{significance}}).}
  \item{observations}{the number of observations behind \code{cor}, a whole
    number from 3 to \eqn{2^{53}}; needed by \code{fdr} and, at least 5, by
    \code{select = "auto"}.}
  \item{select}{\code{"none"} (the default) or \code{"auto"}: after
    \code{fdr}, only the links significant given each third node alone are
    kept (the smallest first-order partial correlation, Fisher's z, and the
    correlation itself, cut over all pairs where the estimated F1 is largest,
    or by Benjamini-Hochberg at \code{select_fdr}; then tested given two and
    three third nodes): the links \code{velk prune --select auto} keeps on
    the single-precision correlations.}
  \item{select_fdr}{\code{NULL} (the default: the adaptive cut) or the
    Benjamini-Hochberg level of \code{select = "auto"}, in (0, 1].}
  \item{top_k}{when given, each node keeps its \code{top_k} strongest links
    by absolute value (a link stays when it is among the \code{top_k} of
    either end), after \code{select}, as \code{velk prune --top-k}.}
}
\value{A double matrix with the attributes of \code{cor} (dimensions and
dimnames included) holding its values rounded to single precision, with a
zero diagonal (a node is not its own neighbour) and both cells of every
removed link set to 0. It can go straight into \code{\link{local_clustering}}
and \code{\link{edge_list}}.}
\section{Memory}{
Besides the caller's matrix, \code{prune} needs 8 bytes per cell: the
result's own storage holds the single-precision copy of \code{cor} and the
matrix being pruned, and is then filled with the doubles in place (800 MB for
10,000 nodes).
}
\examples{
cor <- matrix(c(1, 0.05, 0.8, 0.05, 1, 0.7, 0.8, 0.7, 1), 3)
prune(cor)                # removes the link 1-2
prune(cor, "max", threads = 1)  # removes all three links
}
