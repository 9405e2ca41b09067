\name{significance}
\alias{significance}
\title{Two-sided p-values of correlations}
\description{
The p-value of each correlation under the null of no association: the t test
with \code{m - 2} degrees of freedom on \eqn{t = |r| \sqrt{(m - 2) / (1 - r^2)}},
computed in double precision from each value rounded to single precision (as
\code{\link{prune}} and the velk tool see it), by the same code as
\code{velk prune --max-p} and \code{--fdr}. For Spearman's rho the same t
approximation is used. \eqn{|r| \ge 1} gives 0.
}
\usage{
significance(cor, m, method = c("pearson", "spearman"))
}
\arguments{
  \item{cor}{a numeric vector or matrix of correlations.}
  \item{m}{the number of observations the correlations come from, a whole
    number from 3 to \eqn{2^{53}}.}
  \item{method}{the correlation behind \code{cor}.}
}
\value{A double vector or matrix of p-values with the attributes of \code{cor}.}
\examples{
significance(c(0, 0.6, -0.9), m = 12)
}
