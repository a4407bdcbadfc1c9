#include "fit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "draws.h"
#include "parse.h"
#include "rng.h"
#include "rule.h"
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
  std::vector<std::vector<level_edge>> graph_edges;
  std::vector<double> theta;
  std::vector<int> var_count;
  double u = 0.0;
  int rule_count = 0;
  int rc_var_count = 0;
  int rc_rule_count = 0;
};

// Graphs given as level pairs: per categorical input a two-column integer
// matrix of 0-based levels, one undirected edge per row (an edge from a level
// to itself draws its weight and is dropped). Each edge is kept as (larger,
// smaller), which is where its position below the diagonal would put it.
void parse_edge_pairs(std::vector<std::vector<level_edge>>& graph_edges,
                      int p_cat, const Rcpp::List& pairs_list,
                      const Rcpp::LogicalVector& graph_split,
                      const std::vector<int>& K, const std::string& side) {
  const std::string name = "edge_pairs_" + side;
  if (pairs_list.size() != p_cat) {
    Rcpp::stop(name + " must have one element per categorical " + side +
               " input: got " + std::to_string(pairs_list.size()) + " for " +
               std::to_string(p_cat) + " inputs");
  }
  graph_edges.assign(p_cat, {});
  for (int j = 0; j < p_cat; ++j) {
    if (j >= graph_split.size() || graph_split[j] != 1) continue;
    const std::string where = name + "[[" + std::to_string(j + 1) + "]]";
    SEXP element = pairs_list[j];
    if (!Rf_isInteger(element) || !Rf_isMatrix(element) ||
        Rf_ncols(element) != 2) {
      Rcpp::stop(where + " must be a two-column integer matrix of levels");
    }
    const Rcpp::IntegerMatrix pairs(element);
    const int n_edges = pairs.nrow();
    if (n_edges == 1) {
      Rcpp::stop("At least 2 edges are needed to use graphical splits!");
    }
    std::vector<level_edge>& edges = graph_edges[j];
    edges.reserve(n_edges);
    for (int e = 0; e < n_edges; ++e) {
      const int from = pairs(e, 0);
      const int to = pairs(e, 1);
      for (int level : {from, to}) {
        if (level < 0 || level >= K[j]) {
          Rcpp::stop(where + " row " + std::to_string(e + 1) + " holds level " +
                     (level == NA_INTEGER ? std::string("NA")
                                          : std::to_string(level)) +
                     ", outside 0 to " + std::to_string(K[j] - 1));
        }
      }
      edges.push_back({std::max(from, to), std::min(from, to)});
    }
  }
}

