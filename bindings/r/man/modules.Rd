\name{modules}
\alias{modules}
\title{Modules of a network}
\description{
Groups of nodes linked more densely among themselves than with the rest of
the network, as \code{velk prune --modules} finds them: the Leiden algorithm
(igraph's C library, opened by the package's engine) maximising modularity
on the links' absolute values, run until an iteration changes nothing. A
link is a non-zero cell above the diagonal (\code{NaN} is none). The same
\code{adj}, \code{resolution} and \code{seed} give the same modules every
time, those of the tool's node table.
}
\usage{
modules(adj, resolution = 1, seed = 1)
}
\arguments{
  \item{adj}{a square numeric (or logical) matrix, e.g. what \code{\link{prune}} returns.}
  \item{resolution}{the resolution of the modularity, a positive number
    (larger: smaller modules).}
  \item{seed}{the seed of the algorithm's random choices, a whole number from 0
    to 2^53.}
}
\value{An integer vector, one element per node (named after the matrix's row or
column names): module numbers 1, 2, ... by size, largest first, and 0 for a
node in no module (every node without a link). An error when the package was
built without igraph (Debian: \code{libigraph-dev}).}
\examples{
adj <- matrix(0, 5, 5)
adj[1, 2] <- adj[2, 1] <- adj[3, 4] <- adj[4, 3] <- 0.9
\dontrun{modules(adj)}
}
