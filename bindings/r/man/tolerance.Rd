\name{tolerance}
\alias{tolerance}
\title{Tolerance of a triplet of nodes}
\description{
For nodes x, y and z, each link's first-order partial correlation given the
third node is compared with its direct correlation; the tolerance is the mean,
minimum or maximum of the three ratios |partial / direct|.
}
\usage{
tolerance(rxy, rxz, ryz, rule = c("mean", "min", "max"))
}
\arguments{
  \item{rxy, rxz, ryz}{numeric vectors: the correlations of x with y, x with z
    and y with z (the order matters), recycled to a common length.}
  \item{rule}{how the three ratios are combined.}
}
\value{A numeric vector of tolerances, computed in single precision.
Degenerate input gives \code{Inf} or \code{NaN}, never an error.}
\examples{
tolerance(0.5, 0.3, 0.2)         # 0.6766003
tolerance(0.5, 0.3, 0.2, "max")  # 0.9415131
}