void parse_ensemble_inputs(ensemble_state& ens, int p_cont, int p_cat,
                           const Rcpp::LogicalVector& unif_cuts,
                           const Rcpp::Nullable<Rcpp::List>& cutpoints_list,
                           const Rcpp::Nullable<Rcpp::List>& cat_levels_list,
                           const Rcpp::Nullable<Rcpp::List>& adj_levels_list,
                           const Rcpp::Nullable<Rcpp::List>& edge_pairs_list,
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
    if (cat_levels_list.isNull()) {
      Rcpp::stop("Must provide categorical levels.");
    }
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
                 " input: got " + std::to_string(graph_split.size()) + " for " +
                 std::to_string(p_cat) + " inputs");
    }
    if (edge_pairs_list.isNotNull()) {
      parse_edge_pairs(ens.graph_edges, p_cat,
                       Rcpp::List(edge_pairs_list.get()), graph_split, ens.K,
                       side);
    } else {
      // No vectors without an adjacency list, as adj_support has none.
      ens.graph_edges.assign(ens.adj_support.size(), {});
      for (std::size_t j = 0; j < ens.adj_support.size(); ++j) {
        ens.graph_edges[j] = edges_at_positions(ens.adj_support[j], ens.K[j]);
      }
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
  tp.graph_edges = &ens.graph_edges;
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

// The fit's 32 arguments, converted as the .Call entry converts them.
struct fit_args {
  Rcpp::NumericVector y;
  Rcpp::IntegerVector z;
  Rcpp::NumericMatrix x_cont_mu;
  Rcpp::IntegerMatrix x_cat_mu;
  Rcpp::NumericMatrix x_cont_tau;
  Rcpp::IntegerMatrix x_cat_tau;
  Rcpp::LogicalVector unif_cuts_mu;
  Rcpp::LogicalVector unif_cuts_tau;
  Rcpp::Nullable<Rcpp::List> cutpoints_mu;
  Rcpp::Nullable<Rcpp::List> cutpoints_tau;
  Rcpp::Nullable<Rcpp::List> levels_mu;
  Rcpp::Nullable<Rcpp::List> levels_tau;
  Rcpp::LogicalVector graph_mu;
  Rcpp::LogicalVector graph_tau;
  int cut_type_mu;
  int cut_type_tau;
  Rcpp::Nullable<Rcpp::List> edges_mu;
  Rcpp::Nullable<Rcpp::List> edges_tau;
  bool sparse;
  double a_u;
  double b_u;
  Rcpp::NumericVector mu0;
  Rcpp::NumericVector leaf_sd;
  double lambda;
  double nu;
  int M_mu;
  int M_tau;
  int nd;
  int burn;
  int thin;
  bool verbose;
  int print_every;
  // Draws per packed chunk when the trees are kept packed; 0 keeps them as
  // tree strings, as the 32-argument call does.
  int pack_draws = 0;
  // Probit regression of the 0/1 outcome y instead of the causal model (see
  // draw_latent()); the tau ensemble must then be empty.
  bool probit = false;
  double probit_offset = 0.0;
  // A chain to go on with, as chain_state() returned it, or NULL to start
  // afresh; and whether to return the chain's state after its last iteration.
  Rcpp::Nullable<Rcpp::List> state = R_NilValue;
  bool keep_state = false;
  // Depth prior of each ensemble: a node at depth d splits with probability
  // base / (1 + d)^power, mu's (base, power) then tau's.
  double depth_prior[4] = {0.95, 2.0, 0.95, 2.0};
  // The list form's graphs as level pairs, in place of edges_mu/_tau.
  Rcpp::Nullable<Rcpp::List> edge_pairs_mu = R_NilValue;
  Rcpp::Nullable<Rcpp::List> edge_pairs_tau = R_NilValue;
  // Inverse-gamma prior (shape, scale) of each ensemble's leaf variance, mu's
  // then tau's; a shape of 0 keeps that ensemble's leaf sd fixed.
  double leaf_var_prior[4] = {0.0, 0.0, 0.0, 0.0};
  // Adaptive coding of the treatment: y = mu(x) + b_z tau(x) + e with
  // b_0, b_1 ~ N(0, 1/2), the tau trees fitted to every observation; the tau
  // inputs then hold all n observations in the order of the mu inputs.
  bool adaptive_coding = false;
  // A scaled prognostic fit: mu(x) = eta f(x), f the mu trees' sum, with
  // eta ~ N(0, 1 / gamma) and gamma ~ Gamma(1/2, rate 1/2), so that eta is
  // standard Cauchy a priori.
  bool mu_scale = false;
};

// An R function called with (iterations done, total) every `every`
// iterations and after the last; fn is R's NULL when nobody listens.
struct progress_hook {
  SEXP fn = R_NilValue;
  int every = 1;
};

// The data and both ensembles' settings after the checks; the sizes live in
// the data view. The prior records and the data view point into the other
// members, so the record stays where it was built.
struct fit_model {
  ensemble_state mu;
  ensemble_state tau;
  // The running total fit is never read: the residuals alone are updated by
  // the same additions, so they come out identical without it.
  std::vector<double> residuals;
  // Each observation's basis b_{z[i]} under adaptive coding; empty otherwise.
  std::vector<double> basis;
  // eta for every observation under a scaled prognostic fit; empty
  // otherwise.
  std::vector<double> mu_basis;
  data_info di;
  tree_prior_info mu_pi;
  tree_prior_info tau_pi;

  fit_model() = default;
  fit_model(const fit_model&) = delete;
  fit_model& operator=(const fit_model&) = delete;
};

// The trees of both ensembles with their leaf maps.
struct forest {
  std::vector<tree> mu_trees;
  std::vector<tree> tau_trees;
  std::vector<suff_stat_map> mu_ss;
  std::vector<suff_stat_map> tau_ss;
};

// The chain's length and kept iterations, the priors of sigma and of the
// sparse splitting probabilities, and its console settings.
struct fit_options {
  int nd = 0;
  int burn = 0;
  int thin = 0;
  int total_draws = 0;
  bool sparse = false;
  double a_u = 0.0;
  double b_u = 0.0;
  double lambda = 0.0;
  double nu = 0.0;
  bool verbose = false;
  int print_every = 0;
  int pack_draws = 0;
  bool probit = false;
  double probit_offset = 0.0;
  // Iterations the chain had run before this call: 0 unless it goes on from
  // a state.
  int start = 0;
  // Leaf-variance priors as in fit_args.
  double leaf_var_prior[4] = {0.0, 0.0, 0.0, 0.0};
  bool leaf_sd_sampled() const {
    return leaf_var_prior[0] > 0.0 || leaf_var_prior[2] > 0.0;
  }
  bool adaptive_coding = false;
  bool mu_scale = false;
};

// Where a chain stands between iterations, beyond its trees and residuals:
// sigma and, for a probit fit, the latent outcomes.
struct chain_position {
  double sigma = 1.0;
  std::vector<double> latent;
  // b_0 and b_1 of adaptive coding; they start 1 apart, as a treatment
  // coded 0 / 1 is.
  double coding[2] = {-0.5, 0.5};
  // eta and gamma of the scaled prognostic fit; eta starts at 1, the
  // unscaled fit.
  double mu_scale[2] = {1.0, 1.0};
};

// The result's objects, filled iteration by iteration. The kept trees go to
// the lists of strings or, when packing, to the packers.
struct fit_output {
  Rcpp::List mu_draws;
  Rcpp::List tau_draws;
  std::unique_ptr<chain_packer> mu_packer;
  std::unique_ptr<chain_packer> tau_packer;
  Rcpp::NumericVector sigma_draws;
  // Per iteration, each ensemble's leaf sd, when either is sampled.
  Rcpp::NumericMatrix leaf_sd_draws;
  // Per iteration, b_0 and b_1 under adaptive coding.
  Rcpp::NumericMatrix coding_draws;
  // Per iteration, eta of the scaled prognostic fit.
  Rcpp::NumericVector mu_scale_draws;
  Rcpp::NumericMatrix varcount_mu;
  Rcpp::NumericMatrix varcount_tau;
};

void check_outcomes(const Rcpp::NumericVector& y, int n_train) {
  if (y.size() != n_train) {
    Rcpp::stop("Number of observations in Y_train does not match number of "
               "rows in training design matrices");
  }
  for (R_xlen_t i = 0; i < y.size(); ++i) {
    if (!std::isfinite(y[i])) {
      Rcpp::stop("Y_train must be finite: element " + std::to_string(i + 1) +
                 " is " + (ISNA(y[i]) ? "NA" : std::to_string(y[i])));
    }
  }
}

void check_binary(const Rcpp::NumericVector& y) {
  for (R_xlen_t i = 0; i < y.size(); ++i) {
    if (y[i] != 0.0 && y[i] != 1.0) {
      Rcpp::stop("a probit fit needs a 0/1 outcome: element " +
                 std::to_string(i + 1) + " of y is " + std::to_string(y[i]));
    }
  }
}

void print_sizes(int n_train, int n_treat, int p_cont_mu, int p_cat_mu,
                 int p_cont_tau, int p_cat_tau) {
  Rcpp::Rcout << "n_train = " << n_train << " n_treat = " << n_treat
              << " n_control = " << n_train - n_treat
              << " p_cont_mu = " << p_cont_mu << "  p_cat_mu = " << p_cat_mu
              << std::endl;
  Rcpp::Rcout << " p_cont_tau = " << p_cont_tau << "  p_cat_tau = " << p_cat_tau
              << std::endl;
}

void check_two_values(const Rcpp::NumericVector& v, const std::string& name) {
  if (v.size() < 2) {
    Rcpp::stop(name + " must hold two values (mu and tau ensembles): got " +
               std::to_string(v.size()));
  }
}

// The rest of the view of the data that the sampler reads (its sizes are
// read into it by the checks); the inputs stay in R's memory, the residuals
// in m.
void fill_data_view(const fit_args& a, fit_model& m) {
  data_info& di = m.di;
  di.n_control = di.n - di.n_treat;
  di.z = a.z.begin();
  di.x_cont_mu = m.di.p_cont_mu > 0 ? a.x_cont_mu.begin() : nullptr;
  di.x_cat_mu = m.di.p_cat_mu > 0 ? a.x_cat_mu.begin() : nullptr;
  di.x_cont_tau = m.di.p_cont_tau > 0 ? a.x_cont_tau.begin() : nullptr;
  di.x_cat_tau = m.di.p_cat_tau > 0 ? a.x_cat_tau.begin() : nullptr;
  di.rp = m.residuals.data();
  di.basis = m.basis.empty() ? nullptr : m.basis.data();
  di.mu_basis = m.mu_basis.empty() ? nullptr : m.mu_basis.data();
}

// The basis of every observation from b_0 and b_1.
void set_basis(fit_model& m, const double coding[2]) {
  for (int i = 0; i < m.di.n; ++i) m.basis[i] = coding[m.di.z[i] == 1 ? 1 : 0];
}

// Checks the data and the per-ensemble lists, in the order in which callers
// see their messages, and fills m. The size summary is printed once the
// matrices have been read, before the lists are.
void read_model(const fit_args& a, fit_model& m) {
  parse_training_data(m.di.n, m.di.p_cont_mu, m.di.p_cat_mu, a.x_cont_mu,
                      a.x_cat_mu);
  int n_tau_rows = 0;
  parse_training_data(n_tau_rows, m.di.p_cont_tau, m.di.p_cat_tau, a.x_cont_tau,
                      a.x_cat_tau);
  m.di.n_treat = n_tau_rows;
  check_outcomes(a.y, m.di.n);
  if (a.adaptive_coding) {
    if (n_tau_rows != m.di.n) {
      Rcpp::stop("with adaptive coding the tau inputs must hold every "
                 "observation: got " +
                 std::to_string(n_tau_rows) +
                 " for n_train = " + std::to_string(m.di.n));
    }
    if (a.z.size() != m.di.n) {
      Rcpp::stop("Z_train must have one entry per observation: got " +
                 std::to_string(a.z.size()) +
                 " for n_train = " + std::to_string(m.di.n));
    }
    m.di.n_treat = 0;
    for (int zi : a.z) {
      if (zi != 0 && zi != 1) {
        Rcpp::stop("with adaptive coding Z_train must hold 0 and 1 only");
      }
      m.di.n_treat += zi;
    }
  }
  if (m.di.n_treat > m.di.n) {
    Rcpp::stop("n_treat (" + std::to_string(m.di.n_treat) +
               " columns of the tau inputs) exceeds n_train (" +
               std::to_string(m.di.n) + " columns of the mu inputs)");
  }
  m.di.p_mu = m.di.p_cont_mu + m.di.p_cat_mu;
  m.di.p_tau = m.di.p_cont_tau + m.di.p_cat_tau;
  if (a.verbose) {
    print_sizes(m.di.n, m.di.n_treat, m.di.p_cont_mu, m.di.p_cat_mu,
                m.di.p_cont_tau, m.di.p_cat_tau);
  }

  parse_ensemble_inputs(m.mu, m.di.p_cont_mu, m.di.p_cat_mu, a.unif_cuts_mu,
                        a.cutpoints_mu, a.levels_mu, a.edges_mu,
                        a.edge_pairs_mu, a.graph_mu, "mu");
  parse_ensemble_inputs(m.tau, m.di.p_cont_tau, m.di.p_cat_tau, a.unif_cuts_tau,
                        a.cutpoints_tau, a.levels_tau, a.edges_tau,
                        a.edge_pairs_tau, a.graph_tau, "tau");
  check_cat_codes(a.x_cat_mu, m.di.p_cat_mu, m.mu.cat_levels, "mu");
  check_cat_codes(a.x_cat_tau, m.di.p_cat_tau, m.tau.cat_levels, "tau");

  m.residuals.resize(m.di.n);
  if (a.adaptive_coding) m.basis.resize(m.di.n);
  if (a.mu_scale) m.mu_basis.assign(m.di.n, 1.0);
  if (a.z.size() != m.di.n) {
    Rcpp::stop("Z_train must have one entry per observation: got " +
               std::to_string(a.z.size()) +
               " for n_train = " + std::to_string(m.di.n));
  }
  fill_data_view(a, m);

  check_two_values(a.mu0, "mu0");
  check_two_values(a.leaf_sd, "tau");
  init_ensemble(m.mu, m.di.p_mu);
  init_ensemble(m.tau, m.di.p_tau);
  fill_prior(m.mu_pi, m.mu, a.unif_cuts_mu, a.graph_mu, a.cut_type_mu,
             a.leaf_sd[0], a.mu0[0]);
  fill_prior(m.tau_pi, m.tau, a.unif_cuts_tau, a.graph_tau, a.cut_type_tau,
             a.leaf_sd[1], a.mu0[1]);
  m.mu_pi.alpha = a.depth_prior[0];
  m.mu_pi.beta = a.depth_prior[1];
  m.tau_pi.alpha = a.depth_prior[2];
  m.tau_pi.beta = a.depth_prior[3];
}

// Lets the user stop a fit of any size within about a second, whatever
// verbose is: the protected interrupt check runs once about a million
// observations have been visited since the last one, by the set-up's tree
// maps, the tree updates and the sigma draws. At a few nanoseconds per visit
// that is a few milliseconds of work per check, which costs about a tenth of
// a microsecond (bench/interrupt.R). A tree also counts one visit of its
// own, so that many trees over few observations advance it too. It draws
// nothing and prints nothing.
class interrupt_pacer {
 public:
  void add(long long visits) {
    pending_ += visits;
    if (pending_ < kVisitsPerCheck) return;
    pending_ = 0;
    Rcpp::checkUserInterrupt();
  }

 private:
  static constexpr long long kVisitsPerCheck = 1000000;
  long long pending_ = 0;
};

// Single-leaf trees of value 0 and their maps. Their total fit is 0, so the
// residuals start as the outcomes themselves. Listing every observation for
// every tree takes seconds on large data, so it too is interruptible.
void plant_forest(const fit_args& a, fit_model& m, forest& f,
                  interrupt_pacer& pacer) {
  if (a.M_mu < 0) {
    Rcpp::stop("M_mu must not be negative: got " + std::to_string(a.M_mu));
  }
  if (a.M_tau < 0) {
    Rcpp::stop("M_tau must not be negative: got " + std::to_string(a.M_tau));
  }
  // Tree counts beyond the machine's memory are the caller's to hear about
  // by name, not as a bare std::bad_alloc.
  try {
    f.mu_trees = std::vector<tree>(a.M_mu);
    f.tau_trees = std::vector<tree>(a.M_tau);
    f.mu_ss = std::vector<suff_stat_map>(a.M_mu);
    f.tau_ss = std::vector<suff_stat_map>(a.M_tau);
  } catch (const std::bad_alloc&) {
    Rcpp::stop("not enough memory for M_mu = " + std::to_string(a.M_mu) +
               " and M_tau = " + std::to_string(a.M_tau) + " trees");
  }
  for (int k = 0; k < a.M_mu; ++k) {
    tree_traversal(f.mu_ss[k], f.mu_trees[k], mu_side(m.di));
    pacer.add(m.di.n + 1LL);
  }
  const ensemble_side tau = tau_side(m.di);
  for (int k = 0; k < a.M_tau; ++k) {
    tree_traversal(f.tau_ss[k], f.tau_trees[k], tau);
    pacer.add(tau.n_obs + 1LL);
  }
  for (int i = 0; i < m.di.n; ++i) m.residuals[i] = a.y[i];
}

fit_options read_options(const fit_args& a) {
  if (a.nd < 1) {
    Rcpp::stop("nd must be at least 1: got " + std::to_string(a.nd));
  }
  if (a.burn < 0) {
    Rcpp::stop("burn must not be negative: got " + std::to_string(a.burn));
  }
  if (a.thin < 1) {
    Rcpp::stop("thin must be at least 1: got " + std::to_string(a.thin));
  }
  const long long total = static_cast<long long>(a.burn) +
                          static_cast<long long>(a.nd - 1) * a.thin + 1;
  if (total > INT_MAX) {
    Rcpp::stop("burn + (nd - 1) * thin + 1 = " + std::to_string(total) +
               " iterations exceeds the largest integer");
  }
  fit_options o;
  o.nd = a.nd;
  o.burn = a.burn;
  o.thin = a.thin;
  o.total_draws = static_cast<int>(total);
  o.sparse = a.sparse;
  o.a_u = a.a_u;
  o.b_u = a.b_u;
  o.lambda = a.lambda;
  o.nu = a.nu;
  o.verbose = a.verbose;
  o.print_every = a.print_every;
  if (a.pack_draws < 0) {
    Rcpp::stop("pack_draws must not be negative: got " +
               std::to_string(a.pack_draws));
  }
  o.pack_draws = a.pack_draws;
  if (a.probit && a.M_tau != 0) {
    Rcpp::stop("a probit fit has no tau trees: got n_trees_tau = " +
               std::to_string(a.M_tau));
  }
  if (a.probit && !std::isfinite(a.probit_offset)) {
    Rcpp::stop("probit_offset must be finite");
  }
  o.probit = a.probit;
  o.probit_offset = a.probit_offset;
  std::copy(a.leaf_var_prior, a.leaf_var_prior + 4, o.leaf_var_prior);
  if (a.probit && a.adaptive_coding) {
    Rcpp::stop("a probit fit has no treatment to code adaptively");
  }
  o.adaptive_coding = a.adaptive_coding;
  if (a.probit && a.mu_scale) {
    Rcpp::stop("a probit fit takes no scale on its trees' fit");
  }
  o.mu_scale = a.mu_scale;
  return o;
}

// Number of kept iterations among the first `iterations` of the chain.
int kept_before(int iterations, const fit_options& o) {
  if (iterations <= o.burn) return 0;
  return (iterations - o.burn - 1) / o.thin + 1;
}

fit_output make_output(const fit_options& o, int p_mu, int p_tau, int M_mu,
                       int M_tau) {
  fit_output out;
  const int iterations = o.total_draws - o.start;
  const int kept = o.nd - kept_before(o.start, o);
  if (o.pack_draws > 0) {
    out.mu_packer = std::make_unique<chain_packer>(o.pack_draws, M_mu);
    out.tau_packer = std::make_unique<chain_packer>(o.pack_draws, M_tau);
  } else {
    out.mu_draws = Rcpp::List(kept);
    out.tau_draws = Rcpp::List(kept);
  }
  out.sigma_draws = Rcpp::NumericVector(iterations);
  if (o.leaf_sd_sampled())
    out.leaf_sd_draws = Rcpp::NumericMatrix(iterations, 2);
  if (o.adaptive_coding) out.coding_draws = Rcpp::NumericMatrix(iterations, 2);
  if (o.mu_scale) out.mu_scale_draws = Rcpp::NumericVector(iterations);
  out.varcount_mu = Rcpp::NumericMatrix(iterations, p_mu);
  out.varcount_tau = Rcpp::NumericMatrix(iterations, p_tau);
  return out;
}

// The progress line, and the interrupt check that always follows it.
void report_iteration(int iter, const fit_options& o) {
  if (iter % o.print_every != 0 && iter != o.burn) return;
  Rcpp::Rcout << "  MCMC Iteration: " << iter << " of " << o.total_draws
              << (iter < o.burn ? "; Burn-in" : "; Sampling") << std::endl;
  Rcpp::checkUserInterrupt();
}

// The listener runs with R's generator as the chain left it and the chain
// goes on from that state whatever the listener draws, so the fit is the
// same with or without one.
void report_progress(const progress_hook& hook, int done, int total) {
  if (hook.fn == R_NilValue) return;
  if (done % hook.every != 0 && done != total) return;
  PutRNGstate();
  const SEXP seed_name = Rf_install(".Random.seed");
  const Rcpp::Shield<SEXP> seed(
      Rf_duplicate(Rf_findVarInFrame(R_GlobalEnv, seed_name)));
  Rcpp::Function(hook.fn)(done, total);
  if (seed != R_UnboundValue) Rf_defineVar(seed_name, seed, R_GlobalEnv);
  GetRNGstate();
}

// sigma^2 ~ (nu * lambda + SSR) / chi^2(n + nu), from the residuals left by
// both ensembles' updates.
double draw_sigma(const fit_model& m, const fit_options& o, RNG& gen) {
  double ssr = 0.0;
  for (int i = 0; i < m.di.n; ++i) {
    ssr += m.residuals[i] * m.residuals[i];
  }
  const double chi2 = gen.chi_square(m.di.n + o.nu);
  return std::sqrt((o.nu * o.lambda + ssr) / chi2);
}

// An ensemble's leaf sd given its leaves: under an inverse-gamma (shape,
// scale) prior on the leaf variance, the variance is inverse-gamma(shape +
// L / 2, scale + S / 2), L the number of leaves of all its trees and S the
// sum of their squared distances from the prior mean.
double draw_leaf_sd(std::vector<tree>& trees, double mean, double shape,
                    double scale, RNG& gen) {
  std::vector<tree*> leaves;
  double ss = 0.0;
  double count = 0.0;
  for (tree& t : trees) {
    leaves.clear();
    t.get_bots(leaves);
    for (const tree* leaf : leaves) {
      const double d = leaf->mu - mean;
      ss += d * d;
    }
    count += static_cast<double>(leaves.size());
  }
  const double precision =
      gen.gamma(shape + 0.5 * count, 1.0 / (scale + 0.5 * ss));
  return 1.0 / std::sqrt(precision);
}

// Probit data augmentation: the 0/1 outcome y is the sign of a latent
// u ~ N(offset + f, 1), f the trees' fit. Each iteration draws every latent
// from its normal truncated by the observed sign, and the trees are fitted to
// u - offset with sigma fixed at 1, so their residual is u - offset - f: a
// standard normal truncated at -(offset + f). The trees' fit is read off the
// residuals as latent - residual, latent holding the last u - offset.
void draw_latent(fit_model& m, const Rcpp::NumericVector& y,
                 std::vector<double>& latent, double offset, RNG& gen) {
  for (int i = 0; i < m.di.n; ++i) {
    const double f = latent[i] - m.residuals[i];
    const double bound = -(offset + f);
    const double r = y[i] > 0.5 ? gen.lo_trunc_std_norm(bound)
                                : -gen.lo_trunc_std_norm(-bound);
    m.residuals[i] = r;
    latent[i] = f + r;
  }
}

void record_counts(Rcpp::NumericMatrix& counts, int iter,
                   const std::vector<int>& var_count) {
  const int p = static_cast<int>(var_count.size());
  for (int j = 0; j < p; ++j) counts(iter, j) = var_count[j];
}

// Both ensembles' trees with the column copies of their inputs.
struct ensembles {
  ensemble_side mu;
  ensemble_side tau;
  sampler_workspace ws;
};

// Every mu tree, then every tau tree, each against its partial residuals.
void update_forest(fit_model& m, forest& f, ensembles& e, double sigma,
                   RNG& gen, interrupt_pacer& pacer) {
  for (std::size_t k = 0; k < f.mu_trees.size(); ++k) {
    refit_tree(f.mu_trees[k], f.mu_ss[k], sigma, m.di, m.mu_pi, gen, e.mu,
               e.ws);
    pacer.add(m.di.n + 1LL);
  }
  for (std::size_t k = 0; k < f.tau_trees.size(); ++k) {
    refit_tree(f.tau_trees[k], f.tau_ss[k], sigma, m.di, m.tau_pi, gen, e.tau,
               e.ws);
    pacer.add(e.tau.n_obs + 1LL);
  }
}

// Adaptive coding, after the trees: with t[i] the tau trees' fit of i, the
// residual is r[i] = y[i] - mu(x[i]) - b_{z[i]} t[i]. Each b_j given the
// rest is the conjugate normal of a regression through the origin of
// r[i] + b_j t[i] on t[i] over the units with z = j, under its N(0, 1/2)
// prior; b_0 is drawn first. The residuals and the basis take the new
// values.
void update_coding(fit_model& m, forest& f, chain_position& pos, RNG& gen,
                   std::vector<double>& t) {
  const int n = m.di.n;
  t.assign(static_cast<std::size_t>(n), 0.0);
  for (std::size_t k = 0; k < f.tau_trees.size(); ++k) {
    for (const auto& leaf : f.tau_ss[k]) {
      const double v = f.tau_trees[k].get_ptr(leaf.first)->mu;
      for (int i : leaf.second) t[i] += v;
    }
  }
  const double s2 = pos.sigma * pos.sigma;
  for (int j = 0; j < 2; ++j) {
    const double b = pos.coding[j];
    double tt = 0.0;
    double tr = 0.0;
    for (int i = 0; i < n; ++i) {
      if (m.di.z[i] != j) continue;
      tt += t[i] * t[i];
      tr += t[i] * (m.residuals[i] + b * t[i]);
    }
    const double precision = tt / s2 + 2.0;
    const double b_new =
        gen.normal(tr / s2 / precision, std::sqrt(1.0 / precision));
    for (int i = 0; i < n; ++i) {
      if (m.di.z[i] != j) continue;
      m.residuals[i] = (m.residuals[i] + b * t[i]) - b_new * t[i];
    }
    pos.coding[j] = b_new;
  }
  set_basis(m, pos.coding);
}

// The scaled prognostic fit, after the trees (and the coding): with f[i] the
// mu trees' fit of i, the residual is r[i] = y[i] - eta f[i] - (the effect's
// part). eta given the rest is the conjugate normal of a regression through
// the origin of r[i] + eta f[i] on f[i] over all units, under its N(0,
// 1 / gamma) prior; then gamma given eta is Gamma(1, rate (1 + eta^2) / 2).
// The residuals and the mu trees' weights take the new eta.
void update_mu_scale(fit_model& m, forest& f, chain_position& pos, RNG& gen,
                     std::vector<double>& fx) {
  const int n = m.di.n;
  fx.assign(static_cast<std::size_t>(n), 0.0);
  for (std::size_t k = 0; k < f.mu_trees.size(); ++k) {
    for (const auto& leaf : f.mu_ss[k]) {
      const double v = f.mu_trees[k].get_ptr(leaf.first)->mu;
      for (int i : leaf.second) fx[i] += v;
    }
  }
  const double s2 = pos.sigma * pos.sigma;
  const double eta = pos.mu_scale[0];
  double ff = 0.0;
  double fr = 0.0;
  for (int i = 0; i < n; ++i) {
    ff += fx[i] * fx[i];
    fr += fx[i] * (m.residuals[i] + eta * fx[i]);
  }
  const double precision = ff / s2 + pos.mu_scale[1];
  const double eta_new =
      gen.normal(fr / s2 / precision, std::sqrt(1.0 / precision));
  for (int i = 0; i < n; ++i) {
    m.residuals[i] = (m.residuals[i] + eta * fx[i]) - eta_new * fx[i];
  }
  pos.mu_scale[0] = eta_new;
  pos.mu_scale[1] = gen.gamma(1.0, 2.0 / (1.0 + eta_new * eta_new));
  std::fill(m.mu_basis.begin(), m.mu_basis.end(), eta_new);
}

// Kept tau trees leave the fit scaled by b_1 - b_0, so that every reader
// sees the treatment effect; the chain's own trees keep their values.
class scaled_leaves {
 public:
  scaled_leaves(std::vector<tree>& trees, double scale) {
    if (scale == 1.0) return;
    for (tree& t : trees) t.get_bots(leaves_);
    saved_.reserve(leaves_.size());
    for (tree* leaf : leaves_) {
      saved_.push_back(leaf->mu);
      leaf->mu *= scale;
    }
  }
  ~scaled_leaves() {
    for (std::size_t k = 0; k < leaves_.size(); ++k) leaves_[k]->mu = saved_[k];
  }
  scaled_leaves(const scaled_leaves&) = delete;
  scaled_leaves& operator=(const scaled_leaves&) = delete;

 private:
  std::vector<tree*> leaves_;
  std::vector<double> saved_;
};

// The rule counts of every iteration and, on kept ones, every tree.
void record_iteration(int iter, fit_model& m, forest& f, const fit_options& o,
                      const chain_position& pos, set_str_conversion& conversion,
                      fit_output& out) {
  record_counts(out.varcount_mu, iter - o.start, m.mu.var_count);
  record_counts(out.varcount_tau, iter - o.start, m.tau.var_count);
  if (iter < o.burn || (iter - o.burn) % o.thin != 0) return;
  const scaled_leaves effect(f.tau_trees, o.adaptive_coding
                                              ? pos.coding[1] - pos.coding[0]
                                              : 1.0);
  const scaled_leaves prognostic(f.mu_trees,
                                 o.mu_scale ? pos.mu_scale[0] : 1.0);
  if (out.mu_packer) {
    out.mu_packer->add_draw(f.mu_trees, m.mu_pi, conversion);
    out.tau_packer->add_draw(f.tau_trees, m.tau_pi, conversion);
    return;
  }
  const int k = (iter - o.burn) / o.thin - kept_before(o.start, o);
  out.mu_draws[k] = write_ensemble(f.mu_trees, m.mu_pi, conversion);
  out.tau_draws[k] = write_ensemble(f.tau_trees, m.tau_pi, conversion);
}

// After sigma: each ensemble whose leaf variance has a prior draws its leaf
// sd, mu's first; an ensemble without trees keeps its own.
void update_leaf_sds(fit_model& m, forest& f, const fit_options& o, RNG& gen) {
  if (o.leaf_var_prior[0] > 0.0 && !f.mu_trees.empty()) {
    m.mu_pi.tau = draw_leaf_sd(f.mu_trees, m.mu_pi.mu0, o.leaf_var_prior[0],
                               o.leaf_var_prior[1], gen);
  }
  if (o.leaf_var_prior[2] > 0.0 && !f.tau_trees.empty()) {
    m.tau_pi.tau = draw_leaf_sd(f.tau_trees, m.tau_pi.mu0, o.leaf_var_prior[2],
                                o.leaf_var_prior[3], gen);
  }
}

// The chain: each iteration updates both ensembles' trees, then draws sigma,
// redraws the splitting probabilities when sparse, and records the draws. A
// probit fit draws its latent outcomes first and keeps sigma at 1.
void run_chain(fit_model& m, forest& f, const fit_options& o,
               const Rcpp::NumericVector& y, const progress_hook& hook,
               interrupt_pacer& pacer, chain_position& pos,
               set_str_conversion& conversion, fit_output& out) {
  // Checked here, after the outputs exist, as callers have always seen it.
  if (o.verbose && o.print_every < 1) {
    Rcpp::stop("print_every must be at least 1 when verbose: got " +
               std::to_string(o.print_every));
  }
  RNG gen;
  double& sigma = pos.sigma;
  ensembles e;
  prepare_workspace(e.ws, m.di);
  e.mu = mu_side(m.di);
  use_columns(e.mu, e.ws.mu_cols);
  e.tau = tau_side(m.di);
  use_columns(e.tau, e.ws.tau_cols);
  // All trees start as leaves of value 0, so the latent starts as the
  // residuals do; a chain that goes on brings its own.
  std::vector<double>& latent = pos.latent;
  if (o.probit && o.start == 0) latent = m.residuals;
  std::vector<double> tau_fit;
  if (o.adaptive_coding) set_basis(m, pos.coding);
  if (o.mu_scale)
    std::fill(m.mu_basis.begin(), m.mu_basis.end(), pos.mu_scale[0]);
  std::vector<double> mu_fit;
  for (int iter = o.start; iter < o.total_draws; ++iter) {
    if (o.verbose) report_iteration(iter, o);
    if (o.probit) {
      draw_latent(m, y, latent, o.probit_offset, gen);
      pacer.add(m.di.n);
    }
    update_forest(m, f, e, sigma, gen, pacer);
    if (o.adaptive_coding) {
      update_coding(m, f, pos, gen, tau_fit);
      out.coding_draws(iter - o.start, 0) = pos.coding[0];
      out.coding_draws(iter - o.start, 1) = pos.coding[1];
      pacer.add(2LL * m.di.n);
    }
    if (o.mu_scale) {
      update_mu_scale(m, f, pos, gen, mu_fit);
      out.mu_scale_draws[iter - o.start] = pos.mu_scale[0];
      pacer.add(2LL * m.di.n);
    }
    if (!o.probit) sigma = draw_sigma(m, o, gen);
    out.sigma_draws[iter - o.start] = sigma;
    pacer.add(m.di.n);
    if (o.leaf_sd_sampled()) {
      update_leaf_sds(m, f, o, gen);
      out.leaf_sd_draws(iter - o.start, 0) = m.mu_pi.tau;
      out.leaf_sd_draws(iter - o.start, 1) = m.tau_pi.tau;
    }
    if (o.sparse) {
      update_theta_u(m.mu.theta, m.mu.u, m.mu.var_count, m.di.p_mu, o.a_u,
                     o.b_u, gen);
      update_theta_u(m.tau.theta, m.tau.u, m.tau.var_count, m.di.p_tau, o.a_u,
                     o.b_u, gen);
    }
    record_iteration(iter, m, f, o, pos, conversion, out);
    report_progress(hook, iter + 1 - o.start, o.total_draws - o.start);
  }
}

// One element of the argument list, by name, or null when it is absent.
SEXP find_element(const Rcpp::List& args, const Rcpp::CharacterVector& names,
                  const char* name) {
  for (R_xlen_t k = 0; k < names.size(); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return args[k];
  }
  return nullptr;
}

// One element that must be present.
SEXP element(const Rcpp::List& args, const Rcpp::CharacterVector& names,
             const char* name) {
  SEXP found = find_element(args, names, name);
  if (!found) {
    Rcpp::stop(std::string("args must hold an element named ") + name);
  }
  return found;
}

// A chain's state is its trees (as tree strings, which hold every number
// exactly), the order in which each leaf lists its observations, the
// residuals, sigma, the splitting probabilities, a probit fit's latent
// outcomes and the number of iterations run. The leaf orders are kept
// because a prune lists the left leaf's observations before the right's,
// which a fresh traversal of the tree would not, and the sums over a leaf
// follow its order; likewise the residuals carry the rounding of every
// update so far. The rule counters follow from the trees.
Rcpp::IntegerVector leaf_orders(const std::vector<suff_stat_map>& maps,
                                int n_obs) {
  Rcpp::IntegerVector out(static_cast<R_xlen_t>(maps.size()) * n_obs);
  R_xlen_t k = 0;
  for (const suff_stat_map& ss : maps) {
    for (const auto& leaf : ss) {
      for (int i : leaf.second) out[k++] = i;
    }
  }
  return out;
}

Rcpp::List chain_state(fit_model& m, forest& f, const chain_position& pos,
                       int iterations, set_str_conversion& conversion) {
  Rcpp::List state;
  state.push_back(write_ensemble(f.mu_trees, m.mu_pi, conversion), "mu");
  state.push_back(write_ensemble(f.tau_trees, m.tau_pi, conversion), "tau");
  state.push_back(leaf_orders(f.mu_ss, m.di.n), "mu_order");
  state.push_back(leaf_orders(f.tau_ss, tau_side(m.di).n_obs), "tau_order");
  state.push_back(Rcpp::NumericVector(m.residuals.begin(), m.residuals.end()),
                  "residuals");
  state.push_back(pos.sigma, "sigma");
  state.push_back(Rcpp::NumericVector(m.mu.theta.begin(), m.mu.theta.end()),
                  "theta_mu");
  state.push_back(m.mu.u, "u_mu");
  state.push_back(Rcpp::NumericVector(m.tau.theta.begin(), m.tau.theta.end()),
                  "theta_tau");
  state.push_back(m.tau.u, "u_tau");
  state.push_back(Rcpp::NumericVector(pos.latent.begin(), pos.latent.end()),
                  "latent");
  state.push_back(Rcpp::NumericVector{m.mu_pi.tau, m.tau_pi.tau}, "leaf_sd");
  if (!m.basis.empty()) {
    state.push_back(Rcpp::NumericVector{pos.coding[0], pos.coding[1]},
                    "coding");
  }
  if (!m.mu_basis.empty()) {
    state.push_back(Rcpp::NumericVector{pos.mu_scale[0], pos.mu_scale[1]},
                    "mu_scale");
  }
  state.push_back(iterations, "iteration");
  return state;
}

SEXP state_element(const Rcpp::List& state, const char* name) {
  SEXP found = Rf_isNull(state.names())
                   ? nullptr
                   : find_element(state, state.names(), name);
  if (!found) {
    Rcpp::stop(std::string("state must hold an element named ") + name);
  }
  return found;
}

std::vector<double> state_doubles(const Rcpp::List& state, const char* name,
                                  std::size_t size) {
  const Rcpp::NumericVector v =
      Rcpp::as<Rcpp::NumericVector>(state_element(state, name));
  if (static_cast<std::size_t>(v.size()) != size) {
    Rcpp::stop(std::string("state$") + name + " must hold " +
               std::to_string(size) + " values: got " +
               std::to_string(v.size()));
  }
  for (double x : v) {
    if (!std::isfinite(x)) {
      Rcpp::stop(std::string("state$") + name + " must be finite");
    }
  }
  return std::vector<double>(v.begin(), v.end());
}

// One ensemble's trees and leaf maps from a state: each tree is read from
// its string and traversed, and each leaf takes its stored order, which must
// list the very observations the traversal routes to it.
void resume_ensemble(const Rcpp::List& state, const std::string& name,
                     std::vector<tree>& trees, std::vector<suff_stat_map>& maps,
                     ensemble_state& ens, tree_prior_info& tp,
                     const ensemble_side& s, set_str_conversion& conversion) {
  const Rcpp::CharacterVector strings =
      Rcpp::as<Rcpp::CharacterVector>(state_element(state, name.c_str()));
  const Rcpp::IntegerVector order = Rcpp::as<Rcpp::IntegerVector>(
      state_element(state, (name + "_order").c_str()));
  if (static_cast<std::size_t>(strings.size()) != trees.size()) {
    Rcpp::stop("state$" + name + " must hold " + std::to_string(trees.size()) +
               " trees: got " + std::to_string(strings.size()));
  }
  if (order.size() != static_cast<R_xlen_t>(trees.size()) * s.n_obs) {
    Rcpp::stop("state$" + name + "_order must hold " +
               std::to_string(static_cast<R_xlen_t>(trees.size()) * s.n_obs) +
               " entries: got " + std::to_string(order.size()));
  }
  ens.var_count.assign(ens.var_count.size(), 0);
  ens.rule_count = 0;
  R_xlen_t k = 0;
  std::vector<int> sorted;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    std::string text = Rcpp::as<std::string>(strings[t]);
    read_tree(trees[t], text, tp, conversion);
    tree_traversal(maps[t], trees[t], s);
    for (auto& leaf : maps[t]) {
      std::vector<int>& obs = leaf.second;
      sorted.assign(order.begin() + k, order.begin() + k + obs.size());
      std::sort(sorted.begin(), sorted.end());
      if (sorted != obs) {
        Rcpp::stop("state$" + name +
                   "_order does not list the observations "
                   "of leaf " +
                   std::to_string(leaf.first) + " of tree " +
                   std::to_string(t + 1));
      }
      std::copy(order.begin() + k, order.begin() + k + obs.size(), obs.begin());
      k += static_cast<R_xlen_t>(obs.size());
    }
    count_tree_rules(trees[t], tp, s);
  }
}

