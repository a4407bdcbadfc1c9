# What `n_draws = "auto"` costs a user: each fit run as a user calls it,
# `orvex(y, z, x, n_draws = "auto", seed = s)` (4 chains, one after another
# on one core), on designs of the suite (bench/designs.R, the data and seeds
# of bench/suite.R), beside the default fit of 1,000 draws per chain. Per fit:
# CPU seconds, iterations per chain after the burn-in, draws kept per chain
# and the thinning, the size of the saved fit (saveRDS) and the process's
# peak resident memory, the rule that ended the sampling, whether summary()
# still warns, and the ATE's error and interval. Each fit runs in a process of
# its own, so that the peak memory is that fit's.
#
#   Rscript bench/auto-size.R <lib> [reps] [--cells a,b] [--systems auto,default]
#       [--label name] [--report]
#
# Rows are saved under build/auto-size/<label>/ (label: the library's name,
# say "before" and "after" for two builds), and a later run resumes.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "designs.R"))

args <- commandArgs(trailingOnly = TRUE)
if (identical(args[1L], "--one")) {
  # One fit: --one <lib> <cell> <rep> <system> <file>
  .libPaths(c(args[2L], .libPaths()))
  cell <- args[3L]
  rep <- as.integer(args[4L])
  system <- args[5L]
  seed <- design_seed(cell, rep)
  d <- suite_designs[[cell]](seed)
  draws <- if (system == "auto") "auto" else 1000L
  warned <- FALSE
  t <- system.time(fit <- withCallingHandlers(
    orvex::orvex(d$y, d$z, d$x, n_draws = draws, seed = seed, cores = 1, progress = FALSE),
    warning = function(w) invokeRestart("muffleWarning")))
  s <- withCallingHandlers(summary(fit), warning = function(w) {
    if (grepl("may not have converged", conditionMessage(w), fixed = TRUE)) warned <<- TRUE
    invokeRestart("muffleWarning")
  })
  ate <- orvex:::average_draws(fit, list(seq_len(fit$n)))
  q <- stats::quantile(ate, c(0.025, 0.975), type = 5)
  file <- tempfile(fileext = ".rds")
  saveRDS(fit, file)
  status <- readLines("/proc/self/status")
  peak_kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  saveRDS(data.frame(cell = cell, rep = rep, system = system,
                     cpu_s = t[["user.self"]] + t[["sys.self"]],
                     iterations = orvex:::chain_iterations(fit) - 500L,
                     kept = fit$n_draws, thin = fit$thin,
                     rule = if (is.null(fit$stopping)) "fixed" else fit$stopping$rule,
                     warned = warned, file_mb = file.size(file) / 2^20, peak_mb = peak_kb / 1024,
                     ate_error = mean(ate) - mean(d$tau),
                     covered = q[[1L]] <= mean(d$tau) && mean(d$tau) <= q[[2L]]),
          args[6L])
  quit(save = "no")
}

cl <- command_line(c("--cells" = "hmc-linear-250,nw-A-250,hmc-nonlinear-500,wa-1000",
                     "--systems" = "auto,default", "--label" = "after"))
report <- cl$report
values <- cl$values
args <- cl$positional
if (length(args) < 1L) stop("usage: Rscript bench/auto-size.R <lib> [reps] [options]")
lib <- normalizePath(args[1L])
reps <- if (length(args) > 1L) as.integer(args[2L]) else 5L
cells <- strsplit(values[["--cells"]], ",")[[1L]]
systems <- strsplit(values[["--systems"]], ",")[[1L]]
out_dir <- file.path(root, "build", "auto-size", values[["--label"]])
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)

if (!report) {
  for (rep in seq_len(reps)) for (cell in cells) for (system in systems) {
    file <- file.path(out_dir, sprintf("%s-%s-%03d.rds", cell, system, rep))
    if (file.exists(file)) next
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(script, "--one", lib, cell, rep, system, file))
    if (status != 0L || !file.exists(file)) stop("the fit of ", cell, " ", system, " ", rep, " failed")
    cat(cell, system, rep, "\n")
  }
}

rows <- do.call(rbind, lapply(list.files(file.path(root, "build", "auto-size"), "\\.rds$",
                                         recursive = TRUE, full.names = TRUE), function(f) {
  cbind(label = basename(dirname(f)), readRDS(f))
}))
rows <- rows[rows$rep <= reps & rows$cell %in% cells, , drop = FALSE]
key <- interaction(rows$cell, rows$system, rows$label, drop = TRUE, lex.order = TRUE)
table <- do.call(rbind, lapply(split(rows, key), function(r) {
  data.frame(cell = r$cell[1L], system = r$system[1L], label = r$label[1L], reps = nrow(r),
             cpu_s = stats::median(r$cpu_s), iterations = stats::median(r$iterations),
             kept = stats::median(r$kept), thin = stats::median(r$thin),
             file_mb = stats::median(r$file_mb), peak_mb = stats::median(r$peak_mb),
             converged = mean(r$rule == "converged"), passed = mean(!r$warned),
             ate_rmse = sqrt(mean(r$ate_error^2)), ate_cover = mean(r$covered))
}))
fmt <- function(v) {
  if (!is.numeric(v)) return(v)
  formatC(v, format = "f", digits = if (all(v == round(v))) 0L else 3L)
}
out <- as.data.frame(lapply(table, fmt))
cat(paste0("| ", paste(names(out), collapse = " | "), " |\n|",
           paste(rep("---", ncol(out)), collapse = "|"), "|\n"),
    paste0("| ", apply(out, 1L, paste, collapse = " | "), " |\n"), sep = "")
