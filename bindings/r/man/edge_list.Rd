\name{edge_list}
\alias{edge_list}
\alias{$.velk_edge_list}
\alias{[[.velk_edge_list}
\title{Links of a matrix as a data frame}
\description{
Lists the cells above the diagonal of a square matrix row by row: (1, 2),
(1, 3), ..., (1, n), (2, 3), ..., (n - 1, n).
}
\usage{
edge_list(x, nonzero = FALSE)
\method{$}{velk_edge_list}(x, name)
\method{[[}{velk_edge_list}(x, i, ...)
}
\arguments{
  \item{x}{a square numeric (or logical) matrix.}
  \item{nonzero}{if \code{TRUE}, only the links whose value is not 0
    (\code{NaN} included), e.g. those that survived \code{\link{prune}}.}
  \item{name, i}{a column of the result. The former name of the
    \code{correlation} column, \code{weight}, still reads it, with a
    deprecation warning.}
  \item{...}{passed on to the data frame's method.}
}
\value{A data frame with columns \code{source} and \code{target} (source
before target: the row and the column of the cell) and \code{correlation},
the cell's value in single precision, named as in the velk tool's edge list
(class \code{velk_edge_list}, a data frame). \code{source} and \code{target} are the
node names when \code{x} has row (or column) names, else node numbers from 1.
\code{\link{as_igraph}(prune(cor))} makes a graph of the surviving links with
the attributes of the tool's GraphML.}
\examples{
edge_list(matrix(1:9, 3))
x <- matrix(c(0, 1, 0, 1, 0, 2, 0, 2, 0), 3, dimnames = list(letters[1:3], letters[1:3]))
edge_list(x, nonzero = TRUE)
}
