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
prune(cor, rule = c("mean", "min", "max"), nodes = NULL)
}
\arguments{
  \item{cor}{a square numeric (or logical) matrix of correlations.}
  \item{rule}{the tolerance rule.}
  \item{nodes}{first nodes to visit, numbered from 1; by default all, that is
    every triplet. Pruning over pieces of the list and combining the zeros
    gives the result for the whole list.}
}
\value{A matrix like \code{cor} (same attributes) holding its values rounded
to single precision, with both cells of every removed link set to 0.}
\section{Memory}{
\code{.C} copies its arguments into C buffers and back into new R vectors.
Besides the caller's matrix, \code{prune} holds about 32 bytes per matrix cell
at its peak (3.2 GB for 10,000 nodes), where the library itself needs 8.
}
\examples{
cor <- matrix(c(1, 0.05, 0.8, 0.05, 1, 0.7, 0.8, 0.7, 1), 3)
prune(cor)         # removes the link 1-2
prune(cor, "max")  # removes all three links
}
