# Acceptance rates of each tree move, per ensemble, on the Hahn, Murray and
# Carvalho (2020) design: the first replicates of each heterogeneous-effect
# cell of bench/mixing.R (the same data and seeds), fitted as its default
# configuration and as change_shift (`orvex_moves(change = 0.4, leaf_shift =
# TRUE)`), 4 chains x (500 + 1,000), the logistic score. The sampler counts
# its proposals and acceptances when asked (the list form's `count_moves`);
# this script asks through a trace on the package's call of the sampler, which
# changes no draw.
#
#   Rscript bench/moves.R <lib> [reps]

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "mixing-study.R"))
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/moves.R <lib> [reps]")
library(orvex, lib.loc = args[[1L]])
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 5L

counts <- list()
trace("native_fit", where = asNamespace("orvex"), print = FALSE,
      tracer = quote(a$count_moves <- TRUE),
      exit = quote(counts[[length(counts) + 1L]] <<- returnValue()$move_counts))

configs <- list(default = orvex_moves(), change_shift = orvex_moves(change = 0.4, leaf_shift = TRUE))
cells <- c("linear-250", "nonlinear-250", "linear-500", "nonlinear-500")
rows <- list()
for (cell in cells) {
  parts <- strsplit(cell, "-")[[1L]]
  for (rep in seq_len(reps)) {
    seed <- cell_seed(cell, rep)
    d <- hmc_data(as.integer(parts[2L]), parts[1L], seed, "heterogeneous")
    for (name in names(configs)) {
      counts <- list()
      fit <- suppressWarnings(orvex(d$y, d$z, d$x, pihat = "glm", seed = seed, cores = 1,
                                    progress = FALSE, moves = configs[[name]]))
      total <- Reduce(`+`, counts)
      for (ens in rownames(total)) {
        m <- total[ens, ]
        rows[[length(rows) + 1L]] <- data.frame(
          cell = cell, config = name, ensemble = ens,
          grow = m[["grow_accepted"]] / m[["grow_proposed"]],
          prune = m[["prune_accepted"]] / m[["prune_proposed"]],
          change = if (m[["change_proposed"]] > 0) m[["change_accepted"]] / m[["change_proposed"]] else NA)
      }
    }
  }
  cat(format(Sys.time(), "%H:%M:%S"), cell, "\n")
}
res <- do.call(rbind, rows)
table <- aggregate(cbind(grow, prune, change) ~ cell + config + ensemble, data = res,
                   FUN = mean, na.action = na.pass)
table <- table[order(match(table$cell, cells), table$config, table$ensemble), ]
cat("| cell | config | ensemble | grow | prune | change |\n|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(table))) {
  r <- table[i, ]
  cat(sprintf("| %s | %s | %s | %.3f | %.3f | %s |\n", r$cell, r$config, r$ensemble, r$grow, r$prune,
              if (is.na(r$change)) "-" else sprintf("%.3f", r$change)))
}
