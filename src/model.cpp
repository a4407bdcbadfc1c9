/*
 * Turns the caller's fit arguments into the state that the sampler works on, and keeps that
 * state's per-observation weights and summaries. read_model() takes the sizes from the input
 * matrices, checks and parses each ensemble's cutpoints, levels and graphs, then sizes the working
 * vectors, and only then hands out raw pointers to them through the data view and the two tree
 * priors. Those pointers reach into both R's vectors and the model itself, so the arguments must
 * outlive the model's use and the model must stay in place once read. The small functions after
 * the helpers rewrite the tree weights in place, which keeps the pointers valid, or sum up the
 * residuals. Bad input ends in Rcpp::stop(), which throws and can leave the model partly filled.
 */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "parse.h"
#include "rule.h"

namespace {

// Graphs given as level pairs: per categorical input a two-column integer
// matrix of 0-based levels, one undirected edge per row (an edge from a level
// to itself draws its weight and is dropped). Each edge is kept as (larger,
// smaller), which is where its position below the diagonal would put it.
void parse_edge_pairs(std::vector<std::vector<level_edge>>& graph_edges,
                      int p_cat, const Rcpp::List& pairs_list,
                      const Rcpp::LogicalVector& graph_split,
                      const std::vector<int>& K, const std::string& side) {
  const std::string name = "args$edge_pairs_" + side;
  if (pairs_list.size() != p_cat) {
    Rcpp::stop(name + " must have one element per categorical " + side +
               " input: got " + std::to_string(pairs_list.size()) + " for " +
               std::to_string(p_cat) + " inputs");
  }
  graph_edges.assign(p_cat, {});
  for (int j = 0; j < p_cat; ++j) {
    // An input without graph splits keeps an empty edge list, and its element of the list is not
    // looked at, so it may hold anything, NULL included.
    if (j >= graph_split.size() || graph_split[j] != 1) continue;
    const std::string where = name + "[[" + std::to_string(j + 1) + "]]";
    SEXP element = pairs_list[j];
    // Tested on the raw element because the Rcpp matrix constructor would quietly coerce doubles,
    // and fractional levels would be truncated.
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
        // NA_INTEGER is the most negative int, so the lower bound catches it too; the message then
        // spells it as NA.
        if (level < 0 || level >= K[j]) {
          Rcpp::stop(where + " row " + std::to_string(e + 1) + " holds level " +
                     (level == NA_INTEGER ? std::string("NA")
                                          : std::to_string(level)) +
                     ", outside 0 to " + std::to_string(K[j] - 1));
        }
      }
      // Rows (2, 5) and (5, 2) both become (5, 2), so the direction in which the caller wrote an
      // edge does not matter.
      edges.push_back({std::max(from, to), std::min(from, to)});
    }
  }
}

// The list form names its lists by their elements; the routine's own
// messages for these sizes come from the parsers.
void check_list_size(const Rcpp::Nullable<Rcpp::List>& list, int size,
                     const char* prefix, const std::string& side,
                     const char* inputs) {
  // A list that was not given passes; whether it is required is decided by the caller.
  if (list.isNull()) return;
  const R_xlen_t got = Rcpp::List(list.get()).size();
  if (got != size) {
    Rcpp::stop(side_name(prefix, side) + " must have one element per " +
               inputs + " " + side + " input: got " + std::to_string(got) +
               " for " + std::to_string(size) + " inputs");
  }
}

// One ensemble's inputs as fit_args holds them, by the ensemble's name.
struct ensemble_args {
  // The members are references into the fit_args they came from, so an ensemble_args must not
  // outlive it.
  const Rcpp::LogicalVector& unif_cuts;
  const Rcpp::Nullable<Rcpp::List>& cutpoints;
  const Rcpp::Nullable<Rcpp::List>& levels;
  const Rcpp::Nullable<Rcpp::List>& edges;
  const Rcpp::Nullable<Rcpp::List>& edge_pairs;
  const Rcpp::LogicalVector& graph;
};

// Any name other than "mu" selects the tau inputs.
ensemble_args args_of(const fit_args& a, const std::string& side) {
  if (side == "mu") {
    return {a.unif_cuts_mu, a.cutpoints_mu,  a.levels_mu,
            a.edges_mu,     a.edge_pairs_mu, a.graph_mu};
  }
  return {a.unif_cuts_tau, a.cutpoints_tau,  a.levels_tau,
          a.edges_tau,     a.edge_pairs_tau, a.graph_tau};
}