// Puts the chain where `state` left it; returns the iterations it had run.
int resume_chain(const Rcpp::List& state, const fit_options& o, fit_model& m,
                 forest& f, chain_position& pos,
                 set_str_conversion& conversion) {
  const int start = Rcpp::as<int>(state_element(state, "iteration"));
  if (start < 1 || start >= o.total_draws) {
    Rcpp::stop("state$iteration must lie between 1 and " +
               std::to_string(o.total_draws - 1) + " for a chain of " +
               std::to_string(o.total_draws) + " iterations: got " +
               std::to_string(start));
  }
  resume_ensemble(state, "mu", f.mu_trees, f.mu_ss, m.mu, m.mu_pi,
                  mu_side(m.di), conversion);
  resume_ensemble(state, "tau", f.tau_trees, f.tau_ss, m.tau, m.tau_pi,
                  tau_side(m.di), conversion);
  m.residuals = state_doubles(state, "residuals", m.residuals.size());
  m.di.rp = m.residuals.data();
  pos.sigma = state_doubles(state, "sigma", 1)[0];
  if (!(pos.sigma > 0.0)) Rcpp::stop("state$sigma must be positive");
  m.mu.theta = state_doubles(state, "theta_mu", m.mu.theta.size());
  m.tau.theta = state_doubles(state, "theta_tau", m.tau.theta.size());
  m.mu.u = state_doubles(state, "u_mu", 1)[0];
  m.tau.u = state_doubles(state, "u_tau", 1)[0];
  pos.latent =
      state_doubles(state, "latent", o.probit ? m.residuals.size() : 0);
  if (o.leaf_sd_sampled()) {
    const std::vector<double> sd = state_doubles(state, "leaf_sd", 2);
    if (!(sd[0] > 0.0 && sd[1] > 0.0)) {
      Rcpp::stop("state$leaf_sd must be positive");
    }
    m.mu_pi.tau = sd[0];
    m.tau_pi.tau = sd[1];
  }
  if (o.adaptive_coding) {
    const std::vector<double> b = state_doubles(state, "coding", 2);
    pos.coding[0] = b[0];
    pos.coding[1] = b[1];
  }
  if (o.mu_scale) {
    const std::vector<double> eg = state_doubles(state, "mu_scale", 2);
    if (!std::isfinite(eg[0]) || !(eg[1] > 0.0)) {
      Rcpp::stop("state$mu_scale must be a finite eta and a positive gamma");
    }
    pos.mu_scale[0] = eg[0];
    pos.mu_scale[1] = eg[1];
  }
  return start;
}

