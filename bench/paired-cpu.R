# CPU seconds of two prior settings fitted on the same replicates of the
# suite's designs (bench/designs.R) or of the binary design's cells
# (bench/binary-design.R: common-500, flat-rare-500, ...), one after the
# other in one process and in alternating order, so that both see the same
# load: the geometric mean of the per-replicate ratio (second over first)
# per design. Fits as the suite calls them (orvex() with its defaults but
# the setting, one core, chains one after another, the propensity model
# included); a setting's elements are orvex_prior()'s arguments or, the
# others, orvex()'s.
#
#   Rscript bench/paired-cpu.R <lib> <reps> [--cells a,b] [--worker k/K]
#       [--systems <name of the comparison>]
#       [--priors 'list(default = list(), sampled = list(sample_depth_tau = TRUE))']
#
# Replicates are saved under build/paired-cpu/<name>/ as they finish;
# `--report` prints the table from them.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "designs.R"))
source(file.path(root, "bench", "binary-design.R"))
cl <- command_line(c("--cells" = paste(names(suite_designs), collapse = ","), "--worker" = "1/1",
                     "--systems" = "depth",
                     "--priors" = "list(default = list(), sampled = list(sample_depth_tau = TRUE))"))
st <- study_settings(cl, root, file.path("paired-cpu", cl$values[["--systems"]]))
.libPaths(c(st$lib, .libPaths()))
priors <- eval(parse(text = cl$values[["--priors"]]))

# A setting's elements that orvex_prior() takes make the prior; the others
# (n_trees_tau = 25, say) go to orvex() itself.
fit_cpu <- function(d, seed, setting) {
  in_prior <- names(setting) %in% names(formals(orvex::orvex_prior))
  prior <- do.call(orvex::orvex_prior, setting[in_prior])
  t <- system.time(suppressWarnings(do.call(orvex::orvex, c(
    list(d$y, d$z, d$x, prior = prior, seed = seed, cores = 1, progress = FALSE), setting[!in_prior]))))
  t[["user.self"]] + t[["sys.self"]]
}

if (!cl$report) {
  run_replicates(st$out_dir, st$systems[1L], st$cells, st$reps, st$worker, function(job) {
    binary <- !job$cell %in% names(suite_designs)
    seed <- if (binary) job$rep else design_seed(job$cell, job$rep)
    d <- if (binary) binary_cell_data(job$cell, job$rep) else suite_designs[[job$cell]](seed)
    order <- if (job$rep %% 2L) seq_along(priors) else rev(seq_along(priors))
    cpu <- setNames(numeric(length(priors)), names(priors))
    for (k in order) cpu[k] <- fit_cpu(d, seed, priors[[k]])
    data.frame(t(cpu), seconds = sum(cpu))
  })
}
rows <- load_replicates(st$out_dir, st$reps, st$cells, st$systems[1L])
tab <- do.call(rbind, lapply(split(rows, rows$cell), function(x) {
  l <- log(x[[names(priors)[2L]]] / x[[names(priors)[1L]]])
  data.frame(design = x$cell[1L], reps = nrow(x), first_s = mean(x[[names(priors)[1L]]]),
             second_s = mean(x[[names(priors)[2L]]]), ratio = exp(mean(l)),
             se = exp(mean(l)) * stats::sd(l) / sqrt(length(l)))
}))
markdown(tab[order(match(tab$design, st$cells)), ])
