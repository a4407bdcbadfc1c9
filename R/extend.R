# Chains that go on: a fit keeps where each chain stopped, so that more
# draws continue it exactly, as if it had run longer from the start.

# A chain's state as the fit stores it: the leaf orders (one entry per
# observation and tree, most of the state's size) compressed, and a checksum
# over every part.
store_state <- function(state) {
  for (name in c("mu_order", "tau_order")) {
    state[[name]] <- memCompress(writeBin(state[[name]], raw(), endian = "little"), "gzip")
  }
  # A tempered chain's companions are stored the same way, each with its own
  # checksum, which the chain's covers.
  if (!is.null(state$companions)) state$companions <- lapply(state$companions, store_state)
  state$checksum <- state_checksum(state)
  state
}

state_parts <- c("mu", "tau", "mu_order", "tau_order", "residuals", "sigma", "theta_mu", "u_mu",
                 "theta_tau", "u_tau", "latent", "iteration", "seed")

# Bytes of every part, in a fixed order and layout, whatever R version wrote
# or reads the fit.
state_checksum <- function(state) {
  # States written before the leaf sds were kept lack them; only adaptively
  # coded chains have a coding, only scaled prognostic fits a scale, only
  # chains that draw the effect trees' depth prior their last draw of it.
  # A companion has no stream of its own: the chain's draws for it.
  parts <- c(intersect(state_parts, names(state)),
             intersect(c("leaf_sd", "coding", "mu_scale", "depth_tau", "groups", "group_cov", "group_aux"),
                       names(state)))
  bytes <- lapply(parts, function(name) {
    x <- state[[name]]
    if (is.character(x)) return(charToRaw(paste(c(length(x), x), collapse = "\n")))
    if (is.raw(x)) return(x)
    writeBin(x, raw(), endian = "little")
  })
  if (!is.null(state$companions)) {
    bytes <- c(bytes, lapply(state$companions, function(s) charToRaw(s$checksum)))
  }
  stream_checksum(unlist(bytes))
}

# Chain k's state as the sampler takes it, after its checksum is checked.
restore_state <- function(state, k) {
  where <- sprintf("the state of chain %d", k)
  if (!is.list(state) || !all(c(state_parts, "checksum") %in% names(state))) {
    damaged(where, " is incomplete")
  }
  unpack_state(state, where, k)
}

# A stored state's leaf orders as the sampler takes them, after its checksum
# is checked; a tempered chain's companions' too.
unpack_state <- function(state, where, k) {
  if (!identical(state_checksum(state), state$checksum)) damaged(where, " does not match its checksum")
  for (name in c("mu_order", "tau_order")) {
    bytes <- memDecompress(state[[name]], "gzip")
    state[[name]] <- readBin(bytes, "integer", n = length(bytes) %/% 4L, endian = "little")
  }
  if (!is.null(state$companions)) {
    state$companions <- lapply(seq_along(state$companions), function(j) {
      unpack_state(state$companions[[j]], sprintf("the state of chain %d's companion %d", k, j), k)
    })
  }
  state[setdiff(names(state), "checksum")]
}

