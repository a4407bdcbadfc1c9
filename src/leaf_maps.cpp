/*
 * Builds the view of the data that one ensemble's trees read, and uses it to sort observations
 * into leaves or to sum the trees' predictions. The mu and tau views borrow pointers from
 * data_info, so they stay usable only while those arrays do. A column-wise copy is optional: it is
 * filled from a view first and then attached to one. Leaf maps hold indices local to the view,
 * counted from 0 even when its observations start further on in z and rp.
 */
#include "leaf_maps.h"

#include <algorithm>
#include <numeric>

namespace {

// With n = 3 and p = 2, input 0 of observation 1 moves from rows[2] to cols[1], and input 1 from
// rows[3] to cols[4].
template <typename T>
void transpose(std::vector<T>& cols, const T* rows, int n, int p) {
  cols.assign(static_cast<std::size_t>(n) * p, T());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) {
      cols[static_cast<std::size_t>(j) * n + i] =
          rows[static_cast<std::size_t>(i) * p + j];
    }
  }
}

}  // namespace

void copy_columns(input_columns& c, const ensemble_side& s) {
  if (s.x_cont) transpose(c.cont, s.x_cont, s.n_obs, s.p_cont);
  else c.cont.clear();
  if (s.x_cat) transpose(c.cat, s.x_cat, s.n_obs, s.p_cat);
  else c.cat.clear();
}

void tree_traversal(suff_stat_map& ss, tree& t, const ensemble_side& s) {
  ss.clear();
  // A lone leaf (every tree when a fit starts) holds every observation, in
  // order, which routing each of them would only confirm.
  if (!t.l) {
    std::vector<int>& all = ss[t.get_nid()];
    all.resize(static_cast<std::size_t>(std::max(s.n_obs, 0)));
    std::iota(all.begin(), all.end(), 0);
    return;
  }
  std::vector<tree*> bots;
  t.get_bots(bots);
  // Indexing creates an empty entry for each leaf, so a leaf that no observation reaches is still
  // in the map and a failed lookup below means an inconsistent tree.
  for (tree* b : bots) ss[b->get_nid()];
  for (int i = 0; i < s.n_obs; ++i) {
    tree* bn = t.get_bn(cont_row(s, i), cat_row(s, i));
    if (bn == nullptr) {
      if (s.treated_only) Rcpp::Rcout << "treated observation i = ";
      Rcpp::Rcout << i << std::endl;
      t.print(true);
      Rcpp::stop("[tree_traversal]: could not find bottom node!");
    }
    auto it = ss.find(bn->get_nid());
    if (it == ss.end()) {
      Rcpp::stop(
          "[tree_traversal]: bottom node not included in sufficient statistic "
          "map!");
    }
    it->second.push_back(i);
  }
}

ensemble_side mu_side(const data_info& di) {
  return {di.x_cont_mu, di.x_cat_mu, di.p_cont_mu, di.p_cat_mu, di.n, 0,
          false,        di.z,        di.rp,        di.mu_basis};
}

ensemble_side tau_side(const data_info& di) {
  if (di.basis) {
    return {di.x_cont_tau, di.x_cat_tau, di.p_cont_tau, di.p_cat_tau, di.n, 0,
            false,         di.z,         di.rp,         di.basis};
  }
  // Shifted here because weight is read at i itself, while z and rp are read at offset + i.
  const double* weight =
      di.root_weights ? di.root_weights + di.n_control : nullptr;
  return {di.x_cont_tau, di.x_cat_tau, di.p_cont_tau, di.p_cat_tau, di.n_treat,
          di.n_control,  true,         di.z,          di.rp,        weight};
}

// Keeps pointers into c, which must outlive s and not be refilled meanwhile. A copy whose size
// does not match the side is ignored, leaving the column pointers as they were.
void use_columns(ensemble_side& s, const input_columns& c) {
  const std::size_t n = static_cast<std::size_t>(s.n_obs);
  if (s.x_cont && c.cont.size() == n * s.p_cont) s.cont_cols = c.cont.data();
  if (s.x_cat && c.cat.size() == n * s.p_cat) s.cat_cols = c.cat.data();
}

static void fit_ensemble(std::vector<double>& fit, std::vector<tree>& t_vec,
                         const data_info& di, const ensemble_side& s) {
  if (fit.size() != static_cast<std::size_t>(di.n)) {
    Rcpp::stop("[fit_ensemble]: size of fit must be equal to di.n!");
  }
  // Runs to di.n, not s.n_obs, so the inputs need a row for every observation even on a
  // treated-only side. The sum is unweighted.
  for (int i = 0; i < di.n; ++i) {
    const double* xc = cont_row(s, i);
    const int* xk = cat_row(s, i);
    fit[i] = 0.0;
    for (tree& t : t_vec) fit[i] += t.evaluate(xc, xk);
  }
}

void fit_ensemble_mu(std::vector<double>& fit, std::vector<tree>& t_vec,
                     data_info& di) {
  fit_ensemble(fit, t_vec, di, mu_side(di));
}

void fit_ensemble_tau(std::vector<double>& fit, std::vector<tree>& t_vec,
                      data_info& di) {
  fit_ensemble(fit, t_vec, di, tau_side(di));
}
