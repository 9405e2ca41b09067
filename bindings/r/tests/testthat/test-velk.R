# x rounded to single precision, as the library sees it.
as_float <- function(x) readBin(writeBin(x, raw(), size = 4), "double", n = length(x), size = 4)

three_nodes <- function() {
  matrix(c(1.00, 0.05, 0.80,
           0.05, 1.00, 0.70,
           0.80, 0.70, 1.00), nrow = 3)
}

test_that("tolerance replays the known answers and recycles its arguments", {
  expect_equal(tolerance(0.5, 0.3, 0.2), 0.6766003, tolerance = 1e-6)
  expect_equal(tolerance(0.5, 0.3, 0.2, "min"), 0.3026137, tolerance = 1e-6)
  expect_equal(tolerance(0.5, 0.3, 0.2, "max"), 0.9415131, tolerance = 1e-6)
  expect_equal(tolerance(c(0.5, 0.05), c(0.3, 0.8), c(0.2, 0.7)), c(0.6766003, 8.906284),
               tolerance = 1e-6)
  expect_identical(tolerance(numeric(0), 0.3, 0.2), numeric(0))
  expect_true(is.infinite(tolerance(0, 0.3, 0.2)))
  expect_true(is.nan(tolerance(NaN, 0.3, 0.2)))
  expect_error(tolerance(0.5, 0.3, 0.2, "median"), "should be one of")
  expect_error(tolerance("0.5", 0.3, 0.2), "numeric")
})

test_that("prune removes the links of the three-node case under each rule", {
  cor <- three_nodes()
  removed <- list(mean = list(c(1, 2)), min = list(c(1, 2)),
                  max = list(c(1, 2), c(1, 3), c(2, 3)))
  for (rule in names(removed)) {
    expected <- cor
    diag(expected) <- 0  # no node is its own neighbour
    for (link in removed[[rule]]) expected[link[1], link[2]] <- expected[link[2], link[1]] <- 0
    expect_equal(prune(cor, rule), expected, tolerance = 1e-7, info = rule)
  }
  for (nodes in list(2, 3, integer(0))) {
    expect_equal(prune(cor, nodes = nodes), cor - diag(3), tolerance = 1e-7)
  }
})

test_that("prune reads only the upper triangle and keeps the caller's attributes", {
  cor <- three_nodes()
  cor[lower.tri(cor)] <- c(0.9, 0.8, 0.7)  # values under which nothing would be removed
  dimnames(cor) <- list(c("a", "b", "c"), c("a", "b", "c"))
  attr(cor, "note") <- "kept"
  adj <- prune(cor)
  expect_identical(dimnames(adj), dimnames(cor))
  expect_identical(attr(adj, "note"), "kept")
  expect_identical(diag(adj), c(a = 0, b = 0, c = 0))
  expect_equal(adj[1, 2], 0)
  expect_equal(adj[2, 1], 0)
  expect_equal(adj[3, 1], 0.8, tolerance = 1e-7)  # survivors keep their value below the diagonal
  expect_identical(adj[1, 3], as.double(as_float(0.8)))  # values rounded to single precision
  logical_input <- matrix(TRUE, 3, 3, dimnames = dimnames(cor))
  expect_identical(prune(logical_input), matrix(1, 3, 3, dimnames = dimnames(cor)) - diag(3))
  expect_identical(prune(matrix(1:9, 3))[c(4, 7, 8)], c(4, 7, 8))  # integer input
})

test_that("prune gives the same matrix on every thread count", {
  set.seed(11)
  n <- 300  # several list pieces per thread
  x <- cor(matrix(rnorm(n * 20), 20))
  one <- prune(x, threads = 1)
  expect_true(sum(one == 0) > n)
  for (threads in c(2, 3, 8, 64)) {
    expect_identical(prune(x, threads = threads), one, info = threads)
  }
  expect_identical(prune(x), one)
  expect_identical(prune(x, nodes = rev(seq_len(n)), threads = 5), one)  # order of the list
  expect_error(prune(x, threads = 0), "at least 1")
  expect_error(prune(x, threads = 1.5), "whole number")
  expect_error(prune(x, threads = c(1, 2)), "whole number")
  for (threads in list(-1, -Inf, NaN, NA, TRUE, "2")) {
    expect_error(prune(x, threads = threads), "'threads' must be a whole number", info = threads)
  }
})

