# Fixed fits whose every output is kept under golden/ (see
# tools/record-golden.R). Each case is a seed and the fit's arguments; the
# stored trees are then read back by prediction and the average effect on the
# same inputs. Uses toy_data, fit_args, run_fit and path_edges (helper-fit.R).

golden_cases <- function() {
  graph <- function(cut_type, sparse) {
    d <- toy_data(n = 80, n_treat = 30, p_cont = 1, p_cat = 2, K = 6, seed = 20 + cut_type)
    fit_args(d, graph_split_mu = c(TRUE, TRUE), graph_split_tau = c(TRUE, FALSE),
             adj_levels_list_mu = list(path_edges(6), path_edges(6)),
             adj_levels_list_tau = list(path_edges(6), integer(0)),
             graph_cut_type_mu = cut_type, graph_cut_type_tau = (cut_type + 1L) %% 4L,
             sparse = sparse, M_mu = 6L, M_tau = 3L, nd = 8L, burn = 6L, thin = 2L)
  }
  list(
    continuous = list(seed = 1, data = toy_data(n = 150, n_treat = 60, p_cont = 3, seed = 5),
                      args = function(d) fit_args(d, M_mu = 8L, M_tau = 4L, nd = 10L, burn = 10L)),
    listed_cutpoints = list(seed = 2, data = toy_data(n = 100, n_treat = 40, p_cont = 2, seed = 6),
                            args = function(d) {
                              fit_args(d, unif_cuts_mu = c(FALSE, TRUE),
                                       unif_cuts_tau = c(TRUE, FALSE),
                                       cutpoints_list_mu = list(seq(-0.9, 0.9, by = 0.1), 0),
                                       cutpoints_list_tau = list(0, c(-0.5, 0, 0.5)),
                                       sparse = TRUE, nd = 10L, burn = 5L)
                            }),
    graph_cut_0 = list(seed = 3, data = NULL, args = function(d) graph(0L, TRUE)),
    graph_cut_1 = list(seed = 4, data = NULL, args = function(d) graph(1L, FALSE)),
    graph_cut_2 = list(seed = 5, data = NULL, args = function(d) graph(2L, TRUE)),
    graph_cut_3 = list(seed = 6, data = NULL, args = function(d) graph(3L, TRUE)),
    mixed_plain = list(seed = 7, data = toy_data(n = 120, n_treat = 50, p_cont = 2, p_cat = 1, K = 4, seed = 8),
                       args = function(d) fit_args(d, nd = 10L, burn = 5L))
  )
}

# Everything one case produces: the fit, then prediction and the average
# effect of each ensemble's stored trees on the mu inputs.
golden_outputs <- function(case) {
  args <- case$args(case$data)
  set.seed(case$seed)
  fit <- run_fit(args)
  levels <- args$cat_levels_list_mu
  read <- function(routine, ...) {
    value <- NULL
    utils::capture.output(
      value <- do.call(.Call, c(list(routine), list(...), PACKAGE = "orvex")))
    value
  }
  reads <- list()
  for (side in c("mu", "tau")) {
    is_tau <- side == "tau"
    reads[[paste0("predict_", side)]] <- read(
      "_orvex_predict_kestrum", fit[[side]], args$X_cont_mu, args$X_cat_mu,
      is_tau, 0.25, 1.5, levels, FALSE, 100L)
    reads[[paste0("satt_", side)]] <- read(
      "_orvex_compute_SATT", fit[[side]], args$X_cont_mu, args$X_cat_mu,
      is_tau, 0.25, 1.5, c(0.025, 0.5, 0.975), levels, FALSE, 100L)
  }
  list(fit = fit, reads = reads)
}
