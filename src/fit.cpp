#include "fit.h"

#include <climits>
#include <cmath>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "parse.h"
#include "rng.h"
#include "sampler.h"
#include "tree.h"
#include "tree_strings.h"

namespace {

// Per-ensemble working state that tree_prior_info points into.
struct ensemble_state {
  std::vector<std::set<double>> cutpoints;
  std::vector<std::set<int>> cat_levels;
  std::vector<int> K;
  std::vector<std::vector<unsigned int>> adj_support;
  std::vector<double> theta;
  std::vector<int> var_count;
  double u = 0.0;
  int rule_count = 0;
  int rc_var_count = 0;
  int rc_rule_count = 0;
};

void parse_ensemble_inputs(ensemble_state& ens, int p_cont, int p_cat,
                           const Rcpp::LogicalVector& unif_cuts,
                           const Rcpp::Nullable<Rcpp::List>& cutpoints_list,
                           const Rcpp::Nullable<Rcpp::List>& cat_levels_list,
                           const Rcpp::Nullable<Rcpp::List>& adj_levels_list,
                           const Rcpp::LogicalVector& graph_split,
                           const std::string& side) {
  if (p_cont > 0) {
    if (cutpoints_list.isNotNull()) {
      parse_cutpoints(ens.cutpoints, p_cont, Rcpp::List(cutpoints_list.get()),
                      unif_cuts);
    }
    // The rule proposal reads one flag per continuous input.
    if (unif_cuts.size() < p_cont) {
      Rcpp::stop("unif_cuts_" + side + " must have one entry per continuous " +
                 side + " input: got " + std::to_string(unif_cuts.size()) +
                 " for " + std::to_string(p_cont) + " inputs");
    }
  }
  if (p_cat > 0) {
    if (cat_levels_list.isNull()) Rcpp::stop("Must provide categorical levels.");
    parse_cat_levels(ens.cat_levels, ens.K, p_cat,
                     Rcpp::List(cat_levels_list.get()));
    // Levels index the K x K graph and the digits of the level-set codes, so
    // they must lie in 0..K-1 (NA arrives as the most negative int).
    for (int j = 0; j < p_cat; ++j) {
      const std::set<int>& levels = ens.cat_levels[j];
      if (!levels.empty() &&
          (*levels.begin() < 0 || *levels.rbegin() >= ens.K[j])) {
        Rcpp::stop("cat_levels_list_" + side + "[[" + std::to_string(j + 1) +
                   "]] must hold levels 0 to " + std::to_string(ens.K[j] - 1) +
                   " only: got " +
                   std::to_string(*levels.begin() < 0 ? *levels.begin()
                                                      : *levels.rbegin()));
      }
    }
    if (adj_levels_list.isNotNull()) {
      parse_cat_adj(ens.adj_support, p_cat, Rcpp::List(adj_levels_list.get()),
                    graph_split);
    }
    // Negative and NA edge positions arrive wrapped to huge unsigned values;
    // all must fall inside the K x K adjacency matrix that they index.
    for (std::size_t j = 0; j < ens.adj_support.size(); ++j) {
      const unsigned long long cells =
          static_cast<unsigned long long>(ens.K[j]) * ens.K[j];
      for (unsigned int e : ens.adj_support[j]) {
        if (e >= cells) {
          Rcpp::stop("adj_levels_list_" + side + "[[" + std::to_string(j + 1) +
                     "]] holds edge position " +
                     std::to_string(static_cast<int>(e)) + ", outside the " +
                     std::to_string(ens.K[j]) + " x " +
                     std::to_string(ens.K[j]) + " adjacency matrix");
        }
      }
    }
    // The rule proposal reads one flag per categorical input, graph or not.
    if (graph_split.size() < p_cat) {
      Rcpp::stop("graph_split_" + side +
                 " must have one entry per categorical " + side +
                 " input: got " + std::to_string(graph_split.size()) +
                 " for " + std::to_string(p_cat) + " inputs");
    }
  }
}

// A code outside an input's levels would reach no child of any split on that
// input, so the sampler would stop at the first such split, or never notice.
void check_cat_codes(const Rcpp::IntegerMatrix& X_cat, int p_cat,
                     const std::vector<std::set<int>>& cat_levels,
                     const std::string& side) {
  if (p_cat == 0) return;
  const int* x = X_cat.begin();
  const R_xlen_t size = X_cat.size();
  for (R_xlen_t k = 0; k < size; ++k) {
    const int j = static_cast<int>(k % p_cat);
    if (cat_levels[j].count(x[k]) == 0) {
      Rcpp::stop("X_cat_" + side + " holds " +
                 (x[k] == NA_INTEGER ? std::string("NA")
                                     : "level " + std::to_string(x[k])) +
                 " for observation " + std::to_string(k / p_cat + 1) +
                 " of categorical input " + std::to_string(j + 1) +
                 ", which is not among its levels in cat_levels_list_" + side);
    }
  }
}

void init_ensemble(ensemble_state& ens, int p) {
  ens.theta.assign(p, 1.0 / p);
  ens.u = 1.0 / (p + 1);
  ens.var_count.assign(p, 0);
}

void fill_prior(tree_prior_info& tp, ensemble_state& ens,
                const Rcpp::LogicalVector& unif_cuts,
                const Rcpp::LogicalVector& graph_split, int graph_cut_type,
                double leaf_sd, double leaf_mean) {
  tp.alpha = 0.95;
  tp.beta = 2.0;
  tp.prob_bd = 1.0;
  tp.prob_b = 0.5;
  tp.theta = &ens.theta;
  tp.var_count = &ens.var_count;
  tp.rule_count = &ens.rule_count;
  tp.K = &ens.K;
  tp.cat_levels = &ens.cat_levels;
  tp.adj_support = &ens.adj_support;
  tp.unif_cuts = unif_cuts.begin();
  tp.cutpoints = &ens.cutpoints;
  tp.graph_split = graph_split.begin();
  tp.graph_cut_type = graph_cut_type;
  tp.rc_split = false;
  tp.prob_rc = nullptr;
  tp.theta_rc = nullptr;
  tp.rc_var_count = &ens.rc_var_count;
  tp.rc_rule_count = &ens.rc_rule_count;
  tp.tau = leaf_sd;
  tp.mu0 = leaf_mean;
}

Rcpp::CharacterVector write_ensemble(std::vector<tree>& trees,
                                     tree_prior_info& tp,
                                     set_str_conversion& conversion) {
  Rcpp::CharacterVector out(trees.size());
  for (std::size_t m = 0; m < trees.size(); ++m) {
    out[m] = write_tree(trees[m], tp, conversion);
  }
  return out;
}

}  // namespace