// The draws kept before `state` that did not fill a chunk: a chain that goes
// on packs them again, so that its chunks are the ones one longer run packs.
void carry_draws(const Rcpp::List& state, const std::string& name,
                 chain_packer& packer, std::size_t n_trees, tree_prior_info& tp,
                 set_str_conversion& conversion) {
  if (Rf_isNull(state.names())) return;
  SEXP found = find_element(state, state.names(), ("carry_" + name).c_str());
  if (!found) return;
  const Rcpp::List draws = Rcpp::as<Rcpp::List>(found);
  std::vector<tree> trees(n_trees);
  for (R_xlen_t d = 0; d < draws.size(); ++d) {
    const Rcpp::CharacterVector strings =
        Rcpp::as<Rcpp::CharacterVector>(draws[d]);
    if (static_cast<std::size_t>(strings.size()) != n_trees) {
      Rcpp::stop("state$carry_" + name + " must hold " +
                 std::to_string(n_trees) + " trees per draw");
    }
    for (std::size_t t = 0; t < n_trees; ++t) {
      std::string text = Rcpp::as<std::string>(strings[t]);
      read_tree(trees[t], text, tp, conversion);
    }
    packer.add_draw(trees, tp, conversion);
  }
}

Rcpp::List assemble(fit_output& out) {
  Rcpp::List result;
  result.push_back(out.sigma_draws, "sigma");
  if (out.mu_packer) {
    result.push_back(out.mu_packer->finish(), "mu");
    result.push_back(out.tau_packer->finish(), "tau");
  } else {
    result.push_back(out.mu_draws, "mu");
    result.push_back(out.tau_draws, "tau");
  }
  result.push_back(out.varcount_mu, "varcount_mu");
  result.push_back(out.varcount_tau, "varcount_tau");
  if (out.leaf_sd_draws.ncol() == 2) {
    result.push_back(out.leaf_sd_draws, "leaf_sd");
  }
  if (out.coding_draws.ncol() == 2) {
    result.push_back(out.coding_draws, "coding");
  }
  if (out.mu_scale_draws.size() > 0) {
    result.push_back(out.mu_scale_draws, "mu_scale");
  }
  return result;
}

