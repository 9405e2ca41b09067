#!/usr/bin/env Rscript
# How precise the networks of `velk prune` are on data whose true network is
# known, side by side with the methods users pick instead.
#
# Data: Gaussian graphical models from huge::huge.generator (graph types hub,
# cluster and scale-free), and a nonlinear regulator -> target model written
# here (Hill functions and noise). Each method's network is scored against the
# true undirected graph: precision, recall, F1, precision at the true link
# count (the top-T pairs of the method's scores), AUPR (over every pair, by
# the method's scores; pairs a method leaves out tie at the bottom) and the
# wall time.
#
# Methods:
#   velk             velk prune (mean rule)
#   velk-select      velk prune --select auto (the cut of the largest estimated F1)
#   velk-select-fdr  velk prune --select auto --select-fdr 0.05 (Benjamini-Hochberg)
#   velk-max-fdr     velk prune --rule max --fdr 0.05
#   mb-stars         huge neighbourhood selection, 20 penalties, the path cut by
#                    StARS (10 subsamples)
#   glasso-ric/-stars huge graphical lasso, cut by StARS (RIC at 500 variables,
#                    where StARS is too slow for a short run)
#   wgcna-topk       WGCNA adjacency (|r|^6), each variable's K = 3 strongest
#                    links
#   aracne           parmigene ARACNE on k-NN mutual information
#   cor-bh           correlation with Benjamini-Hochberg at 0.05 over all pairs
# velk runs on one thread (--threads 1), as the peers do.
#
# The peers come from Debian, outside the project's package list (CI does not
# need them):
#   apt-get install -y r-cran-huge r-cran-parmigene r-cran-wgcna r-cran-glasso
#
# Usage: Rscript bench/select_accuracy.R VELK [--full] [--out FILE]
#          [--variables 100,500] [--observations 50,200,1000]
#          [--models hub,cluster,scale-free,nonlinear] [--seeds 1,2,3] [--no-peers]
#   VELK     the velk program (e.g. build/release/tools/velk/velk)
#   --full   100 and 500 variables x 50, 200, 1,000 observations x seeds 1-3
#            (default: 100 variables, seed 1: about 15 minutes, most of it
#            the peers')
#   --out    also write every row as TSV (rewritten after each data set)
#   --no-peers  velk's rows only (the peers' do not change with velk)
#   the others run a subset of the grid
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/select_accuracy.R VELK [--full] [--out FILE]")
velk <- args[[1]]
full <- "--full" %in% args
with_peers <- !("--no-peers" %in% args)
out_file <- if ("--out" %in% args) args[[which(args == "--out") + 1]] else NULL

suppressPackageStartupMessages({
  library(huge)
  library(parmigene)
  library(WGCNA)
})
options(stringsAsFactors = FALSE)

listed <- function(flag, default) {
  if (!(flag %in% args)) return(default)
  strsplit(args[[which(args == flag) + 1]], ",", fixed = TRUE)[[1]]
}
sizes <- as.numeric(listed("--variables", if (full) c(100, 500) else 100))
observations <- as.numeric(listed("--observations", c(50, 200, 1000)))
seeds <- as.numeric(listed("--seeds", if (full) 1:3 else 1))
graphs <- c("hub", "cluster", "scale-free")
tmp <- tempfile("velk-select-")
dir.create(tmp)

# The true network of the nonlinear model: 20 % of the variables regulate,
# each target has one or two regulators, activating or repressing through a
# Hill function; regulators are log-normal.
nonlinear <- function(n, p, seed) {
  set.seed(seed)
  regs <- max(2, round(p / 5))
  x <- matrix(0, n, p)
  truth <- matrix(FALSE, p, p)
  x[, 1:regs] <- exp(matrix(rnorm(n * regs, sd = 0.8), n, regs))
  hill <- function(r, k, h, up) if (up) r^h / (k^h + r^h) else k^h / (k^h + r^h)
  for (t in (regs + 1):p) {
    parents <- sample(regs, sample(1:2, 1))
    signal <- 0
    for (r in parents) {
      signal <- signal + hill(x[, r], median(x[, r]), runif(1, 2, 4), runif(1) < 0.6)
      truth[r, t] <- truth[t, r] <- TRUE
    }
    x[, t] <- signal + rnorm(n, sd = 0.15)
  }
  list(data = x, truth = truth)
}