#' Continue a fit's chains
#'
#' Adds `n_draws` draws to every chain of a fit. Each chain goes on from the
#' exact state it stopped in (its trees, residuals, residual standard
#' deviation, splitting probabilities and random-number stream), so the
#' result is the same, bit for bit, as a fit run with the total number of
#' draws from the start, with the same seed: whether the chains run one
#' after another, in forked processes, on a cluster or on futures, and also
#' for a fit read back from a file. Use it when [summary.orvex()] says the
#' chains need more draws, instead of fitting again from the first
#' iteration.
#'
#' The fit keeps its data and the chains' states for this (for each chain,
#' its trees, one residual per unit and, per tree, the order in which each
#' leaf lists its units: a few hundred kilobytes at a thousand units).
#'
#' @param fit A fit made by [orvex()].
#' @param n_draws Number of draws to add to each chain, at the fit's `thin`,
#'   or `"auto"` to add draws in rounds until the chains pass their
#'   diagnostics or a budget is spent (see [orvex()]); the fit then keeps at
#'   most 1,000 draws per chain, or as many as it had, thinning them as
#'   [orvex()] does.
#' @param max_draws,max_seconds With `n_draws = "auto"`: the budget, in draws
#'   per chain at the fit's `thin` (old and new, those moved into the burn-in
#'   or thinned away included) and in seconds of this call.
#' @param cores,cluster Where the chains run, as in [orvex()]; by default as
#'   in [orvex()], on as many cores as the machine has (at most one per
#'   chain), or on the future plan that is set.
#' @param verbose,print_every,progress What the sampler shows, as in
#'   [orvex()].
#' @return The fit with `n_draws` more draws per chain: the old draws and
#'   the new ones.
#' @seealso [orvex()], [summary.orvex()]
#' @examples
#' set.seed(1)
#' n <- 100
#' x <- data.frame(a = runif(n))
#' z <- rbinom(n, 1, 0.5)
#' y <- x$a + z + rnorm(n, sd = 0.3)
#' fit <- orvex(y, z, x, pihat = FALSE, n_trees_mu = 20, n_trees_tau = 10,
#'              n_draws = 50, n_burn = 50, chains = 2, seed = 1)
#' longer <- extend(fit, n_draws = 50)
#' longer$n_draws
#' @export
extend <- function(fit, n_draws, cores = NULL, cluster = NULL, verbose = FALSE, print_every = 100,
                   progress = interactive(), max_draws = 20000, max_seconds = Inf) {
  if (!inherits(fit, "orvex")) abort("`fit` must be a fit made by orvex().")
  verify_fit(fit)
  if (is.null(fit$state)) {
    abort("`fit` does not keep its chains' states (it was made by an older version of orvex), ",
          "so it cannot be extended: fit it again.")
  }
  n_draws <- check_draws(n_draws)
  if (!is.na(n_draws)) {
    return(continue_fit(fit, n_draws, cores, cluster, verbose, print_every, progress))
  }
  budget <- check_budget(max_draws, max_seconds, keep = max(first_round_draws, fit$n_draws))
  until_converged(fit, budget, proc.time()[["elapsed"]], fit$n_draws, function(fit, k, round) {
    continue_fit(fit, k, cores, cluster, verbose, print_every, progress, round)
  })
}

# extend() with a count of draws, its `round` shown by the progress bar.
continue_fit <- function(fit, n_draws, cores, cluster, verbose, print_every, progress, round = NULL) {
  if (length(fit$state) != fit$chains) {
    damaged("it has ", fit$chains, " chains but ", length(fit$state), " chain states")
  }
  total <- fit$n_draws + n_draws
  run <- check_run_settings(total, fit$n_burn, fit$thin, fit$chains, cores, cluster, fit$seed,
                            verbose, print_every, progress)
  run$round <- round
  model <- list(n_trees_mu = fit$n_trees_mu, n_trees_tau = fit$n_trees_tau, sparse = fit$sparse,
                cut_type = fit$cut_type, prior = fit$prior, moves = fit$moves)
  args <- sampler_args(fit_data(fit), model, run)
  starts <- lapply(seq_len(fit$chains), function(k) {
    state <- restore_state(fit$state[[k]], k)
    if (!identical(state$iteration, as.integer(chain_iterations(fit)))) {
      damaged("the state of chain ", k, " was saved after ", state$iteration, " iterations, not the ",
              "fit's ", chain_iterations(fit))
    }
    list(seed = state$seed, state = c(state, unfinished_chunks(fit, k)))
  })
  runs <- sample_chains(args, starts, run)
  join_runs(fit, runs, run)
}

# What the sampler reads from the fit's data, as prepare_fit_data() made it.
fit_data <- function(fit) {
  list(z = fit$z, recipe_mu = fit$recipe_mu, recipe_tau = fit$recipe_tau, enc_mu = fit$x_mu,
       enc_tau = fit$x_tau, scale = outcome_scale(fit$y, binary_outcome(fit)), lambda = fit$lambda,
       binary = binary_outcome(fit), obs_weights = fit$obs_weights, groups = fit$groups,
       group_effect = fit$group_effect)
}