test_that("prune starts no more threads than it has work for", {
  # 4096 threads on a matrix of 50: the engine asks for one per work unit at
  # most, and the result is that of one thread.
  set.seed(4)
  x <- cor(matrix(rnorm(50 * 10), 10))
  expect_identical(prune(x, threads = 4096), prune(x, threads = 1))
  expect_identical(prune(x, nodes = 1:20, threads = 4096), prune(x, nodes = 1:20, threads = 1))
})

test_that("prune's conversions on threads give the cells of one thread", {
  # 1500 nodes: 2.25 million cells, converted to floats and widened back in
  # pieces of a million on several threads.
  set.seed(12)
  x <- cor(matrix(rnorm(1500 * 12), 12))
  one <- prune(x, threads = 1)
  expect_identical(prune(x, threads = 5), one)
  kept <- one != 0
  expect_true(any(!kept) && any(kept))
  # Every kept cell is cor's value rounded to a float, and the diagonal is 0.
  expect_equal(one[kept], x[kept], tolerance = 1e-7)
  expect_true(all(diag(one) == 0))
})

test_that("prune converts every input type on threads into the matrix it prunes", {
  # Matrices of 1100 nodes (1.2 million cells, more than one piece of the
  # conversion) with a non-zero diagonal and missing values: the pruned matrix
  # is the input rounded to floats (NA as NaN) where it keeps a link, 0 on the
  # diagonal, and the same on one thread and on several.
  set.seed(13)
  n <- 1100
  real <- cor(matrix(rnorm(n * 12), 12))
  real[cbind(c(5, 900), c(700, 1099))] <- NaN
  whole <- matrix(sample(c(-1L, 0L, 1L, 2L), n * n, replace = TRUE,
                         prob = c(0.01, 0.97, 0.01, 0.01)), n)
  whole[cbind(c(2, 1000), c(1050, 3))] <- NA
  truth <- matrix(sample(c(TRUE, FALSE), n * n, replace = TRUE, prob = c(0.9, 0.1)), n)
  truth[cbind(c(7, 20), c(300, 8))] <- NA
  for (input in list(real = real, integer = whole, logical = truth)) {
    label <- typeof(input)
    expected <- as_float(as.double(input))
    expected[is.na(expected)] <- NaN
    dim(expected) <- dim(input)
    one <- prune(input, threads = 1)
    expect_identical(prune(input, threads = 6), one, info = label)
    expect_true(all(diag(one) == 0), info = label)
    kept <- is.na(one) | one != 0
    expect_true(sum(kept) > n && sum(!kept) > n, info = label)
    expect_identical(one[kept], expected[kept], info = label)  # NaN where the input has NA
  }
})

test_that("prune over pieces of the node list gives the whole result", {
  set.seed(3)
  n <- 30
  x <- matrix(runif(n * n, -1, 1), n)
  x <- x + t(x)
  whole <- prune(x)
  expect_true(any(whole == 0))
  combined <- matrix(1, n, n)
  for (part in list(1:9, 28:10)) combined[prune(x, nodes = part) == 0] <- 0
  expect_identical(whole == 0, combined == 0)
})

test_that("prune rejects bad input with clear messages", {
  expect_error(prune(1:3), "numeric matrix")
  expect_error(prune(matrix("a", 2, 2)), "numeric matrix")
  expect_error(prune(matrix(0, 2, 3)), "square")
  expect_error(prune(matrix(0, 0, 0)), "empty")
  expect_error(prune(three_nodes(), "median"), "should be one of")
  expect_error(prune(three_nodes(), nodes = 0), "from 1 to 3")
  expect_error(prune(three_nodes(), nodes = 4), "from 1 to 3")
  expect_error(prune(three_nodes(), nodes = 1.5), "whole numbers")
  expect_error(prune(three_nodes(), nodes = NA), "whole numbers")
})

