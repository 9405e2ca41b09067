# Peak memory and thread scaling of prune() (R), for the closing figures.
#
#   Rscript bench/bindings/prune_memory_threads.R [n]     (default n = 3000)
#
# Needs the velk package installed. Memory: the peak of R's vector heap
# (gc()'s "max used") and the growth of the process's peak RSS (VmHWM, reset
# through /proc/self/clear_refs) during one call, per matrix cell beyond the
# caller's matrix. Times: one call per thread count on a loaded machine, so
# only the ratios between them mean anything.
library(velk)
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 3000L
set.seed(1)
data <- matrix(rnorm(n * 30), n) + matrix(rep(rnorm(30 * 30), each = ceiling(n / 30)), ncol = 30)[seq_len(n), ]
cor <- cor(t(data))
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
invisible(gc(reset = TRUE))
before <- gc(reset = TRUE)["Vcells", "used"]
rss_before <- status_kb("VmRSS")
writeLines("5", "/proc/self/clear_refs")  # resets VmHWM to the current RSS
reference <- prune(cor, threads = 1)
cat(sprintf("prune n=%d: gc peak %.2f bytes/cell, RSS peak growth %.2f bytes/cell (result: 8)\n",
            n, (gc()["Vcells", 5] - before) * 8 / n^2, (status_kb("VmHWM") - rss_before) * 1024 / n^2))
for (threads in c(1, 2, 4, 8)) {
  seconds <- system.time(result <- prune(cor, threads = threads))[["elapsed"]]
  cat(sprintf("prune threads=%d: %.3f s, identical to 1 thread: %s\n", threads, seconds,
              identical(result, reference)))
}