void parse_cont_inputs(ensemble_state& ens, int p_cont, const ensemble_args& e,
                       const arg_names& names, const std::string& side) {
  const Rcpp::LogicalVector& unif_cuts = e.unif_cuts;
  const Rcpp::Nullable<Rcpp::List>& cutpoints_list = e.cutpoints;
  // The rule proposal reads one flag per continuous input.
  const auto check_unif_cuts = [&]() {
    // A longer vector passes; a shorter one would have the flags read past its end.
    if (unif_cuts.size() < p_cont) {
      Rcpp::stop(side_name(names.unif_cuts_, side) +
                 " must have one entry per continuous " + side +
                 " input: got " + std::to_string(unif_cuts.size()) + " for " +
                 std::to_string(p_cont) + " inputs");
    }
  };
  if (p_cont > 0) {
    // The list form checks sizes before parsing, so its errors name the list's elements. The
    // routine form parses first, so that the parsers' own messages come up before the one on the
    // flags.
    if (!names.routine) {
      check_list_size(cutpoints_list, p_cont, "args$cutpoints_", side,
                      "continuous");
      check_unif_cuts();
    }
    if (cutpoints_list.isNotNull()) {
      parse_cutpoints(ens.cutpoints, p_cont, Rcpp::List(cutpoints_list.get()),
                      unif_cuts);
    }
    // In the list form this has already passed; for the routine form it is the only check of the
    // flags here, and it runs even without cutpoints.
    check_unif_cuts();
  }
}