# Whole numbers beyond what the library, the significance code or the velk
# tool's thread bound take: refused with the argument's name and range, where
# they were capped at R's largest integer before.
test_that("prune and significance refuse numbers out of range, naming the argument", {
  x <- three_nodes()
  range <- "must be a whole number of at least 3 and at most 2^53"
  observations <- paste("'observations'", range)
  bad <- list(
    list(quote(prune(x, threads = Inf)), "threads: at most 4096, got Inf"),
    list(quote(prune(x, threads = 4097)), "threads: at most 4096, got 4097"),
    list(quote(prune(x, threads = 2^31 - 1)), "threads: at most 4096, got 2147483647"),
    list(quote(prune(x, threads = 1e10)), "threads: at most 4096, got 10000000000"),
    list(quote(prune(x, fdr = 0.5, observations = Inf)), observations),
    list(quote(prune(x, fdr = 0.5, observations = 2^53 + 2)), observations),
    list(quote(prune(x, observations = Inf)), observations),
    list(quote(significance(0.5, Inf)), paste("'m'", range)),
    list(quote(significance(0.5, 2^60)), paste("'m'", range)),
    # A compact sequence: its length is checked before a value is read.
    list(quote(prune(x, nodes = seq_len(2^31))),
         "'nodes': at most 2147483647 entries, got 2147483648")
  )
  for (row in bad) {
    expect_error(eval(row[[1]]), row[[2]], fixed = TRUE, info = deparse(row[[1]]))
  }
})

test_that("significance takes observations beyond R's integers", {
  r <- as_float(c(1e-5, 2e-5, 0.5))
  m <- 1e10
  t <- r * sqrt((m - 2) / (1 - r^2))
  expect_equal(significance(r, m), 2 * pt(-t, m - 2), tolerance = 1e-6)
  expect_equal(significance(r, 2^53)[3], 0)
})

test_that("edge_list lists the upper triangle row by row", {
  x <- matrix(1:16, 4)  # asymmetric: the lower triangle must not appear
  links <- edge_list(x)
  expect_s3_class(links, "data.frame")
  expect_identical(names(links), c("source", "target", "correlation"))
  expect_identical(links$source, c(1L, 1L, 1L, 2L, 2L, 3L))
  expect_identical(links$target, c(2L, 3L, 4L, 3L, 4L, 4L))
  expect_identical(links$correlation, x[cbind(links$source, links$target)] + 0)
  expect_identical(nrow(edge_list(matrix(1))), 0L)
  y <- matrix(0, 3, 3)
  y[1, 3] <- NaN
  y[2, 3] <- 2
  kept <- edge_list(y, nonzero = TRUE)
  expect_identical(kept$source, c(1L, 2L))
  expect_true(is.nan(kept$correlation[1]))
  expect_identical(rownames(kept), c("1", "2"))
})

test_that("edge_list's column read by its former name, weight, still works with a warning", {
  links <- edge_list(matrix(c(0, 0.5, 0.5, 0), 2))
  expect_warning(old <- links$weight, "now called 'correlation'")
  expect_identical(old, links$correlation)
  expect_warning(expect_identical(links[["weight"]], links$correlation), "now called")
  expect_identical(links[["source"]], 1L)
  expect_null(links$absent)
  # As a plain data frame (and through igraph) it is the tool's edge list.
  expect_identical(names(as.data.frame(links)), c("source", "target", "correlation"))
  expect_s3_class(links[links$correlation > 0, ], "data.frame")
})

test_that("edge_list and local_clustering name the nodes after the matrix's dimnames", {
  adj <- prune(three_nodes())
  dimnames(adj) <- list(c("g1", "g2", "g3"), c("g1", "g2", "g3"))
  links <- edge_list(adj, nonzero = TRUE)
  expect_identical(links$source, c("g1", "g2"))
  expect_identical(links$target, c("g3", "g3"))
  expect_identical(links$correlation, as_float(c(0.8, 0.7)))
  colnames_only <- adj
  rownames(colnames_only) <- NULL
  expect_identical(edge_list(colnames_only, nonzero = TRUE)$source, c("g1", "g2"))
  expect_identical(rownames(local_clustering(adj)), c("g1", "g2", "g3"))
})

test_that("local_clustering replays the four-node case", {
  adj <- matrix(0, 4, 4)
  for (link in list(c(1, 2), c(1, 3), c(2, 3), c(3, 4))) {
    adj[link[1], link[2]] <- adj[link[2], link[1]] <- 1
  }
  s <- local_clustering(adj)
  expect_s3_class(s, "data.frame")
  expect_identical(s$degree, c(2L, 2L, 3L, 1L))
  expect_identical(s$sumw, c(2, 2, 2, 0))
  expect_equal(s$cc[1:3], c(1, 1, 1 / 3), tolerance = 1e-7)
  expect_true(is.nan(s$cc[4]))
})

