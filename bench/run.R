# Benchmarks of the fit, prediction and the average effect. Each job runs in
# a child R process under /usr/bin/time -v (peak resident memory); times are
# CPU times (user + system) of the .Call alone, medians over the repetitions.
#
#   Rscript bench/run.R [--quick]      (package installed by bench/run.sh)
#
# Fit cost is reported per iteration and as ns per observation per tree
# update: time / (iterations * (n * M_mu + n_treat * M_tau)), since each
# iteration updates every mu tree over all n observations and every tau tree
# over the n_treat treated ones. Burn-in iterations are included.
# Reader cost is ns per tree per observation: time / (draws * M * n).
# Memory per observation per tree is (peak - peak of the same process that
# only builds the inputs) / (n * (M_mu + M_tau)).
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
data_dir <- Sys.getenv("BENCH_DIR", file.path(here, "..", "build", "bench", "data"))
dir.create(data_dir, recursive = TRUE, showWarnings = FALSE)
Sys.setenv(BENCH_DIR = normalizePath(data_dir))

child <- function(kind, n, M_mu, M_tau, iters, reps, setup = FALSE) {
  err <- tempfile()
  out <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"),
                                    file.path(here, "child.R"), kind, n, M_mu, M_tau,
                                    iters, reps, if (setup) "setup"),
                 stdout = TRUE, stderr = err)
  e <- readLines(err)
  rss <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", e, value = TRUE)))
  if (!length(rss)) stop("job failed: ", paste(c(out, e), collapse = "\n"))
  times <- scan(text = sub("^times", "", grep("^times", out, value = TRUE)), quiet = TRUE)
  info <- trimws(sub("^info", "", grep("^info", out, value = TRUE)))
  list(times = times, rss = rss * 1024, info = info)
}

# kind, n, M_mu, M_tau, iterations or draws, repetitions
jobs <- if (quick) {
  list(list("fit", 1000, 200, 50, 20, 3), list("fit", 10000, 200, 50, 20, 1),
       list("fit", 10000, 50, 12, 20, 1),
       list("predict", 10000, 250, 1, 50, 1), list("satt", 10000, 250, 1, 50, 1))
} else {
  list(list("fit", 1000, 200, 50, 40, 5), list("fit", 10000, 200, 50, 40, 3),
       list("fit", 100000, 200, 50, 40, 2),
       list("fit", 10000, 50, 12, 40, 3), list("fit", 10000, 100, 25, 40, 3),
       list("predict", 10000, 250, 1, 500, 3), list("satt", 10000, 250, 1, 500, 3))
}

rows <- list()
for (j in jobs) {
  names(j) <- c("kind", "n", "M_mu", "M_tau", "iters", "reps")
  r <- do.call(child, j)
  base <- do.call(child, c(j, setup = TRUE))
  med <- median(r$times)
  extra <- max(r$rss - base$rss, 0)
  if (j$kind == "fit") {
    n_treat <- j$n %/% 2
    updates <- j$iters * (j$n * j$M_mu + n_treat * j$M_tau)
    trees <- sprintf("%d + %d", j$M_mu, j$M_tau)
    per_iter <- sprintf("%.4f", med / j$iters)
    ns <- 1e9 * med / updates
    bytes <- extra / (j$n * (j$M_mu + j$M_tau))
    what <- sprintf("%d iterations", j$iters)
  } else {
    trees <- sprintf("%d", j$M_mu)
    per_iter <- ""
    ns <- 1e9 * med / (j$iters * j$M_mu * j$n)
    bytes <- NA
    what <- sprintf("%d draws", j$iters)
  }
  row <- data.frame(kind = j$kind, n = format(j$n, scientific = FALSE), trees = trees,
                    work = what, reps = length(r$times), median_s = sprintf("%.3f", med),
                    s_per_iter = per_iter, ns_unit = sprintf("%.2f", ns),
                    peak_MB = sprintf("%.1f", r$rss / 2^20),
                    extra_MB = sprintf("%.1f", extra / 2^20),
                    bytes_obs_tree = if (is.na(bytes)) "" else sprintf("%.2f", bytes),
                    note = r$info)
  print(row, row.names = FALSE)
  rows[[length(rows) + 1]] <- row
}
tab <- do.call(rbind, rows)

md <- c("# Benchmark results", "",
        sprintf("%s, %s, R %s, %s mode, %s version.", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
                Sys.info()[["machine"]], getRversion(), if (quick) "quick" else "full",
                Sys.getenv("BENCH_VARIANT", "current")),
        "",
        "ns_unit: fit, ns per observation per tree update (time / (iterations * (n * M_mu + n_treat * M_tau)), burn-in included);",
        "readers, ns per tree per observation (time / (draws * trees * n)). Times are CPU seconds (user + system) of the call, medians over reps.",
        "extra_MB: peak resident memory above the same process building only the inputs.",
        "bytes_obs_tree: extra memory / (n * (M_mu + M_tau)).", "",
        paste0("| ", paste(names(tab), collapse = " | "), " |"),
        paste0("|", paste(rep("---", ncol(tab)), collapse = "|"), "|"),
        apply(tab, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
# The other benchmarks keep their figures in sections of their own below this
# table; they are carried over as they stand.
out <- file.path(here, Sys.getenv("BENCH_RESULTS", "results.md"))
old <- if (file.exists(out)) readLines(out) else character(0)
sections <- grep("^## ", old)
if (length(sections)) md <- c(md, "", old[sections[1L]:length(old)])
writeLines(md, out)
cat("", md, sep = "\n")