gaussian <- function(n, p, graph, seed) {
  set.seed(seed)
  g <- suppressMessages(huge.generator(n = n, d = p, graph = graph, verbose = FALSE))
  list(data = g$data, truth = as.matrix(g$theta) != 0)
}

# Scores: precision, recall, F1 of the selected set; precision at T and AUPR
# from the scores (every pair of the upper triangle, selected or not).
score <- function(selected, weight, truth) {
  up <- upper.tri(truth)
  t <- truth[up]
  s <- selected[up]
  w <- ifelse(s, abs(weight[up]), 0)
  tp <- sum(s & t)
  precision <- if (sum(s) > 0) tp / sum(s) else 0
  recall <- tp / sum(t)
  f1 <- if (tp > 0) 2 * precision * recall / (precision + recall) else 0
  ord <- order(-w, seq_along(w))
  top <- ord[seq_len(sum(t))]
  p_at_t <- sum(t[top] & w[top] > 0) / sum(t)
  # AUPR: average precision over the ranked pairs with a score above 0.
  ranked <- ord[w[ord] > 0]
  hits <- cumsum(t[ranked])
  aupr <- if (length(ranked) > 0) sum((hits / seq_along(ranked))[t[ranked]]) / sum(t) else 0
  c(links = sum(s), precision = precision, recall = recall, F1 = f1, P_at_T = p_at_t,
    AUPR = aupr)
}

write_velk_table <- function(x, path) {
  m <- t(x)
  rownames(m) <- sprintf("v%d", seq_len(nrow(m)))
  colnames(m) <- sprintf("o%d", seq_len(ncol(m)))
  out <- data.frame(name = rownames(m), m, check.names = FALSE)
  write.table(out, path, sep = "\t", quote = FALSE, row.names = FALSE)
}

run_velk <- function(table, p, options) {
  edges <- file.path(tmp, "edges.tsv")
  time <- system.time(status <- system2(velk, c("prune", table, "--quiet", "--threads", "1",
                                                "--edges", edges, options),
                                        stdout = FALSE, stderr = FALSE))[["elapsed"]]
  if (status != 0) stop("velk failed: ", paste(options, collapse = " "))
  e <- read.delim(edges)
  sel <- matrix(FALSE, p, p)
  w <- matrix(0, p, p)
  i <- as.integer(sub("v", "", e$source))
  j <- as.integer(sub("v", "", e$target))
  sel[cbind(i, j)] <- sel[cbind(j, i)] <- TRUE
  w[cbind(i, j)] <- w[cbind(j, i)] <- abs(e$correlation)
  list(selected = sel, weight = w, time = time)
}

peers <- function(x, p) {
  out <- list()
  n <- nrow(x)
  # huge: the path, then the StARS (or RIC) cut.
  for (method in c("mb", "glasso")) {
    crit <- if (method == "glasso" && p > 100) "ric" else "stars"
    time <- system.time({
      path <- huge(x, method = method, nlambda = 20, verbose = FALSE)
      sel <- huge.select(path, criterion = crit, rep.num = 10, verbose = FALSE)
    })[["elapsed"]]
    adj <- as.matrix(sel$refit) != 0
    w <- if (method == "glasso") abs(as.matrix(sel$opt.icov)) else abs(cor(x)) * adj
    diag(w) <- 0
    out[[paste0(method, "-", crit)]] <- list(selected = adj, weight = w, time = time)
  }
  # WGCNA: the unsigned adjacency |r|^6, each variable's 3 strongest links.
  time <- system.time({
    a <- adjacency(x, power = 6)
    diag(a) <- 0
    keep <- matrix(FALSE, p, p)
    for (v in seq_len(p)) keep[v, order(-a[v, ])[1:3]] <- TRUE
    keep <- keep | t(keep)
  })[["elapsed"]]
  out[["wgcna-topk"]] <- list(selected = keep, weight = a, time = time)
  # ARACNE on k-NN mutual information.
  time <- system.time({
    mi <- knnmi.all(t(x))
    net <- aracne.a(mi, 0.05)
  })[["elapsed"]]
  out[["aracne"]] <- list(selected = net > 0, weight = net, time = time)
  # Correlation with Benjamini-Hochberg over all pairs.
  time <- system.time({
    r <- cor(x)
    tt <- abs(r) * sqrt((n - 2) / (1 - r^2))
    pv <- 2 * pt(tt, n - 2, lower.tail = FALSE)
    up <- upper.tri(r)
    q <- matrix(1, p, p)
    q[up] <- p.adjust(pv[up], "BH")
    q[lower.tri(q)] <- t(q)[lower.tri(q)]
    keep <- q <= 0.05
    diag(keep) <- FALSE
  })[["elapsed"]]
  out[["cor-bh"]] <- list(selected = keep, weight = abs(r), time = time)
  out
}