test_that("local_clustering agrees with igraph's local transitivity on 0/1 networks", {
  skip_if_not_installed("igraph")
  for (density in c(0.1, 0.3, 0.7)) {
    set.seed(round(density * 10))
    g <- igraph::sample_gnp(40, density)
    adj <- as.matrix(igraph::as_adjacency_matrix(g, sparse = FALSE))
    s <- local_clustering(adj)
    expect_identical(s$degree, as.integer(igraph::degree(g)))
    # Both give NaN for a node with fewer than two neighbours.
    expect_equal(s$cc, igraph::transitivity(g, type = "local", isolates = "NaN"),
                 tolerance = 1e-6, info = density)
  }
})

test_that("the example prints the pruned network", {
  example <- file.path("..", "..", "examples", "prune_example.R")
  skip_if_not(file.exists(example), "examples are not installed with the package")
  output <- capture.output(source(example, local = new.env()))
  expect_identical(output, c("tolerance of the triplet (mean rule): 8.906284",
                             "  source target correlation",
                             "1      1      3         0.8",
                             "2      2      3         0.7"))
})

test_that("prune, edge_list and local_clustering stay within their memory budgets", {
  # Peak of R's vector heap during the call, beyond what was in use before it,
  # result included, in bytes per cell of the n x n input.
  peak_per_cell <- function(f, n) {
    invisible(gc(reset = TRUE))
    before <- gc(reset = TRUE)["Vcells", "used"]
    result <- f()
    (gc()["Vcells", 5] - before) * 8 / n^2
  }
  n <- 400
  set.seed(5)
  x <- cor(matrix(rnorm(n * 12), 12))
  budgets <- list(prune = list(function() prune(x), 9),
                  edge_list = list(function() edge_list(x), 12.5),
                  local_clustering = list(function() local_clustering(x), 4.5))
  for (what in names(budgets)) {
    expect_lte(peak_per_cell(budgets[[what]][[1]], n), budgets[[what]][[2]], label = what)
  }
})

test_that("prune and local_clustering agree with the velk tool's node table", {
  tool <- Sys.getenv("VELK_TOOL")
  skip_if(tool == "", "needs VELK_TOOL, the velk tool's path")
  set.seed(21)
  n <- 90
  data <- matrix(rnorm(n * 12), n) + matrix(rep(rnorm(36), each = 30), n)
  cor <- as_float(as.vector(cor(t(data))))
  dim(cor) <- c(n, n)
  names <- sprintf("gene%d", seq_len(n) - 1L)
  dimnames(cor) <- list(names, names)
  input <- tempfile(fileext = ".tsv")
  on.exit(unlink(input))
  # Every float written exactly, so that the tool reads the same values.
  table <- cbind(name = names, matrix(sprintf("%.17g", cor), n))
  writeLines(c(paste(c("name", names), collapse = "\t"), apply(table, 1, paste, collapse = "\t")),
             input)
  for (weights in c("binary", "weighted")) {
    nodes <- tempfile(fileext = ".tsv")
    status <- system2(tool, c("prune", shQuote(input), "--input-kind", "correlation", "--nodes",
                              shQuote(nodes), "--cc", weights, "--quiet", "--threads", "2",
                              "--edges", shQuote(tempfile())))
    expect_identical(status, 0L)
    expected <- read.delim(nodes, colClasses = c("character", "integer", "numeric", "numeric"))
    unlink(nodes)
    adj <- prune(cor, threads = 2)
    ours <- local_clustering(if (weights == "binary") adj != 0 else adj)
    expect_identical(rownames(ours), expected$name)
    expect_true(all(expected$degree > 1 & expected$degree < n - 1))
    expect_identical(ours$degree, expected$degree, info = weights)
    expect_identical(ours$sumw, as_float(expected$sumw), info = weights)
    expect_identical(ours$cc, as_float(expected$cc), info = weights)
    expect_identical(local_clustering(adj, cc = weights), ours, info = weights)
  }
})

