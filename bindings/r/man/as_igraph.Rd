\name{as_igraph}
\alias{as_igraph}
\title{A pruned network as an igraph graph}
\description{
Makes an undirected \pkg{igraph} graph of the links of a square matrix (its
non-zero cells above the diagonal), such as \code{\link{prune}} returns, with
the attributes of the velk tool's GraphML output: vertices are named after the
matrix's row (or column) names, else numbered from 1, and carry
\code{degree}, \code{sumw} and \code{cc} (see \code{\link{local_clustering}});
edges carry the signed \code{correlation} and \code{weight}, its absolute
value, which \code{igraph::cluster_louvain} and path lengths take as they are.
}
\usage{
as_igraph(x, cc = c("binary", "weighted"))
}
\arguments{
  \item{x}{a square numeric (or logical) matrix, e.g. a pruned one.}
  \item{cc}{\code{"binary"} (the default, as the velk tool's \code{--cc}) or
    \code{"weighted"}: how the vertices' \code{sumw} and \code{cc} are
    computed.}
}
\value{An \code{igraph} graph. It needs the \pkg{igraph} package.}
\examples{
if (requireNamespace("igraph", quietly = TRUE)) {
  cor <- matrix(c(1, 0.05, 0.8, 0.05, 1, 0.7, 0.8, 0.7, 1), 3,
                dimnames = list(c("a", "b", "c"), c("a", "b", "c")))
  g <- as_igraph(prune(cor))
  igraph::E(g)$correlation
}
}
