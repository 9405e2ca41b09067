\name{local_clustering}
\alias{local_clustering}
\title{Local clustering coefficient of each node}
\description{
Node j is a neighbour of node i when \code{adj[i, j]} or \code{adj[j, i]} is
not 0; i is its own neighbour when \code{adj[i, i]} is not 0. For each node,
\code{sumw} is the sum of \code{adj} over all ordered pairs of its neighbours
and \code{cc = sumw / (degree * (degree - 1))}. For a symmetric 0/1 matrix with
a zero diagonal, \code{cc} is the fraction of linked neighbour pairs.
}
\usage{
local_clustering(adj)
}
\arguments{
  \item{adj}{a square numeric (or logical) matrix, possibly weighted.}
}
\value{A data frame with columns \code{cc}, \code{sumw} and \code{degree}, one
row per node (named after \code{rownames(adj)}). A node with fewer than two
neighbours has \code{sumw} 0 and \code{cc} \code{NaN}.}
\examples{
adj <- 1 - diag(3)
local_clustering(adj)
}