# The draws of chain k's last chunk when it is not full, as tree strings:
# the sampler packs them again with the chain's next draws.
unfinished_chunks <- function(fit, k) {
  if (fit$n_draws %% draws_per_chunk == 0L) return(list())
  carry <- function(ensemble) {
    chain <- fit_draws(fit, ensemble)[[k]]
    unpack_chunk(chain, length(chain$chunks))
  }
  list(carry_mu = carry("mu"), carry_tau = carry("tau"))
}

# The fit with each chain's new draws after its old ones.
join_runs <- function(fit, runs, run) {
  keep <- function(chain) {
    full <- fit$n_draws %/% draws_per_chunk
    list(chunks = chain$chunks[seq_len(full)], checksums = chain$checksums[seq_len(full)])
  }
  join <- function(old, new) {
    old <- keep(old)
    list(n_draws = as.integer(run$n_draws), n_trees = new$n_trees,
         chunks = c(old$chunks, new$chunks), checksums = c(old$checksums, new$checksums))
  }
  fit$trees_mu <- Map(join, fit$trees_mu, lapply(runs, `[[`, "mu"))
  fit$trees_tau <- Map(join, fit$trees_tau, lapply(runs, `[[`, "tau"))
  fit$draw_chain <- rep(seq_len(fit$chains), each = run$n_draws)
  fit$sigma <- rbind(fit$sigma, chain_sigma(runs, fit$y_sd))
  # Iterations x columns x chains, old iterations then new; integers stay
  # integers unless an older fit stored them as doubles.
  stack <- function(old, new) {
    out <- array(vector(typeof(new), 1L), c(dim(old)[1L] + dim(new)[1L], dim(old)[-1L]), dimnames = dimnames(old))
    out[seq_len(dim(old)[1L]), , ] <- old
    out[dim(old)[1L] + seq_len(dim(new)[1L]), , ] <- new
    out
  }
  if (!is.null(fit$leaf_sd)) fit$leaf_sd <- stack(fit$leaf_sd, chain_leaf_sd(runs, fit$y_sd))
  if (!is.null(fit$coding)) fit$coding <- stack(fit$coding, chain_coding(runs))
  if (!is.null(fit$mu_scale)) fit$mu_scale <- rbind(fit$mu_scale, chain_mu_scale(runs))
  if (!is.null(fit$depth_tau)) fit$depth_tau <- stack(fit$depth_tau, chain_depth_tau(runs))
  if (!is.null(fit$group_draws)) {
    fit$group_draws <- stack(fit$group_draws, chain_group_draws(runs, fit$y_sd))
    fit$group_sd <- stack(fit$group_sd, chain_group_sd(runs, fit$y_sd))
  }
  fit$varcount_mu <- stack(fit$varcount_mu, chain_counts(runs, "varcount_mu", dimnames(fit$varcount_mu)[[2L]]))
  fit$varcount_tau <- stack(fit$varcount_tau, chain_counts(runs, "varcount_tau", dimnames(fit$varcount_tau)[[2L]]))
  if (!is.null(fit$exchanges)) fit$exchanges <- fit$exchanges + chain_exchanges(runs)
  fit$n_draws <- run$n_draws
  fit$state <- lapply(runs, function(r) store_state(r$state))
  fit$stopping <- NULL
  if (!is.null(fit$call)) fit$call$n_draws <- as.numeric(run$n_draws)
  fit
}

# The budget of a fit whose draws are chosen automatically, and the most
# draws per chain it keeps (`keep`).
check_budget <- function(max_draws, max_seconds, keep = first_round_draws) {
  if (!is.numeric(max_seconds) || length(max_seconds) != 1L || is.na(max_seconds) || max_seconds <= 0) {
    abort("`max_seconds` must be a single positive number (or Inf).")
  }
  list(draws = check_count(max_draws, "max_draws"), seconds = max_seconds, keep = as.integer(keep))
}