rows <- list()
models <- listed("--models", c(graphs, "nonlinear"))
for (p in sizes) for (n in observations) for (model in models) for (seed in seeds) {
  g <- if (model == "nonlinear") nonlinear(n, p, seed) else gaussian(n, p, model, seed)
  table <- file.path(tmp, "x.tsv")
  write_velk_table(g$data, table)
  results <- list(
    velk = run_velk(table, p, character()),
    "velk-select" = run_velk(table, p, c("--select", "auto")),
    "velk-select-fdr" = run_velk(table, p, c("--select", "auto", "--select-fdr", "0.05")),
    "velk-max-fdr" = run_velk(table, p, c("--rule", "max", "--fdr", "0.05")))
  if (with_peers) results <- c(results, peers(g$data, p))
  for (method in names(results)) {
    r <- results[[method]]
    s <- score(r$selected, r$weight, g$truth)
    rows[[length(rows) + 1]] <- data.frame(model = model, p = p, n = n, seed = seed,
                                           method = method, true_links = sum(g$truth) / 2,
                                           t(s), seconds = r$time)
  }
  message(sprintf("%s p=%d n=%d seed=%d done", model, p, n, seed))
  if (!is.null(out_file)) {
    write.table(do.call(rbind, rows), out_file, sep = "\t", quote = FALSE, row.names = FALSE)
  }
}
all <- do.call(rbind, rows)

# The table: means over the seeds, F1 (and time) per method.
agg <- aggregate(cbind(links, precision, recall, F1, P_at_T, AUPR, seconds) ~
                   model + p + n + method, data = all, FUN = mean)
agg <- agg[order(agg$p, match(agg$model, models), agg$n, agg$method), ]
fmt <- function(v, d) formatC(v, format = "f", digits = d)
cat("| model | p | n | method | links | precision | recall | F1 | P@T | AUPR | seconds |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|\n")
for (k in seq_len(nrow(agg))) {
  a <- agg[k, ]
  cat(sprintf("| %s | %d | %d | %s | %s | %s | %s | %s | %s | %s | %s |\n", a$model, a$p, a$n,
              a$method, fmt(a$links, 0), fmt(a$precision, 2), fmt(a$recall, 2), fmt(a$F1, 2),
              fmt(a$P_at_T, 2), fmt(a$AUPR, 2), fmt(a$seconds, 3)))
}

# F1 side by side, one line per data set (the README's table).
cat("\n| model | variables × observations | true links |",
    paste(unique(agg$method), collapse = " | "), "|\n")
cat("|---|---|---|", paste(rep("---", length(unique(agg$method))), collapse = "|"), "|\n")
for (p in sizes) for (model in models) for (n in observations) {
  s <- agg[agg$p == p & agg$model == model & agg$n == n, ]
  if (nrow(s) == 0) next
  f1 <- sapply(unique(agg$method), function(m) fmt(s$F1[s$method == m], 2))
  true <- mean(all$true_links[all$p == p & all$model == model & all$n == n])
  cat(sprintf("| %s | %d × %d | %.0f | %s |\n", model, p, n, true, paste(f1, collapse = " | ")))
}
unlink(tmp, recursive = TRUE)