// [[Rcpp::export(name = ".orvex_fit")]]
Rcpp::List orvex(Rcpp::NumericVector Y_train, Rcpp::IntegerVector Z_train,
                 Rcpp::NumericMatrix X_cont_mu, Rcpp::IntegerMatrix X_cat_mu,
                 Rcpp::NumericMatrix X_cont_tau,
                 Rcpp::IntegerMatrix X_cat_tau,
                 Rcpp::LogicalVector unif_cuts_mu,
                 Rcpp::LogicalVector unif_cuts_tau,
                 Rcpp::Nullable<Rcpp::List> cutpoints_list_mu,
                 Rcpp::Nullable<Rcpp::List> cutpoints_list_tau,
                 Rcpp::Nullable<Rcpp::List> cat_levels_list_mu,
                 Rcpp::Nullable<Rcpp::List> cat_levels_list_tau,
                 Rcpp::LogicalVector graph_split_mu,
                 Rcpp::LogicalVector graph_split_tau, int graph_cut_type_mu,
                 int graph_cut_type_tau,
                 Rcpp::Nullable<Rcpp::List> adj_levels_list_mu,
                 Rcpp::Nullable<Rcpp::List> adj_levels_list_tau, bool sparse,
                 double a_u, double b_u, Rcpp::NumericVector mu0,
                 Rcpp::NumericVector tau, double lambda, double nu, int M_mu,
                 int M_tau, int nd, int burn, int thin, bool verbose,
                 int print_every) {
  Rcpp::RNGScope scope;
  set_str_conversion conversion;

  int n_train = 0, p_cont_mu = 0, p_cat_mu = 0;
  int n_treat = 0, p_cont_tau = 0, p_cat_tau = 0;
  parse_training_data(n_train, p_cont_mu, p_cat_mu, X_cont_mu, X_cat_mu);
  parse_training_data(n_treat, p_cont_tau, p_cat_tau, X_cont_tau, X_cat_tau);
  if (Y_train.size() != n_train) {
    Rcpp::stop("Number of observations in Y_train does not match number of "
               "rows in training design matrices");
  }
  for (R_xlen_t i = 0; i < Y_train.size(); ++i) {
    if (!std::isfinite(Y_train[i])) {
      Rcpp::stop("Y_train must be finite: element " + std::to_string(i + 1) +
                 " is " + (ISNA(Y_train[i]) ? "NA" : std::to_string(Y_train[i])));
    }
  }
  if (n_treat > n_train) {
    Rcpp::stop("n_treat (" + std::to_string(n_treat) +
               " columns of the tau inputs) exceeds n_train (" +
               std::to_string(n_train) + " columns of the mu inputs)");
  }
  const int n_control = n_train - n_treat;
  int p_mu = p_cont_mu + p_cat_mu;
  int p_tau = p_cont_tau + p_cat_tau;

  if (verbose) {
    Rcpp::Rcout << "n_train = " << n_train << " n_treat = " << n_treat
                << " n_control = " << n_control << " p_cont_mu = " << p_cont_mu
                << "  p_cat_mu = " << p_cat_mu << std::endl;
    Rcpp::Rcout << " p_cont_tau = " << p_cont_tau
                << "  p_cat_tau = " << p_cat_tau << std::endl;
  }

  ensemble_state mu_ens, tau_ens;
  parse_ensemble_inputs(mu_ens, p_cont_mu, p_cat_mu, unif_cuts_mu,
                        cutpoints_list_mu, cat_levels_list_mu,
                        adj_levels_list_mu, graph_split_mu, "mu");
  parse_ensemble_inputs(tau_ens, p_cont_tau, p_cat_tau, unif_cuts_tau,
                        cutpoints_list_tau, cat_levels_list_tau,
                        adj_levels_list_tau, graph_split_tau, "tau");

  check_cat_codes(X_cat_mu, p_cat_mu, mu_ens.cat_levels, "mu");
  check_cat_codes(X_cat_tau, p_cat_tau, tau_ens.cat_levels, "tau");

  // The running total fit is never read: the residuals alone are updated by
  // the same additions, so they come out identical without it.
  std::vector<double> residuals(n_train);

  if (Z_train.size() != n_train) {
    Rcpp::stop("Z_train must have one entry per observation: got " +
               std::to_string(Z_train.size()) + " for n_train = " +
               std::to_string(n_train));
  }
  data_info di;
  di.n = n_train;
  di.n_control = n_control;
  di.n_treat = n_treat;
  di.p_cont_mu = p_cont_mu;
  di.p_cat_mu = p_cat_mu;
  di.p_mu = p_mu;
  di.p_cont_tau = p_cont_tau;
  di.p_cat_tau = p_cat_tau;
  di.p_tau = p_tau;
  di.z = Z_train.begin();
  di.x_cont_mu = p_cont_mu > 0 ? X_cont_mu.begin() : nullptr;
  di.x_cat_mu = p_cat_mu > 0 ? X_cat_mu.begin() : nullptr;
  di.x_cont_tau = p_cont_tau > 0 ? X_cont_tau.begin() : nullptr;
  di.x_cat_tau = p_cat_tau > 0 ? X_cat_tau.begin() : nullptr;
  di.rp = residuals.data();

  if (mu0.size() < 2) {
    Rcpp::stop("mu0 must hold two values (mu and tau ensembles): got " +
               std::to_string(mu0.size()));
  }
  if (tau.size() < 2) {
    Rcpp::stop("tau must hold two values (mu and tau ensembles): got " +
               std::to_string(tau.size()));
  }
  init_ensemble(mu_ens, p_mu);
  init_ensemble(tau_ens, p_tau);
  tree_prior_info mu_pi, tau_pi;
  fill_prior(mu_pi, mu_ens, unif_cuts_mu, graph_split_mu, graph_cut_type_mu,
             tau[0], mu0[0]);
  fill_prior(tau_pi, tau_ens, unif_cuts_tau, graph_split_tau,
             graph_cut_type_tau, tau[1], mu0[1]);

  double sigma = 1.0;

  if (M_mu < 0) {
    Rcpp::stop("M_mu must not be negative: got " + std::to_string(M_mu));
  }
  if (M_tau < 0) {
    Rcpp::stop("M_tau must not be negative: got " + std::to_string(M_tau));
  }
  std::vector<tree> mu_trees;
  std::vector<tree> tau_trees;
  std::vector<suff_stat_map> mu_ss;
  std::vector<suff_stat_map> tau_ss;
  // Tree counts beyond the machine's memory are the caller's to hear about
  // by name, not as a bare std::bad_alloc.
  try {
    mu_trees = std::vector<tree>(M_mu);
    tau_trees = std::vector<tree>(M_tau);
    mu_ss = std::vector<suff_stat_map>(M_mu);
    tau_ss = std::vector<suff_stat_map>(M_tau);
  } catch (const std::bad_alloc&) {
    Rcpp::stop("not enough memory for M_mu = " + std::to_string(M_mu) +
               " and M_tau = " + std::to_string(M_tau) + " trees");
  }

  // Every tree starts as a single leaf with value 0, so the total fit is 0
  // and the residuals are the outcomes themselves.
  for (int m = 0; m < M_mu; ++m) tree_traversal_mu(mu_ss[m], mu_trees[m], di);
  for (int m = 0; m < M_tau; ++m) {
    tree_traversal_tau(tau_ss[m], tau_trees[m], di);
  }
  for (int i = 0; i < n_train; ++i) residuals[i] = Y_train[i];

  if (nd < 1) Rcpp::stop("nd must be at least 1: got " + std::to_string(nd));
  if (burn < 0) {
    Rcpp::stop("burn must not be negative: got " + std::to_string(burn));
  }
  if (thin < 1) {
    Rcpp::stop("thin must be at least 1: got " + std::to_string(thin));
  }
  const long long total_wide =
      static_cast<long long>(burn) + static_cast<long long>(nd - 1) * thin + 1;
  if (total_wide > INT_MAX) {
    Rcpp::stop("burn + (nd - 1) * thin + 1 = " + std::to_string(total_wide) +
               " iterations exceeds the largest integer");
  }
  const int total_draws = static_cast<int>(total_wide);
  Rcpp::List mu_draws(nd);
  Rcpp::List tau_draws(nd);
  Rcpp::NumericVector sigma_draws(total_draws);
  Rcpp::NumericMatrix varcount_mu(total_draws, p_mu);
  Rcpp::NumericMatrix varcount_tau(total_draws, p_tau);

  if (verbose && print_every < 1) {
    Rcpp::stop("print_every must be at least 1 when verbose: got " +
               std::to_string(print_every));
  }

  RNG gen;
  int accept = 0;
  sampler_workspace ws;
  prepare_workspace(ws, di);
  double* rp = residuals.data();
  for (int iter = 0; iter < total_draws; ++iter) {
    if (verbose) {
      const bool burning = iter < burn;
      if (iter % print_every == 0 || iter == burn) {
        Rcpp::Rcout << "  MCMC Iteration: " << iter << " of " << total_draws
                    << (burning ? "; Burn-in" : "; Sampling") << std::endl;
        Rcpp::checkUserInterrupt();
      }
    }

    for (int m = 0; m < M_mu; ++m) {
      refit_tree_mu(mu_trees[m], mu_ss[m], accept, sigma, di, mu_pi, gen, ws);
    }
    for (int m = 0; m < M_tau; ++m) {
      refit_tree_tau(tau_trees[m], tau_ss[m], accept, sigma, di, tau_pi, gen,
                     ws);
    }

    double ssr = 0.0;
    for (int i = 0; i < n_train; ++i) ssr += rp[i] * rp[i];
    const double chi2 = gen.chi_square(n_train + nu);
    sigma = std::sqrt((nu * lambda + ssr) / chi2);
    sigma_draws[iter] = sigma;

    if (sparse) {
      update_theta_u(mu_ens.theta, mu_ens.u, mu_ens.var_count, p_mu, a_u, b_u,
                     gen);
      update_theta_u(tau_ens.theta, tau_ens.u, tau_ens.var_count, p_tau, a_u,
                     b_u, gen);
    }

    for (int j = 0; j < p_mu; ++j) varcount_mu(iter, j) = mu_ens.var_count[j];
    for (int j = 0; j < p_tau; ++j) {
      varcount_tau(iter, j) = tau_ens.var_count[j];
    }

    if (iter >= burn && (iter - burn) % thin == 0) {
      const int k = (iter - burn) / thin;
      mu_draws[k] = write_ensemble(mu_trees, mu_pi, conversion);
      tau_draws[k] = write_ensemble(tau_trees, tau_pi, conversion);
    }
  }

  Rcpp::List result;
  result.push_back(sigma_draws, "sigma");
  result.push_back(mu_draws, "mu");
  result.push_back(tau_draws, "tau");
  result.push_back(varcount_mu, "varcount_mu");
  result.push_back(varcount_tau, "varcount_tau");
  return result;
}
