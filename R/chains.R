# Several chains: each runs on its own L'Ecuyer-CMRG stream, fixed by the seed
# and the chain's index, so the draws do not depend on where or in which order
# the chains run.

# Runs `expr` and puts the session's generator back as it was: kind and seed.
with_preserved_rng <- function(expr) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had_seed) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    if (had_seed) {
      # The kind is coded in the seed's first element and read back with it.
      assign(".Random.seed", seed, envir = env)
    } else {
      suppressWarnings(RNGkind(kind[1L], kind[2L], kind[3L]))
      if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
    }
  })
  expr
}

chain_streams <- function(seed, chains) {
  with_preserved_rng({
    set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
    streams <- vector("list", chains)
    streams[[1L]] <- get(".Random.seed", envir = globalenv())
    for (k in seq_len(chains)[-1L]) streams[[k]] <- parallel::nextRNGStream(streams[[k - 1L]])
    streams
  })
}

# Number of iterations a chain runs, burn-in included, from the n_burn,
# n_draws and thin of the sampler's arguments or of a fit.
chain_iterations <- function(args) args$n_burn + (args$n_draws - 1L) * args$thin + 1L

# One chain: the fit on the chain's stream, its trees packed by the sampler
# as it keeps them, so that no tree string is made and only the compact form
# travels back. `start` is the chain's stream (a `.Random.seed` value), or a
# list of the stream (`seed`) and, for a chain that goes on, the state it
# stopped in (`state`, as restore_state() gives it). The result holds the
# chain's state after its last iteration, with its stream's position.
# `progress(done, total)` is told when the chain starts and, by the sampler,
# as its iterations go by and after the last.
run_chain <- function(start, args, progress = NULL) {
  if (!is.list(start)) start <- list(seed = start)
  done <- if (is.null(start$state)) 0L else start$state$iteration
  total <- chain_iterations(args) - done
  args$pack_draws <- draws_per_chunk
  args$keep_state <- TRUE
  args$state <- start$state
  if (!is.null(progress)) progress(0L, total)
  run <- with_preserved_rng({
    assign(".Random.seed", start$seed, envir = globalenv())
    # About a hundred reports per chain: enough for a smooth bar, too few to
    # cost anything next to the iterations between them.
    run <- native_fit(args, progress, max(1L, total %/% 100L))
    run$state$seed <- get(".Random.seed", envir = globalenv())
    run
  })
  # Draws kept by this call, after those carried over from an unfinished
  # chunk, which the sampler packed again in front of them.
  packed <- args$n_draws - kept_draws(done, args) + length(start$state$carry_mu)
  run$mu <- packed_chain(run$mu, packed, args$n_trees_mu)
  run$tau <- packed_chain(run$tau, packed, args$n_trees_tau)
  run
}

# Number of kept draws among a chain's first `iterations` iterations.
kept_draws <- function(iterations, args) {
  if (iterations <= args$n_burn) return(0L)
  as.integer((iterations - args$n_burn - 1L) %/% args$thin + 1L)
}

# Functions sent to a node refer to the package's namespace; a node that
# cannot load it would otherwise fail with an obscure missing-function error.
check_cluster_nodes <- function(cluster) {
  ok <- unlist(parallel::clusterCall(cluster, function() requireNamespace("orvex", quietly = TRUE)))
  if (!all(ok)) {
    abort("package orvex cannot be loaded on every node of `cluster`: install it there or ",
          "set the nodes' library paths, e.g. parallel::clusterCall(cluster, .libPaths, .libPaths()).")
  }
}

chain_failed <- function(k, message) abort("chain ", k, " failed: ", message)

# Console lines of chain k, labelled.
relay_lines <- function(k, lines) {
  if (length(lines)) cat(paste0("chain ", k, ": ", lines, "\n"), sep = "")
}

# Whether the user has set a future plan other than sequential; the future
# package is then loaded already, so nothing is loaded to find out.
future_plan_set <- function() {
  isNamespaceLoaded("future") && !inherits(future::plan(), "sequential")
}