# Adds draws to `fit` in rounds, by `add(fit, k, round)`, until its
# diagnostics pass the posterior package's guidance (R-hat at most 1.01, bulk
# and tail effective sample sizes at least 400 for the ATT, ATE, ATC and
# sigma) or the budget is spent, counting time from `since`. Each round adds
# what the effective sample sizes say is missing; a round that would pass
# the budget of draws is cut to it, and one that would pass the budget of
# seconds, at the pace of the draws made since `since` (the chains then had
# `from_draws` draws), is not started. The budget counts draws at the
# thinning the fit came with, after its burn-in: iterations, however many
# of them are kept. A round that would leave a chain holding more than
# `budget$keep` draws first thins the kept ones (thin_kept_draws()) and runs
# at the new thinning, so that a long run takes no more memory than a
# short one. The fit records which rule ended it. When R-hat fails but would
# pass without the first half of the draws, that half becomes burn-in
# (print() shows the new one).
until_converged <- function(fit, budget, since, from_draws, add) {
  rounds <- 1L
  burn <- fit$n_burn
  thin <- fit$thin
  moved <- 0L
  made <- function(fit) (chain_iterations(fit) - burn - 1L) %/% thin + 1L
  repeat {
    diag <- fit_diagnostics(fit)
    if (any(diag$rhat > rhat_limit, na.rm = TRUE)) {
      shorter <- discard_first_half(fit)
      if (!is.null(shorter)) {
        diag_shorter <- fit_diagnostics(shorter)
        if (!any(diag_shorter$rhat > rhat_limit, na.rm = TRUE)) {
          moved <- moved + shorter$n_burn - fit$n_burn
          fit <- shorter
          diag <- diag_shorter
        }
      }
    }
    problems <- convergence_problems(diag)
    if (!length(problems)) {
      rule <- "converged"
      break
    }
    # Draws moved into the burn-in, or thinned away, were made all the same:
    # they count.
    used <- made(fit)
    k <- min(draws_to_add(diag, fit$n_draws) * (fit$thin %/% thin), budget$draws - used)
    spent <- proc.time()[["elapsed"]] - since
    drawn <- used - from_draws
    pace <- if (drawn > 0L) spent / drawn else 0
    # In draws at the fit's present thinning, and at the one it would need.
    k <- as.integer((k * thin) %/% fit$thin)
    m <- thinning_factor(fit$n_draws, k, budget$keep)
    if (k < 1L || is.na(m)) {
      rule <- "draw budget"
      break
    }
    if (spent + k * fit$thin / thin * pace > budget$seconds) {
      rule <- "time budget"
      break
    }
    if (m > 1L) fit <- thin_kept_draws(fit, m)
    rounds <- rounds + 1L
    fit <- add(fit, k %/% m, rounds)
  }
  fit$stopping <- list(rule = rule, rounds = rounds, max_draws = budget$draws,
                       max_seconds = budget$seconds, problems = problems, burn = c(burn, burn + moved),
                       thin = c(thin, fit$thin), keep = budget$keep)
  fit
}

# The smallest factor m by which a chain of `n_draws` draws, about to get
# `k` more, must be thinned (`k %/% m` of them then added at m times the
# thinning) to hold at most `keep` draws; 1 when it need not be, NA when no
# factor leaves a draw to add.
thinning_factor <- function(n_draws, k, keep) {
  if (n_draws + k <= keep) return(1L)
  for (m in seq_len(max(k, 1L))[-1L]) {
    if ((n_draws - 1L) %/% m + 1L + k %/% m <= keep) return(m)
  }
  NA_integer_
}