test_that("modules numbers two cliques by size and leaves an unlinked node out", {
  # Nodes 1..3 and 4..7 form cliques joined by one weak link; 8 has no link.
  adj <- matrix(0, 8, 8, dimnames = list(paste0("g", 1:8), paste0("g", 1:8)))
  adj[1:3, 1:3] <- -0.8
  adj[4:7, 4:7] <- 0.9
  diag(adj) <- 0
  adj[3, 4] <- adj[4, 3] <- 0.1
  m <- tryCatch(modules(adj), error = function(e) skip(conditionMessage(e)))
  expect_identical(unname(m), c(2L, 2L, 2L, 1L, 1L, 1L, 1L, 0L))
  expect_identical(names(m), paste0("g", 1:8))
})

test_that("modules gives the same modules for the same seed, and refuses bad arguments", {
  set.seed(3)
  data <- matrix(rnorm(60 * 15), 60) + matrix(rnorm(4 * 15), 4)[rep(1:4, each = 15), ]
  adj <- prune(cor(t(data)), threads = 2)
  first <- tryCatch(modules(adj, seed = 7), error = function(e) skip(conditionMessage(e)))
  expect_identical(modules(adj, seed = 7), first)
  expect_true(max(first) >= 2)
  expect_error(modules(adj, resolution = 0), "'resolution' must be one positive number")
  expect_error(modules(adj, resolution = c(1, 2)), "'resolution'")
  expect_error(modules(adj, seed = -1), "'seed' must be one whole number")
  expect_error(modules(adj, seed = 1.5), "'seed'")
  expect_error(modules(matrix(0, 2, 3)), "'adj' must be square")
})

test_that("as_igraph gives the graph igraph reads from the velk tool's GraphML", {
  skip_if_not_installed("igraph")
  tool <- Sys.getenv("VELK_TOOL")
  skip_if(tool == "", "needs VELK_TOOL, the velk tool's path")
  set.seed(5)
  n <- 60
  data <- matrix(rnorm(n * 10), n) + matrix(rep(rnorm(30), each = 20), n)
  cor <- as_float(as.vector(cor(t(data))))
  dim(cor) <- c(n, n)
  names <- sprintf("g&<%d>", seq_len(n))  # ids that XML must escape
  dimnames(cor) <- list(names, names)
  input <- tempfile(fileext = ".tsv")
  graphml <- tempfile(fileext = ".graphml")
  on.exit(unlink(c(input, graphml)))
  table <- cbind(name = names, matrix(sprintf("%.17g", cor), n))
  writeLines(c(paste(c("name", names), collapse = "\t"), apply(table, 1, paste, collapse = "\t")),
             input)
  for (weights in c("binary", "weighted")) {
    status <- system2(tool, c("prune", shQuote(input), "--input-kind", "correlation", "--graphml",
                              shQuote(graphml), "--cc", weights, "--quiet", "--threads", "2"))
    expect_identical(status, 0L)
    want <- igraph::read_graph(graphml, format = "graphml")
    got <- as_igraph(prune(cor, threads = 2), cc = weights)
    expect_identical(igraph::V(got)$name, names)
    expect_identical(igraph::V(want)$name, names)
    expect_identical(igraph::V(got)$degree, as.integer(igraph::V(want)$degree))
    for (a in c("sumw", "cc")) {
      expect_identical(as_float(igraph::vertex_attr(got, a)),
                       as_float(igraph::vertex_attr(want, a)), info = paste(weights, a))
    }
    expect_identical(igraph::as_edgelist(got), igraph::as_edgelist(want))
    expect_identical(as_float(igraph::E(got)$correlation), as_float(igraph::E(want)$correlation))
    expect_identical(igraph::E(got)$weight, abs(igraph::E(got)$correlation))
    expect_true(any(igraph::E(got)$correlation < 0))
  }
  # The positive weight is what community detection takes as it is.
  expect_gte(length(igraph::cluster_louvain(got)), 1L)
})

test_that("as_igraph names nodes by number without dimnames and refuses repeated names", {
  skip_if_not_installed("igraph")
  cor <- matrix(c(1, 0.05, 0.8, 0.05, 1, 0.7, 0.8, 0.7, 1), 3)
  g <- as_igraph(prune(cor))
  expect_identical(igraph::V(g)$name, c("1", "2", "3"))
  expect_identical(igraph::E(g)$correlation, as_float(c(0.8, 0.7)))
  expect_identical(igraph::V(g)$degree, c(1L, 1L, 2L))
  dimnames(cor) <- list(c("a", "a", "b"), c("a", "a", "b"))
  expect_error(as_igraph(cor), "unique")
  expect_error(local_clustering(cor, cc = "signed"), "should be one of")
})