# Runs the chains and returns their results in chain order: on `cluster`, on
# futures when `follow_plan`, else in at most `cores` forked processes.
# `progress`, if given, is called as progress(chain, done, total) as chains
# report.
run_chains <- function(args, streams, cores, cluster, progress = NULL, follow_plan = FALSE) {
  cores <- min(cores, length(streams))
  if (!is.null(cluster)) return(run_on_cluster(cluster, args, streams, progress))
  if (follow_plan) return(run_on_futures(args, streams, progress))
  if (cores == 1L) {
    return(lapply(seq_along(streams), function(k) {
      run_chain(streams[[k]], args, if (!is.null(progress)) function(done, total) progress(k, done, total))
    }))
  }
  if (.Platform$OS.type == "windows") {
    cl <- parallel::makePSOCKcluster(cores)
    on.exit(parallel::stopCluster(cl))
    parallel::clusterCall(cl, .libPaths, .libPaths())
    return(run_on_cluster(cl, args, streams, progress))
  }
  run_forked(args, streams, cores, progress)
}

# A chain on a cluster node or a future's worker: its console lines and its
# error come back with its result, to be shown labelled by the caller. With
# `signal`, its progress is signalled as `orvex_progress` conditions, which
# the future framework relays to the caller while the chain runs (as
# "immediate" conditions).
chain_on_node <- function(k, streams, args, signal = FALSE) {
  lines <- character()
  con <- textConnection("lines", "w", local = TRUE)
  sink(con)
  progress <- if (signal) function(done, total) signal_progress(k, done, total)
  result <- tryCatch(list(value = run_chain(streams[[k]], args, progress)),
                     error = function(e) list(error = conditionMessage(e)))
  sink()
  close(con)
  c(result, list(lines = lines))
}

signal_progress <- function(chain, done, total) {
  signalCondition(structure(list(message = "", call = NULL, chain = chain, done = done, total = total),
                            class = c("orvex_progress", "immediateCondition", "condition")))
}

run_on_cluster <- function(cluster, args, streams, progress) {
  check_cluster_nodes(cluster)
  out <- parallel::clusterApplyLB(cluster, seq_along(streams), chain_on_node,
                                  streams = streams, args = args)
  collect_chains(out, args, progress)
}

# One future per chain, on the backend of the user's future::plan(). The
# futures are lazy: polling them starts each as a worker frees up, and
# relays the running chains' progress.
run_on_futures <- function(args, streams, progress) {
  futures <- lapply(seq_along(streams), function(k) {
    future::future(chain_on_node(k, streams, args, signal = TRUE), lazy = TRUE,
                   globals = list(chain_on_node = chain_on_node, k = k, streams = streams, args = args),
                   packages = "orvex", label = paste("orvex chain", k))
  })
  relay <- function(condition) {
    if (!is.null(progress)) progress(condition$chain, condition$done, condition$total)
  }
  out <- withCallingHandlers(orvex_progress = relay, {
    # Polled as often as forked chains are: each poll costs the caller CPU
    # that the workers could use.
    while (!all(vapply(futures, future::resolved, NA))) Sys.sleep(0.1)
    lapply(seq_along(futures), function(k) {
      tryCatch(future::value(futures[[k]]), error = function(e) chain_failed(k, conditionMessage(e)))
    })
  })
  collect_chains(out, args, progress)
}

# Results of chain_on_node(), in chain order: each chain's console lines
# shown labelled, its error raised, its progress completed.
collect_chains <- function(out, args, progress) {
  total <- chain_iterations(args)
  for (k in seq_along(out)) {
    relay_lines(k, out[[k]]$lines)
    if (!is.null(out[[k]]$error)) chain_failed(k, out[[k]]$error)
    if (!is.null(progress)) progress(k, total, total)
  }
  lapply(out, `[[`, "value")
}

