\name{edge_list}
\alias{edge_list}
\title{Links of a matrix as a data frame}
\description{
Lists the cells above the diagonal of a square matrix row by row: (1, 2),
(1, 3), ..., (1, n), (2, 3), ..., (n - 1, n).
}
\usage{
edge_list(x, nonzero = FALSE)
}
\arguments{
  \item{x}{a square numeric (or logical) matrix.}
  \item{nonzero}{if \code{TRUE}, only the links whose weight is not 0
    (\code{NaN} included), e.g. those that survived \code{\link{prune}}.}
}
\value{A data frame with integer columns \code{from} and \code{to} (from < to)
and the numeric column \code{weight} = \code{x[from, to]} in single
precision.}
\examples{
edge_list(matrix(1:9, 3))
}