// Check and convert, build the working state, run, convert back.
Rcpp::List fit(const fit_args& a, const progress_hook& hook) {
  Rcpp::RNGScope scope;
  fit_model model;
  read_model(a, model);
  interrupt_pacer pacer;
  forest trees;
  plant_forest(a, model, trees, pacer);
  fit_options options = read_options(a);
  set_str_conversion conversion;
  chain_position pos;
  if (a.state.isNotNull()) {
    const Rcpp::List state(a.state.get());
    options.start = resume_chain(state, options, model, trees, pos, conversion);
  }
  fit_output out =
      make_output(options, model.di.p_mu, model.di.p_tau, a.M_mu, a.M_tau);
  if (a.state.isNotNull() && out.mu_packer) {
    const Rcpp::List state(a.state.get());
    carry_draws(state, "mu", *out.mu_packer, trees.mu_trees.size(), model.mu_pi,
                conversion);
    carry_draws(state, "tau", *out.tau_packer, trees.tau_trees.size(),
                model.tau_pi, conversion);
  }
  if (options.probit) check_binary(a.y);
  run_chain(model, trees, options, a.y, hook, pacer, pos, conversion, out);
  Rcpp::List result = assemble(out);
  if (a.keep_state) {
    result.push_back(chain_state(model, trees, pos, options.total_draws,
                                 conversion),
                     "state");
  }
  return result;
}