void parse_cat_inputs(ensemble_state& ens, int p_cat, const ensemble_args& e,
                      const arg_names& names, const std::string& side) {
  const Rcpp::Nullable<Rcpp::List>& cat_levels_list = e.levels;
  const Rcpp::Nullable<Rcpp::List>& adj_levels_list = e.edges;
  const Rcpp::Nullable<Rcpp::List>& edge_pairs_list = e.edge_pairs;
  const Rcpp::LogicalVector& graph_split = e.graph;
  if (p_cat > 0) {
    if (cat_levels_list.isNull()) {
      Rcpp::stop("Must provide categorical levels.");
    }
    if (!names.routine) {
      check_list_size(cat_levels_list, p_cat, names.levels_, side,
                      "categorical");
      check_list_size(adj_levels_list, p_cat, names.edges_, side,
                      "categorical");
    }
    parse_cat_levels(ens.cat_levels, ens.K, p_cat,
                     Rcpp::List(cat_levels_list.get()));
    // Levels index the K x K graph and the digits of the level-set codes, so
    // they must lie in 0..K-1 (NA arrives as the most negative int).
    for (int j = 0; j < p_cat; ++j) {
      const std::set<int>& levels = ens.cat_levels[j];
      // The set is ordered, so its first and last elements bound all the others. An empty set has
      // neither and is skipped before they are dereferenced.
      if (!levels.empty() &&
          (*levels.begin() < 0 || *levels.rbegin() >= ens.K[j])) {
        Rcpp::stop(side_name(names.levels_, side) + "[[" +
                   std::to_string(j + 1) + "]] must hold levels 0 to " +
                   std::to_string(ens.K[j] - 1) + " only: got " +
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
      // Widened before multiplying: with K = 50000 the product is 2500000000, beyond a 32-bit int.
      const unsigned long long cells =
          static_cast<unsigned long long>(ens.K[j]) * ens.K[j];
      for (unsigned int e : ens.adj_support[j]) {
        if (e >= cells) {
          // The cast back to int undoes the wrapping, so a position given as -1 is reported as -1
          // and not as 4294967295.
          Rcpp::stop(side_name(names.edges_, side) + "[[" +
                     std::to_string(j + 1) + "]] holds edge position " +
                     std::to_string(static_cast<int>(e)) + ", outside the " +
                     std::to_string(ens.K[j]) + " x " +
                     std::to_string(ens.K[j]) + " adjacency matrix");
        }
      }
    }
    // The rule proposal reads one flag per categorical input, graph or not.
    if (graph_split.size() < p_cat) {
      Rcpp::stop(side_name(names.graph_, side) +
                 " must have one entry per categorical " + side +
                 " input: got " + std::to_string(graph_split.size()) + " for " +
                 std::to_string(p_cat) + " inputs");
    }
    if (edge_pairs_list.isNotNull()) {
      // When both forms are given, the sampler's edge lists come from the pairs, while adj_support
      // still holds the parsed positions. The pairs are checked against K, so the levels must have
      // been parsed by now.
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
                     const arg_names& names, const std::string& side) {
  // Also keeps p_cat = 0 out of the remainder and division below.
  if (p_cat == 0) return;
  const int* x = X_cat.begin();
  const R_xlen_t size = X_cat.size();
  for (R_xlen_t k = 0; k < size; ++k) {
    // Each observation's codes lie next to each other, p_cat at a time. With p_cat = 3, k = 7 is
    // input 1 of observation 2 counted from 0, reported as input 2 of observation 3.
    const int j = static_cast<int>(k % p_cat);
    if (cat_levels[j].count(x[k]) == 0) {
      Rcpp::stop(side_name(names.x_cat_, side) + " holds " +
                 (x[k] == NA_INTEGER ? std::string("NA")
                                     : "level " + std::to_string(x[k])) +
                 " for observation " + std::to_string(k / p_cat + 1) +
                 " of categorical input " + std::to_string(j + 1) +
                 ", which is not among its levels in " +
                 side_name(names.levels_, side));
    }
  }
}

void init_ensemble(ensemble_state& ens, int p) {
  ens.theta.assign(p, 1.0 / p);
  ens.u = 1.0 / (p + 1);
  ens.var_count.assign(p, 0);
}

// Stores mostly addresses, not copies: whatever later changes in ens, such as theta or the counts,
// is seen through tp at once. Neither ens nor the two flag vectors may be moved or freed while tp
// is in use.
void fill_prior(tree_prior_info& tp, ensemble_state& ens,
                const Rcpp::LogicalVector& unif_cuts,
                const Rcpp::LogicalVector& graph_split, int graph_cut_type,
                double leaf_sd, double leaf_mean, const double depth[2],
                double prob_bd, double prob_swap) {
  tp.alpha = depth[0];
  tp.beta = depth[1];
  tp.prob_bd = prob_bd;
  tp.prob_b = 0.5;
  tp.prob_swap = prob_swap;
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

void print_sizes(int n_train, int n_treat, int p_cont_mu, int p_cat_mu,
                 int p_cont_tau, int p_cat_tau) {
  Rcpp::Rcout << "n_train = " << n_train << " n_treat = " << n_treat
              << " n_control = " << n_train - n_treat
              << " p_cont_mu = " << p_cont_mu << "  p_cat_mu = " << p_cat_mu
              << std::endl;
  Rcpp::Rcout << " p_cont_tau = " << p_cont_tau << "  p_cat_tau = " << p_cat_tau
              << std::endl;
}

// Entry 0 belongs to the mu ensemble and entry 1 to the tau ensemble; read_model() indexes both
// without further checks.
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
  // The vectors must have their final sizes here, since a later resize could move their storage
  // and leave these pointers dangling. The optional ones are null when their vector is empty.
  di.rp = m.residuals.data();
  di.basis = m.basis.empty() ? nullptr : m.basis.data();
  di.mu_basis = m.mu_basis.empty() ? nullptr : m.mu_basis.data();
  di.root_weights = m.root_weights.empty() ? nullptr : m.root_weights.data();
}

}  // namespace

// Gives each observation its tau weight, coding[1] if treated and coding[0] otherwise, times its
// root weight if there are any. With coding (-0.5, 0.5), a treated observation of weight 4 gets
// 0.5 * 2 = 1. The basis must already have n entries, which read_model() arranges only under
// adaptive coding, and z is read through the data view, so that must be filled first.
void set_basis(fit_model& m, const double coding[2]) {
  for (int i = 0; i < m.di.n; ++i) m.basis[i] = coding[m.di.z[i] == 1 ? 1 : 0];
  if (m.root_weights.empty()) return;
  for (int i = 0; i < m.di.n; ++i) m.basis[i] *= m.root_weights[i];
}

// Does nothing when the mu trees carry no weights. Under observation weights the vector exists
// even if the prognostic fit is not scaled, and the root weights enter it here, because
// read_model() fills it with plain ones.
void set_mu_basis(fit_model& m, double eta) {
  if (m.mu_basis.empty()) return;
  if (m.root_weights.empty()) {
    std::fill(m.mu_basis.begin(), m.mu_basis.end(), eta);
    return;
  }
  for (int i = 0; i < m.di.n; ++i) m.mu_basis[i] = eta * m.root_weights[i];
}

// The residuals already carry the factor sqrt(w[i]) under observation weights, so their plain
// squares add up to the weighted sum; multiplying by the weights again would count them twice.
double held_ssr(const fit_model& m) {
  double ssr = 0.0;
  for (int i = 0; i < m.di.n; ++i) {
    ssr += m.residuals[i] * m.residuals[i];
  }
  return ssr;
}

// An observation of weight 0 says nothing about the noise, so only those of positive weight count:
// weights (2, 0, 1) give 2, not 3.
int likelihood_count(const fit_model& m) {
  return m.root_weights.empty() ? m.di.n : m.n_informative;
}

// The order of the steps matters: sizes come before the checks that use them, levels before the
// codes checked against them, and all vector sizing before fill_data_view() takes addresses.
void read_model(const fit_args& a, fit_model& m) {
  parse_training_data(m.di.n, m.di.p_cont_mu, m.di.p_cat_mu, a.x_cont_mu,
                      a.x_cat_mu);
  int n_tau_rows = 0;
  parse_training_data(n_tau_rows, m.di.p_cont_tau, m.di.p_cat_tau, a.x_cont_tau,
                      a.x_cat_tau);
  // Provisional: without adaptive coding the tau inputs hold the treated observations alone, so
  // their number is n_treat. Under adaptive coding they hold everyone, and the count is taken from
  // z below.
  m.di.n_treat = n_tau_rows;
  check_outcomes(a, m.di.n);
  if (a.adaptive_coding) {
    if (n_tau_rows != m.di.n) {
      Rcpp::stop("with adaptive coding the tau inputs must hold every "
                 "observation: got " +
                 std::to_string(n_tau_rows) +
                 " for n_train = " + std::to_string(m.di.n));
    }
    if (a.z.size() != m.di.n) {
      Rcpp::stop(std::string(a.names->z) +
                 " must have one entry per observation: got " +
                 std::to_string(a.z.size()) +
                 " for n_train = " + std::to_string(m.di.n));
    }
    m.di.n_treat = 0;
    for (int zi : a.z) {
      if (zi != 0 && zi != 1) {
        Rcpp::stop(std::string("with adaptive coding ") + a.names->z +
                   " must hold 0 and 1 only");
      }
      // With z limited to 0 and 1 the sum is the number treated: z = (1, 0, 1, 1) gives 3.
      m.di.n_treat += zi;
    }
  }
  // Otherwise n_control = n - n_treat would be negative, and it serves as the offset of the
  // treated observations in z and the residuals.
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

  for (const char* side : {"mu", "tau"}) {
    const bool mu = side[0] == 'm';
    ensemble_state& ens = mu ? m.mu : m.tau;
    const ensemble_args e = args_of(a, side);
    parse_cont_inputs(ens, mu ? m.di.p_cont_mu : m.di.p_cont_tau, e, *a.names,
                      side);
    parse_cat_inputs(ens, mu ? m.di.p_cat_mu : m.di.p_cat_tau, e, *a.names,
                     side);
  }
  check_cat_codes(a.x_cat_mu, m.di.p_cat_mu, m.mu.cat_levels, *a.names, "mu");
  check_cat_codes(a.x_cat_tau, m.di.p_cat_tau, m.tau.cat_levels, *a.names,
                  "tau");

  m.residuals.resize(m.di.n);
  // The entries are 0 until set_basis() writes the coding, so that has to run before a tau tree
  // uses them.
  if (a.adaptive_coding) m.basis.resize(m.di.n);
  if (a.obs_weights.size() > 0) {
    check_obs_weights(a, m.di.n);
    m.root_weights.resize(m.di.n);
    m.n_informative = 0;
    for (int i = 0; i < m.di.n; ++i) {
      // The root is stored because it multiplies both the residual and the tree's weight, so that
      // their products carry the full weight: w = 0.25 is kept as 0.5, and 0.5 * 0.5 gives 0.25
      // back.
      m.root_weights[i] = std::sqrt(a.obs_weights[i]);
      if (a.obs_weights[i] > 0.0) ++m.n_informative;
    }
  }
  // Observation weights need this vector as well, since each mu leaf value then enters an
  // observation's fit times its root weight.
  if (a.mu_scale || !m.root_weights.empty()) m.mu_basis.assign(m.di.n, 1.0);
  m.likelihood_power = a.likelihood_power;
  if (a.groups.size() > 0) {
    read_group_model(a.groups, a.group_slope, a.group_prior, m.di.n, m.groups);
  }
  // Without adaptive coding this is the first length check here on z, which the data view exposes
  // as a bare pointer read for n entries.
  if (a.z.size() != m.di.n) {
    Rcpp::stop(std::string(a.names->z) +
               " must have one entry per observation: got " +
               std::to_string(a.z.size()) +
               " for n_train = " + std::to_string(m.di.n));
  }
  fill_data_view(a, m);

  check_two_values(a.mu0, a.names->mu0);
  check_two_values(a.leaf_sd, a.names->leaf_sd);
  init_ensemble(m.mu, m.di.p_mu);
  init_ensemble(m.tau, m.di.p_tau);
  fill_prior(m.mu_pi, m.mu, a.unif_cuts_mu, a.graph_mu, a.cut_type_mu,
             a.leaf_sd[0], a.mu0[0], a.depth_prior, a.prob_bd, a.prob_swap);
  // depth_prior holds the mu pair first and the tau pair after it, so + 2 passes entries 2 and 3
  // as this ensemble's alpha and beta.
  fill_prior(m.tau_pi, m.tau, a.unif_cuts_tau, a.graph_tau, a.cut_type_tau,
             a.leaf_sd[1], a.mu0[1], a.depth_prior + 2, a.prob_bd, a.prob_swap);
}
