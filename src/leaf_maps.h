// Which observations sit in which leaf of a tree, and the view of the data
// that one ensemble's trees read.
#ifndef ORVEX_LEAF_MAPS_H
#define ORVEX_LEAF_MAPS_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <vector>

#include "tree.h"

// What the trees of one ensemble read. A mu tree sees all observations; a
// tau tree sees the treated ones only, whose indicator and residual sit
// `offset` (n_control) positions further on in z and rp, unless the
// treatment is coded adaptively: then it sees every observation i with the
// basis weight[i] (b_0 or b_1 by its treatment), so that a leaf value v adds
// weight[i] * v to the fit of i. With the prognostic fit scaled, a mu tree
// likewise sees every observation with the weight eta. Observation weights
// multiply every side's weight by sqrt(w[i]) (see data_info::root_weights).
struct ensemble_side {
  const double* x_cont = nullptr;
  const int* x_cat = nullptr;
  int p_cont = 0;
  int p_cat = 0;
  int n_obs = 0;
  int offset = 0;
  bool treated_only = false;
  const int* z = nullptr;
  double* rp = nullptr;
  const double* weight = nullptr;
  // The same inputs stored input by input (input j of observation i at
  // [j * n_obs + i]), when the fit has made such a copy; a split reads one
  // input of many observations, which is then a contiguous read.
  const double* cont_cols = nullptr;
  const int* cat_cols = nullptr;
};

ensemble_side mu_side(const data_info& di);
ensemble_side tau_side(const data_info& di);

// Observation i's row of the side's inputs, or null when it has none.
inline const double* cont_row(const ensemble_side& s, int i) {
  return s.x_cont ? s.x_cont + static_cast<std::ptrdiff_t>(i) * s.p_cont
                  : nullptr;
}
inline const int* cat_row(const ensemble_side& s, int i) {
  return s.x_cat ? s.x_cat + static_cast<std::ptrdiff_t>(i) * s.p_cat : nullptr;
}

// One ensemble's inputs stored input by input: input j of observation i at
// [j * n + i].
struct input_columns {
  std::vector<double> cont;
  std::vector<int> cat;
};

// Fills c with the side's inputs input by input, and has a side read such a
// copy of its ensemble's inputs.
void copy_columns(input_columns& c, const ensemble_side& s);
void use_columns(ensemble_side& s, const input_columns& c);

// Builds the map of tree t from scratch: every leaf, with the observations
// that reach it in ascending order.
void tree_traversal(suff_stat_map& ss, tree& t, const ensemble_side& s);

// Sum of an ensemble's trees for each of the di.n observations, read with
// that ensemble's inputs.
void fit_ensemble_mu(std::vector<double>& fit, std::vector<tree>& t_vec,
                     data_info& di);
void fit_ensemble_tau(std::vector<double>& fit, std::vector<tree>& t_vec,
                      data_info& di);

#endif
