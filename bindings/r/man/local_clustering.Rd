\name{local_clustering}
\alias{local_clustering}
\title{Local clustering coefficient of each node}
\description{
Node j is a neighbour of node i when \code{adj[i, j]} or \code{adj[j, i]} is
not 0; i is its own neighbour when \code{adj[i, i]} is not 0 (the matrices
that \code{\link{prune}} returns have a zero diagonal). For each node,
\code{degree} is its number of neighbours and \code{sumw} is the sum of
\code{adj[u, v]} over all ordered pairs (u, v) of its neighbours: on a
symmetric 0/1 matrix with a zero diagonal, twice the number of links among
its neighbours; on pruned correlations, twice the sum of their correlations.
\code{cc = sumw / (degree * (degree - 1))}, so for a 0/1 matrix \code{cc} is
the fraction of linked neighbour pairs.
}
\usage{
local_clustering(adj, cc = c("weighted", "binary"))
}
\arguments{
  \item{adj}{a square numeric (or logical) matrix, possibly weighted.}
  \item{cc}{\code{"weighted"} (the default) sums the values of \code{adj};
    \code{"binary"} sums the 0/1 pattern of its non-zero cells, as the velk
    tool's node table does by default (\code{--cc binary}).}
}
\value{A data frame with columns \code{cc}, \code{sumw} and \code{degree}, one
row per node (named after the matrix's row or column names). A node with
fewer than two neighbours has \code{sumw} 0 and \code{cc} \code{NaN}.}
\examples{
adj <- 1 - diag(3)
local_clustering(adj)
local_clustering(prune(matrix(c(1, 0.05, 0.8, 0.05, 1, 0.7, 0.8, 0.7, 1), 3)) != 0)
}
