# prune(select = "auto") and prune(top_k =): the links of velk prune --select
# auto and --top-k, on every thread count.
as_float32 <- function(x) readBin(writeBin(x, raw(), size = 4), "double", n = length(x), size = 4)

hub_cor <- function(hubs, targets, noise, m, seed) {
  set.seed(seed)
  n <- hubs * (1 + targets) + noise
  data <- matrix(rnorm(n * m), n)
  for (h in seq_len(hubs)) {
    for (t in seq_len(targets)) {
      v <- hubs + (h - 1) * targets + t
      data[v, ] <- 0.8 * data[h, ] + 0.6 * data[v, ]
    }
  }
  cor <- as_float32(as.vector(cor(t(data))))
  dim(cor) <- c(n, n)
  names <- sprintf("v%d", seq_len(n) - 1L)
  dimnames(cor) <- list(names, names)
  cor
}

test_that("prune(select =, top_k =) keeps exactly the links of velk prune", {
  tool <- Sys.getenv("VELK_TOOL")
  skip_if(tool == "", "needs VELK_TOOL, the velk tool's path")
  m <- 40
  cor <- hub_cor(6, 4, 6, m, 2)
  n <- nrow(cor)
  input <- tempfile(fileext = ".tsv")
  on.exit(unlink(input))
  table <- cbind(name = rownames(cor), matrix(sprintf("%.17g", cor), n))
  writeLines(c(paste(c("name", rownames(cor)), collapse = "\t"),
               apply(table, 1, paste, collapse = "\t")), input)
  cases <- list(
    list(args = list(select = "auto"), options = c("--select", "auto")),
    list(args = list(select = "auto", select_fdr = 0.001),
         options = c("--select", "auto", "--select-fdr", "0.001")),
    list(args = list(top_k = 2), options = c("--top-k", "2")),
    list(args = list(fdr = 0.05, select = "auto", top_k = 1),
         options = c("--fdr", "0.05", "--select", "auto", "--top-k", "1")))
  plain <- nrow(edge_list(prune(cor), nonzero = TRUE))
  for (case in cases) {
    edges <- tempfile(fileext = ".tsv")
    status <- system2(tool, c("prune", shQuote(input), "--input-kind", "correlation",
                              "--observations", m, "--quiet", "--edges", shQuote(edges),
                              case$options))
    expect_identical(status, 0L)
    expected <- read.delim(edges, colClasses = "character")
    unlink(edges)
    ours <- edge_list(do.call(prune, c(list(cor, observations = m), case$args)), nonzero = TRUE)
    info <- paste(case$options, collapse = " ")
    expect_gt(nrow(expected), 0)
    expect_lt(nrow(expected), plain)
    expect_identical(paste(ours$source, ours$target), paste(expected$source, expected$target),
                     info = info)
  }
})

test_that("the selection is the same on every thread count, and checks its arguments", {
  cor <- hub_cor(12, 4, 20, 40, 5)
  one <- prune(cor, threads = 1, select = "auto", observations = 40, top_k = 3)
  for (threads in c(2, 5)) {
    expect_identical(prune(cor, threads = threads, select = "auto", observations = 40, top_k = 3),
                     one)
  }
  expect_gt(sum(one != 0), 0)
  expect_error(prune(cor, select = "auto"), "observations")
  expect_error(prune(cor, select = "auto", observations = 4), "at least 5")
  expect_error(prune(cor, select = "best", observations = 9))
  expect_error(prune(cor, select = "auto", observations = 9, select_fdr = 0), "select_fdr")
  expect_error(prune(cor, top_k = 0), "top_k")
  expect_error(prune(cor, top_k = 1.5), "top_k")
})

test_that("prune(select =) adds back the pairs closing triangles that velk prune adds", {
  tool <- Sys.getenv("VELK_TOOL")
  skip_if(tool == "", "needs VELK_TOOL, the velk tool's path")
  # Six groups of four variables, each a clique of direct links: pruning
  # removes links of their triangles that the selection brings back.
  n <- 28
  m <- 1500
  precision <- diag(n)
  for (b in 0:5) precision[4 * b + 1:4, 4 * b + 1:4] <- 0.28
  diag(precision) <- 1
  set.seed(4)
  data <- t(chol(solve(precision))) %*% matrix(rnorm(n * m), n)
  cor <- as_float32(as.vector(cor(t(data))))
  dim(cor) <- c(n, n)
  names <- sprintf("v%d", seq_len(n) - 1L)
  dimnames(cor) <- list(names, names)
  input <- tempfile(fileext = ".tsv")
  on.exit(unlink(input))
  table <- cbind(name = rownames(cor), matrix(sprintf("%.17g", cor), n))
  writeLines(c(paste(c("name", rownames(cor)), collapse = "\t"),
               apply(table, 1, paste, collapse = "\t")), input)
  pruned <- prune(cor)
  cases <- list(
    list(args = list(select = "auto"), options = c("--select", "auto"), grows = TRUE),
    list(args = list(select = "auto", top_k = 2), options = c("--select", "auto", "--top-k", "2"),
         grows = TRUE),
    list(args = list(fdr = 0.05, select = "auto"), options = c("--fdr", "0.05", "--select", "auto"),
         grows = FALSE))
  for (case in cases) {
    edges <- tempfile(fileext = ".tsv")
    status <- system2(tool, c("prune", shQuote(input), "--input-kind", "correlation",
                              "--observations", m, "--quiet", "--edges", shQuote(edges),
                              case$options))
    expect_identical(status, 0L)
    expected <- read.delim(edges, colClasses = "character")
    unlink(edges)
    result <- do.call(prune, c(list(cor, observations = m), case$args))
    ours <- edge_list(result, nonzero = TRUE)
    info <- paste(case$options, collapse = " ")
    expect_identical(paste(ours$source, ours$target), paste(expected$source, expected$target),
                     info = info)
    added <- result != 0 & pruned == 0
    expect_identical(any(added), case$grows, info = info)
    expect_identical(result[added], cor[added], info = info)
  }
})