# The fit with one in every `m` of its kept draws, its last draw kept, as a
# fit run from the start with `m` times the thinning, and a burn-in longer by
# the iterations before the first draw kept, would have them. Each chain's
# state follows its last draw, as that fit's would, so the fit goes on as
# that fit does.
thin_kept_draws <- function(fit, m) {
  m <- as.integer(m)
  first <- (fit$n_draws - 1L) %% m + 1L
  keep <- seq.int(first, fit$n_draws, by = m)
  thin_chains <- function(chains) lapply(chains, function(chain) pack_draws(unpack_draws(list(chain), keep)))
  mu <- fit_draws(fit, "mu")
  tau <- fit_draws(fit, "tau")
  fit$trees_mu <- thin_chains(mu)
  fit$trees_tau <- thin_chains(tau)
  relabel_draws(fit, keep, fit$n_burn + (first - 1L) * fit$thin, fit$thin * m)
}

# The fit with the first half of its draws (whole chunks of them) moved into
# the burn-in, as a fit with that longer burn-in would have them: a burn-in
# that was too short shows as chains that disagree early and agree later.
# NULL when there is not a whole chunk to drop.
discard_first_half <- function(fit) {
  chunks <- (fit$n_draws %/% 2L) %/% draws_per_chunk
  if (chunks < 1L) return(NULL)
  d <- chunks * draws_per_chunk
  drop <- function(chain) {
    keep <- -seq_len(chunks)
    list(n_draws = chain$n_draws - d, n_trees = chain$n_trees, chunks = chain$chunks[keep],
         checksums = chain$checksums[keep])
  }
  fit$trees_mu <- lapply(fit$trees_mu, drop)
  fit$trees_tau <- lapply(fit$trees_tau, drop)
  relabel_draws(fit, seq.int(d + 1L, fit$n_draws), fit$n_burn + d * fit$thin, fit$thin)
}

# The fit's counts, chain labels, group terms and call once only the draws
# `kept` (positions within each chain) remain, kept from a run with burn-in
# `n_burn` and thinning `thin`: what discarding or thinning draws share once
# the trees themselves are done. Per-iteration draws stay.
relabel_draws <- function(fit, kept, n_burn, thin) {
  if (!is.null(fit$group_draws)) fit$group_draws <- fit$group_draws[kept, , , drop = FALSE]
  thinned <- thin != fit$thin
  fit$n_burn <- as.integer(n_burn)
  fit$thin <- as.integer(thin)
  fit$n_draws <- length(kept)
  fit$draw_chain <- rep(seq_len(fit$chains), each = fit$n_draws)
  if (!is.null(fit$call)) {
    fit$call$n_burn <- as.numeric(fit$n_burn)
    if (thinned) fit$call$thin <- as.numeric(fit$thin)
    fit$call$n_draws <- as.numeric(fit$n_draws)
  }
  fit
}

# The diagnostics summary() reports, without its warning.
fit_diagnostics <- function(fit) {
  convergence_table(main_draws(fit)[, , diagnosed_variables(fit), drop = FALSE])
}

# How the number of draws was chosen, for print() and summary().
stopping_label <- function(stopping) {
  if (is.null(stopping)) return(NULL)
  notes <- c(if (stopping$burn[2L] > stopping$burn[1L]) {
    paste0("burn-in raised from ", stopping$burn[1L], " to ", stopping$burn[2L],
           " iterations, as the first draws disagreed")
  }, if (length(stopping$thin) == 2L && stopping$thin[2L] > stopping$thin[1L]) {
    paste0("one iteration in ", stopping$thin[2L], " kept, to hold at most ", stopping$keep,
           " draws per chain")
  })
  rounds <- paste0(stopping$rounds, " round", if (stopping$rounds > 1L) "s",
                   if (length(notes)) paste0(" (", paste(notes, collapse = "; "), ")"))
  switch(stopping$rule,
         converged = paste0("chosen automatically: the diagnostics passed after ", rounds),
         "draw budget" = paste0("chosen automatically: stopped at the budget of ", stopping$max_draws,
                                " draws per chain after ", rounds, ", not converged"),
         "time budget" = paste0("chosen automatically: stopped at the budget of ", stopping$max_seconds,
                                " seconds after ", rounds, ", not converged"))
}