# A forked chain writes its console lines to `log` and its progress to
# `status` (one line "done total"), which the parent reads while it waits.
chain_in_child <- function(stream, args, log, status) {
  con <- file(log, open = "w")
  sink(con)
  on.exit({
    sink()
    close(con)
  })
  run_chain(stream, args, function(done, total) {
    flush(con)
    writeLines(paste(done, total), status)
  })
}

# The complete lines written to `path` past byte `from`, and the new offset.
new_lines <- function(path, from) {
  size <- file.size(path)
  if (is.na(size) || size <= from) return(list(lines = character(), offset = from))
  bytes <- readBin(path, "raw", size)
  bytes <- bytes[seq.int(from + 1, length.out = max(0, length(bytes) - from))]
  ends <- which(bytes == as.raw(10L))
  if (!length(ends)) return(list(lines = character(), offset = from))
  text <- rawToChar(bytes[seq_len(max(ends))])
  list(lines = strsplit(text, "\n", fixed = TRUE)[[1L]], offset = from + max(ends))
}

# Chains in at most `cores` forked processes at a time. While waiting, the
# parent relays each running chain's console lines and progress.
run_forked <- function(args, streams, cores, progress) {
  chains <- length(streams)
  dir <- tempfile("orvex-chains")
  dir.create(dir)
  logs <- file.path(dir, paste0("chain", seq_len(chains), ".log"))
  status <- file.path(dir, paste0("chain", seq_len(chains), ".status"))
  jobs <- list()
  on.exit({
    # Jobs are left only by an error or an interrupt: no chain outlives the
    # call, and the killed processes are collected.
    for (job in jobs) tools::pskill(job$pid, tools::SIGKILL)
    if (length(jobs)) suppressWarnings(parallel::mccollect(jobs))
    unlink(dir, recursive = TRUE)
  })
  results <- vector("list", chains)
  offsets <- numeric(chains)
  reported <- character(chains)
  relay <- function(k) {
    read <- new_lines(logs[k], offsets[k])
    offsets[k] <<- read$offset
    relay_lines(k, read$lines)
    if (!is.null(progress) && file.exists(status[k])) {
      now <- readLines(status[k], warn = FALSE)
      if (length(now) == 1L && !identical(now, reported[k])) {
        reported[k] <<- now
        counts <- as.integer(strsplit(now, " ", fixed = TRUE)[[1L]])
        progress(k, counts[1L], counts[2L])
      }
    }
  }
  started <- 0L
  while (started < chains || length(jobs)) {
    while (length(jobs) < cores && started < chains) {
      started <- started + 1L
      job <- parallel::mcparallel(chain_in_child(streams[[started]], args, logs[started], status[started]),
                                  name = started, mc.set.seed = FALSE)
      jobs[[as.character(started)]] <- job
    }
    done <- parallel::mccollect(jobs, wait = FALSE, timeout = 0.1)
    for (name in names(jobs)) relay(as.integer(name))
    for (name in names(done)) {
      k <- as.integer(name)
      jobs[[name]] <- NULL
      value <- done[[name]]
      if (inherits(value, "try-error")) chain_failed(k, conditionMessage(attr(value, "condition")))
      if (is.null(value)) chain_failed(k, "its process ended without a result.")
      results[[k]] <- value
    }
  }
  results
}

# A progress bar over the iterations of all chains (of a `round` of a fit
# whose draws are chosen automatically), as a function
# progress(chain, done, total) for run_chains(), or NULL when none is shown.
# The bar belongs to `envir` and goes when that frame ends, also on an error
# or an interrupt.
chain_progress_bar <- function(show, chains, iterations, round = NULL, label = "Sampling",
                               envir = parent.frame()) {
  if (!show) return(NULL)
  done <- numeric(chains)
  id <- cli::cli_progress_bar(paste0(label, " ", chains, " chain", if (chains > 1L) "s",
                                     if (!is.null(round)) paste0(", round ", round)),
                              total = chains * iterations, clear = TRUE, auto_terminate = FALSE,
                              .envir = envir)
  function(chain, value, total) {
    done[chain] <<- value
    cli::cli_progress_update(set = sum(done), id = id, .envir = envir)
  }
}