// The elements are converted in the order of the 32-argument call, each as
// that call's entry converts its argument.
// A list-form setting of two numbers per ensemble, mu's then tau's.
Rcpp::NumericVector four_values(SEXP x, const char* name, const char* what) {
  const Rcpp::NumericVector v = Rcpp::as<Rcpp::NumericVector>(x);
  if (v.size() != 4) {
    Rcpp::stop(std::string("args$") + name + " must hold four values (" + what +
               " of the mu, then the tau ensemble): got " +
               std::to_string(v.size()));
  }
  return v;
}

fit_args args_from_list(const Rcpp::List& args) {
  using Rcpp::as;
  using Rcpp::IntegerMatrix;
  using Rcpp::IntegerVector;
  using Rcpp::LogicalVector;
  using Rcpp::NumericMatrix;
  using Rcpp::NumericVector;
  typedef Rcpp::Nullable<Rcpp::List> optional_list;
  if (Rf_isNull(args.names())) Rcpp::stop("args must be a named list");
  const Rcpp::CharacterVector names = args.names();
  const auto get = [&](const char* name) { return element(args, names, name); };
  fit_args a;
  a.y = as<NumericVector>(get("y"));
  a.z = as<IntegerVector>(get("z"));
  a.x_cont_mu = as<NumericMatrix>(get("x_cont_mu"));
  a.x_cat_mu = as<IntegerMatrix>(get("x_cat_mu"));
  a.x_cont_tau = as<NumericMatrix>(get("x_cont_tau"));
  a.x_cat_tau = as<IntegerMatrix>(get("x_cat_tau"));
  a.unif_cuts_mu = as<LogicalVector>(get("unif_cuts_mu"));
  a.unif_cuts_tau = as<LogicalVector>(get("unif_cuts_tau"));
  a.cutpoints_mu = optional_list(get("cutpoints_mu"));
  a.cutpoints_tau = optional_list(get("cutpoints_tau"));
  a.levels_mu = optional_list(get("levels_mu"));
  a.levels_tau = optional_list(get("levels_tau"));
  a.graph_mu = as<LogicalVector>(get("graph_mu"));
  a.graph_tau = as<LogicalVector>(get("graph_tau"));
  // One value per ensemble, each converted as a single value would be.
  const IntegerVector cut_type = as<IntegerVector>(get("cut_type"));
  if (cut_type.size() != 2) {
    Rcpp::stop("args$cut_type must hold two values (mu and tau ensembles): "
               "got " +
               std::to_string(cut_type.size()));
  }
  a.cut_type_mu = cut_type[0];
  a.cut_type_tau = cut_type[1];
  a.edges_mu = optional_list(get("edges_mu"));
  a.edges_tau = optional_list(get("edges_tau"));
  for (const char* side : {"mu", "tau"}) {
    const std::string name = std::string("edge_pairs_") + side;
    SEXP pairs = find_element(args, names, name.c_str());
    if (pairs == nullptr || Rf_isNull(pairs)) continue;
    optional_list& edges = side[0] == 'm' ? a.edges_mu : a.edges_tau;
    if (edges.isNotNull()) {
      Rcpp::stop("args$edges_" + std::string(side) + " and args$" + name +
                 " give the same graphs twice: give one of them");
    }
    (side[0] == 'm' ? a.edge_pairs_mu : a.edge_pairs_tau) =
        optional_list(pairs);
  }
  a.sparse = as<bool>(get("sparse"));
  a.a_u = as<double>(get("a_u"));
  a.b_u = as<double>(get("b_u"));
  a.mu0 = as<NumericVector>(get("mu0"));
  a.leaf_sd = as<NumericVector>(get("leaf_sd"));
  a.lambda = as<double>(get("lambda"));
  a.nu = as<double>(get("nu"));
  a.M_mu = as<int>(get("n_trees_mu"));
  a.M_tau = as<int>(get("n_trees_tau"));
  a.nd = as<int>(get("n_draws"));
  a.burn = as<int>(get("n_burn"));
  a.thin = as<int>(get("thin"));
  a.verbose = as<bool>(get("verbose"));
  a.print_every = as<int>(get("print_every"));
  if (SEXP pack = find_element(args, names, "pack_draws")) {
    a.pack_draws = as<int>(pack);
  }
  if (SEXP probit = find_element(args, names, "probit")) {
    a.probit = as<bool>(probit);
  }
  if (SEXP offset = find_element(args, names, "probit_offset")) {
    a.probit_offset = as<double>(offset);
  }
  if (SEXP state = find_element(args, names, "state")) a.state = state;
  if (SEXP keep = find_element(args, names, "keep_state")) {
    a.keep_state = as<bool>(keep);
  }
  if (SEXP prior = find_element(args, names, "leaf_var_prior")) {
    const NumericVector v =
        four_values(prior, "leaf_var_prior", "shape and scale");
    for (int k = 0; k < 4; k += 2) {
      const bool fixed = v[k] == 0.0;
      const bool ok = std::isfinite(v[k]) && v[k] >= 0.0 &&
                      (fixed || (std::isfinite(v[k + 1]) && v[k + 1] > 0.0));
      if (!ok) {
        Rcpp::stop("args$leaf_var_prior[" + std::to_string(k + 1) + ":" +
                   std::to_string(k + 2) +
                   "] must be a shape of 0 (leaf sd fixed), or a positive "
                   "shape and a positive scale: got " +
                   std::to_string(v[k]) + ", " + std::to_string(v[k + 1]));
      }
      a.leaf_var_prior[k] = v[k];
      a.leaf_var_prior[k + 1] = v[k + 1];
    }
  }
  if (SEXP coding = find_element(args, names, "adaptive_coding")) {
    const LogicalVector v = as<LogicalVector>(coding);
    if (v.size() != 1 || v[0] == NA_LOGICAL) {
      Rcpp::stop("args$adaptive_coding must be TRUE or FALSE");
    }
    a.adaptive_coding = v[0] == 1;
  }
  if (SEXP scale = find_element(args, names, "mu_scale")) {
    const LogicalVector v = as<LogicalVector>(scale);
    if (v.size() != 1 || v[0] == NA_LOGICAL) {
      Rcpp::stop("args$mu_scale must be TRUE or FALSE");
    }
    a.mu_scale = v[0] == 1;
  }
  if (SEXP depth = find_element(args, names, "depth_prior")) {
    const NumericVector d = four_values(depth, "depth_prior", "base and power");
    for (int k = 0; k < 4; ++k) {
      const bool base = k % 2 == 0;
      if (!std::isfinite(d[k]) || d[k] < 0.0 || (base && d[k] >= 1.0)) {
        Rcpp::stop(std::string("args$depth_prior[") + std::to_string(k + 1) +
                   "] must be " +
                   (base ? "at least 0 and below 1" : "finite and at least 0") +
                   ": got " + std::to_string(d[k]));
      }
      a.depth_prior[k] = d[k];
    }
  }
  return a;
}

}  // namespace

