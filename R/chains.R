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

run_chain <- function(stream, args) {
  with_preserved_rng({
    assign(".Random.seed", stream, envir = globalenv())
    native_fit(args)
  })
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

run_chains <- function(args, streams, cores, cluster) {
  chains <- length(streams)
  cores <- min(cores, chains)
  if (!is.null(cluster)) {
    check_cluster_nodes(cluster)
    return(parallel::clusterApply(cluster, streams, run_chain, args = args))
  }
  if (cores == 1L) return(lapply(streams, run_chain, args = args))
  if (.Platform$OS.type == "windows") {
    cl <- parallel::makePSOCKcluster(cores)
    on.exit(parallel::stopCluster(cl))
    parallel::clusterCall(cl, .libPaths, .libPaths())
    return(parallel::clusterApply(cl, streams, run_chain, args = args))
  }
  res <- parallel::mclapply(streams, run_chain, args = args, mc.cores = cores,
                            mc.set.seed = FALSE, mc.preschedule = FALSE)
  for (k in seq_along(res)) {
    if (inherits(res[[k]], "try-error")) {
      abort("chain ", k, " failed: ", conditionMessage(attr(res[[k]], "condition")))
    }
    if (is.null(res[[k]])) abort("chain ", k, " failed: its process ended without a result.")
  }
  res
}
