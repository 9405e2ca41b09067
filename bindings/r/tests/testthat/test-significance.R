as_float32 <- function(x) readBin(writeBin(x, raw(), size = 4), "double", n = length(x), size = 4)

planted_cor <- function(n, m, seed) {
  set.seed(seed)
  data <- matrix(rnorm(n * m), n)
  data[seq_len(n / 2), ] <- data[seq_len(n / 2), ] + 3 * matrix(rnorm(4 * m), 4)[(seq_len(n / 2) - 1) %% 4 + 1, ]
  cor <- as_float32(as.vector(cor(t(data))))
  dim(cor) <- c(n, n)
  cor
}

test_that("significance is the two-sided t test on m - 2 degrees of freedom", {
  r <- as_float32(c(0, 0.3, -0.6, 0.95))
  m <- 12
  t <- abs(r) * sqrt((m - 2) / (1 - r^2))
  expect_equal(significance(r, m), 2 * pt(t, m - 2, lower.tail = FALSE), tolerance = 1e-12)
  expect_identical(significance(1, 5), 0)
  x <- matrix(r, 2, dimnames = list(c("a", "b"), c("c", "d")))
  expect_identical(dimnames(significance(x, m)), dimnames(x))
  expect_error(significance(r, 2), "at least 3")
  expect_error(significance(r, m, "kendall"))
})

test_that("prune(fdr =) keeps the pruned links whose BH q-value over all pairs is within fdr", {
  cor <- planted_cor(40, 12, 3)
  m <- 12
  pruned <- prune(cor, threads = 1)
  kept <- prune(cor, threads = 1, fdr = 0.2, observations = m)
  upper <- upper.tri(cor)
  p <- significance(cor[upper], m)
  q <- p.adjust(p, "BH")
  expected <- pruned != 0 & upper
  expected[upper] <- expected[upper] & q <= 0.2
  expect_identical(kept != 0 & upper, expected)
  expect_true(isSymmetric(kept))
  expect_gt(sum(expected), 0)
  expect_error(prune(cor, fdr = 0.05), "observations")
  expect_error(prune(cor, fdr = 0, observations = m), "fdr")
  expect_error(prune(cor, fdr = 2, observations = m), "fdr")
})

test_that("prune(fdr =) keeps exactly the links of velk prune --fdr", {
  tool <- Sys.getenv("VELK_TOOL")
  skip_if(tool == "", "needs VELK_TOOL, the velk tool's path")
  n <- 120
  m <- 12
  cor <- planted_cor(n, m, 8)
  names <- sprintf("v%d", seq_len(n) - 1L)
  dimnames(cor) <- list(names, names)
  input <- tempfile(fileext = ".tsv")
  on.exit(unlink(input))
  table <- cbind(name = names, matrix(sprintf("%.17g", cor), n))
  writeLines(c(paste(c("name", names), collapse = "\t"), apply(table, 1, paste, collapse = "\t")),
             input)
  for (fdr in c("0.001", "0.05", "0.3")) {
    edges <- tempfile(fileext = ".tsv")
    status <- system2(tool, c("prune", shQuote(input), "--input-kind", "correlation",
                              "--observations", m, "--fdr", fdr, "--quiet", "--edges",
                              shQuote(edges)))
    expect_identical(status, 0L)
    expected <- read.delim(edges, colClasses = "character")
    unlink(edges)
    ours <- edge_list(prune(cor, fdr = as.numeric(fdr), observations = m), nonzero = TRUE)
    expect_gt(nrow(expected), 0)
    expect_identical(paste(ours$source, ours$target), paste(expected$source, expected$target),
                     info = fdr)
  }
})