// [[Rcpp::export(name = ".orvex_fit")]]
Rcpp::List orvex(Rcpp::NumericVector Y_train, Rcpp::IntegerVector Z_train,
                 Rcpp::NumericMatrix X_cont_mu, Rcpp::IntegerMatrix X_cat_mu,
                 Rcpp::NumericMatrix X_cont_tau, Rcpp::IntegerMatrix X_cat_tau,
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
  const fit_args a{Y_train,
                   Z_train,
                   X_cont_mu,
                   X_cat_mu,
                   X_cont_tau,
                   X_cat_tau,
                   unif_cuts_mu,
                   unif_cuts_tau,
                   cutpoints_list_mu,
                   cutpoints_list_tau,
                   cat_levels_list_mu,
                   cat_levels_list_tau,
                   graph_split_mu,
                   graph_split_tau,
                   graph_cut_type_mu,
                   graph_cut_type_tau,
                   adj_levels_list_mu,
                   adj_levels_list_tau,
                   sparse,
                   a_u,
                   b_u,
                   mu0,
                   tau,
                   lambda,
                   nu,
                   M_mu,
                   M_tau,
                   nd,
                   burn,
                   thin,
                   verbose,
                   print_every};
  return fit(a, progress_hook());
}

// [[Rcpp::export(name = ".orvex_fit_run")]]
Rcpp::List orvex_fit_run(Rcpp::List args, SEXP progress, int progress_every) {
  const fit_args a = args_from_list(args);
  progress_hook hook;
  if (!Rf_isNull(progress)) {
    if (!Rf_isFunction(progress)) {
      Rcpp::stop("progress must be NULL or a function(done, total)");
    }
    if (progress_every < 1) {
      Rcpp::stop("progress_every must be at least 1: got " +
                 std::to_string(progress_every));
    }
    hook.fn = progress;
    hook.every = progress_every;
  }
  return fit(a, hook);
}
