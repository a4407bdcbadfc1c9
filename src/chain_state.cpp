/*
 * Turns a chain into an R list and puts one back from such a list. chain_state() writes the
 * elements and resume_chain() looks them up by name, so the names, lengths and order within each
 * element have to agree between the two. Resuming writes into a model, forest and position that
 * are already sized, and those sizes are what the stored elements are checked against. It has to
 * come before start_chain(), which builds the bases from the coding and scale held in the
 * position. carry_draws() separately feeds leftover draws to the packer, ahead of any new ones.
 */
#include "chain_state.h"

#include <algorithm>
#include <cmath>

namespace {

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
  // The count is widened before the multiplication, since trees times observations can pass the
  // range of int: 200 trees over 20,000,000 observations need 4,000,000,000 entries. The length is
  // right only if each map lists n_obs observations in all.
  Rcpp::IntegerVector out(static_cast<R_xlen_t>(maps.size()) * n_obs);
  R_xlen_t k = 0;
  for (const suff_stat_map& ss : maps) {
    // No leaf ids or lengths are stored. Leaves holding {4, 1} and {0, 2, 3} become 4, 1, 0, 2, 3,
    // and resume_ensemble() cuts the run up again by the leaf sizes its own traversal finds.
    for (const auto& leaf : ss) {
      for (int i : leaf.second) out[k++] = i;
    }
  }
  return out;
}

SEXP state_element(const Rcpp::List& state, const char* name) {
  SEXP found = find_element(state, name);
  if (!found) {
    Rcpp::stop(std::string("state must hold an element named ") + name);
  }
  return found;
}

// The expected size comes from the caller, and 0 is a real demand: the element must then be
// present but empty. The values are copied out, so the result doesn't share memory with the R
// object.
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
    // R's missing value is a NaN, so it is refused here along with the infinities.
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
  // This length bounds the reads below, where k moves on by each leaf's size through all the
  // trees. The tau side is measured by its own n_obs, which need not be the model's n.
  if (order.size() != static_cast<R_xlen_t>(trees.size()) * s.n_obs) {
    Rcpp::stop("state$" + name + "_order must hold " +
               std::to_string(static_cast<R_xlen_t>(trees.size()) * s.n_obs) +
               " entries: got " + std::to_string(order.size()));
  }
  // The counters restart at zero because count_tree_rules() adds to them tree by tree; counts left
  // from before would be added twice over.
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
      // The stored slice is sorted in a scratch copy only for the comparison. A stored 4, 1 sorts
      // to 1, 4 and must equal the traversal's list, which is taken as it stands and so has to be
      // ascending. A repeated, absent or foreign observation makes the two differ.
      sorted.assign(order.begin() + k, order.begin() + k + obs.size());
      std::sort(sorted.begin(), sorted.end());
      if (sorted != obs) {
        Rcpp::stop("state$" + name +
                   "_order does not list the observations "
                   "of leaf " +
                   std::to_string(leaf.first) + " of tree " +
                   std::to_string(t + 1));
      }
      // The leaf keeps its size, so the stored order is written over it in place and k moves to
      // the next leaf's slice.
      std::copy(order.begin() + k, order.begin() + k + obs.size(), obs.begin());
      k += static_cast<R_xlen_t>(obs.size());
    }
    count_tree_rules(trees[t], tp, s, 1);
  }
}

}  // namespace

// Strings stand in tree order, and reading matches them to trees by position alone.
Rcpp::CharacterVector write_ensemble(std::vector<tree>& trees,
                                     tree_prior_info& tp,
                                     set_str_conversion& conversion) {
  Rcpp::CharacterVector out(trees.size());
  for (std::size_t m = 0; m < trees.size(); ++m) {
    out[m] = write_tree(trees[m], tp, conversion);
  }
  return out;
}

Rcpp::List chain_state(fit_model& m, forest& f, const chain_position& pos,
                       int iterations, bool depth_drawn,
                       set_str_conversion& conversion) {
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
  // Written whether or not the leaf sds are sampled; resume_chain() reads it only when they are.
  state.push_back(Rcpp::NumericVector{m.mu_pi.tau, m.tau_pi.tau}, "leaf_sd");
  if (depth_drawn) {
    state.push_back(Rcpp::NumericVector{m.tau_pi.alpha, m.tau_pi.beta},
                    "depth_tau");
  }
  // The function gets no fit_args, so a filled basis decides whether the coding is stored; on
  // resuming, a.adaptive_coding decides whether it is required.
  if (!m.basis.empty()) {
    state.push_back(Rcpp::NumericVector{pos.coding[0], pos.coding[1]},
                    "coding");
  }
  if (!m.mu_basis.empty()) {
    state.push_back(Rcpp::NumericVector{pos.mu_scale[0], pos.mu_scale[1]},
                    "mu_scale");
  }
  if (m.groups.n_groups > 0) {
    const group_position& g = pos.groups;
    state.push_back(Rcpp::NumericVector(g.effects.begin(), g.effects.end()),
                    "groups");
    // Two variances, then their covariance, the layout the check in resume_chain() relies on.
    state.push_back(Rcpp::NumericVector(g.cov, g.cov + 3), "group_cov");
    state.push_back(Rcpp::NumericVector(g.aux, g.aux + 2), "group_aux");
  }
  state.push_back(iterations, "iteration");
  return state;
}

int resume_chain(const Rcpp::List& state, const fit_args& a, int iterations,
                 fit_model& m, forest& f, chain_position& pos,
                 set_str_conversion& conversion) {
  const int start = Rcpp::as<int>(state_element(state, "iteration"));
  // At least one iteration must remain: for a chain of 1000, a state at 999 is accepted and one at
  // 1000 is refused.
  if (start < 1 || start >= iterations) {
    Rcpp::stop("state$iteration must lie between 1 and " +
               std::to_string(iterations - 1) + " for a chain of " +
               std::to_string(iterations) + " iterations: got " +
               std::to_string(start));
  }
  resume_ensemble(state, "mu", f.mu_trees, f.mu_ss, m.mu, m.mu_pi,
                  mu_side(m.di), conversion);
  resume_ensemble(state, "tau", f.tau_trees, f.tau_ss, m.tau, m.tau_pi,
                  tau_side(m.di), conversion);
  m.residuals = state_doubles(state, "residuals", m.residuals.size());
  // The assignment above can replace the vector's storage, so the raw pointer the updates read
  // through must be set again or it would point at freed memory.
  m.di.rp = m.residuals.data();
  pos.sigma = state_doubles(state, "sigma", 1)[0];
  if (!(pos.sigma > 0.0)) Rcpp::stop("state$sigma must be positive");
  m.mu.theta = state_doubles(state, "theta_mu", m.mu.theta.size());
  m.tau.theta = state_doubles(state, "theta_tau", m.tau.theta.size());
  m.mu.u = state_doubles(state, "u_mu", 1)[0];
  m.tau.u = state_doubles(state, "u_tau", 1)[0];
  // Without probit the stored latent must be empty, which is how chain_state() writes an unused
  // one.
  pos.latent =
      state_doubles(state, "latent", a.probit ? m.residuals.size() : 0);
  if (leaf_sd_sampled(a)) {
    const std::vector<double> sd = state_doubles(state, "leaf_sd", 2);
    if (!(sd[0] > 0.0 && sd[1] > 0.0)) {
      Rcpp::stop("state$leaf_sd must be positive");
    }
    m.mu_pi.tau = sd[0];
    m.tau_pi.tau = sd[1];
  }
  if (!a.depth_grid_tau.empty()) {
    const std::vector<double> d = state_doubles(state, "depth_tau", 2);
    // The base is strictly between 0 and 1, so 0.95 with power 2 passes and a base of 1 does not;
    // a power of 0 is allowed.
    if (!(d[0] > 0.0 && d[0] < 1.0 && d[1] >= 0.0 && std::isfinite(d[1]))) {
      Rcpp::stop("state$depth_tau must be a base above 0 and below 1 and a "
                 "finite power at least 0");
    }
    m.tau_pi.alpha = d[0];
    m.tau_pi.beta = d[1];
  }
  if (a.adaptive_coding) {
    const std::vector<double> b = state_doubles(state, "coding", 2);
    pos.coding[0] = b[0];
    pos.coding[1] = b[1];
  }
  if (a.mu_scale) {
    const std::vector<double> eg = state_doubles(state, "mu_scale", 2);
    if (!std::isfinite(eg[0]) || !(eg[1] > 0.0)) {
      Rcpp::stop("state$mu_scale must be a finite eta and a positive gamma");
    }
    pos.mu_scale[0] = eg[0];
    pos.mu_scale[1] = eg[1];
  }
  if (m.groups.n_groups > 0) {
    group_position& g = pos.groups;
    g.effects = state_doubles(state, "groups", g.effects.size());
    const std::vector<double> cov = state_doubles(state, "group_cov", 3);
    const std::vector<double> aux = state_doubles(state, "group_aux", 2);
    const bool two = m.groups.terms == 2;
    // With two terms the covariance matrix must have a positive determinant. Variances 4 and 1
    // with covariance 1.5 pass, as 2.25 < 4; covariance 2 fails, as 4 < 4 is false. With one term
    // the second variance, the covariance and the second aux value need only be finite.
    const bool ok = cov[0] > 0.0 && aux[0] > 0.0 &&
                    (!two || (cov[1] > 0.0 && aux[1] > 0.0 &&
                              cov[2] * cov[2] < cov[0] * cov[1]));
    if (!ok) {
      Rcpp::stop("state$group_cov and state$group_aux must be positive "
                 "definite and positive");
    }
    std::copy(cov.begin(), cov.end(), g.cov);
    std::copy(aux.begin(), aux.end(), g.aux);
  }
  return start;
}

void carry_draws(const Rcpp::List& state, const std::string& name,
                 chain_packer& packer, std::size_t n_trees, tree_prior_info& tp,
                 set_str_conversion& conversion) {
  SEXP found = find_element(state, ("carry_" + name).c_str());
  // A state without this element has no draws to repack, which is not an error; chain_state()
  // itself doesn't add one.
  if (!found) return;
  const Rcpp::List draws = Rcpp::as<Rcpp::List>(found);
  // One set of trees serves every draw, since the packer takes each draw's text and numbers at
  // once and keeps no tree.
  std::vector<tree> trees(n_trees);
  for (R_xlen_t d = 0; d < draws.size(); ++d) {
    const Rcpp::CharacterVector strings =
        Rcpp::as<Rcpp::CharacterVector>(draws[d]);
    // The packer walks its own tree count for each draw, so n_trees must equal the count it was
    // built with.
    if (static_cast<std::size_t>(strings.size()) != n_trees) {
      Rcpp::stop("state$carry_" + name + " must hold " +
                 std::to_string(n_trees) + " trees per draw");
    }
    for (std::size_t t = 0; t < n_trees; ++t) {
      std::string text = Rcpp::as<std::string>(strings[t]);
      read_tree(trees[t], text, tp, conversion);
    }
    // Draws go in oldest first and count towards the open chunk: with chunks of 100, 50 carried
    // draws leave room for 50 new ones before it closes.
    packer.add_draw(trees, tp, conversion);
  }
}
