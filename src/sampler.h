// The tree sampler: which observations sit in which leaf, the conjugate leaf
// computations, the grow and prune moves, and the splitting-probability
// updates. Every tree operation reads one ensemble's side of the data,
// mu_side() or tau_side(): its inputs, observations and residuals.
#ifndef ORVEX_SAMPLER_H
#define ORVEX_SAMPLER_H

#include <utility>
#include <vector>

#include "rng.h"
#include "tree.h"

// What the trees of one ensemble read. A mu tree sees all observations; a
// tau tree sees the treated ones only, whose indicator and residual sit
// `offset` (n_control) positions further on in z and rp, unless the
// treatment is coded adaptively: then it sees every observation i with the
// basis weight[i] (b_0 or b_1 by its treatment), so that a leaf value v adds
// weight[i] * v to the fit of i. With the prognostic fit scaled, a mu tree
// likewise sees every observation with the weight eta.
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

// Each leaf's running residual sum, beside its map entry, in ascending id.
typedef std::vector<std::pair<int, double>> leaf_sums;

// One ensemble's inputs stored input by input: input j of observation i at
// [j * n + i].
struct input_columns {
  std::vector<double> cont;
  std::vector<int> cat;
};

// Scratch space of the fit's tree updates, reused from one update to the
// next so that a proposal allocates only when it is accepted.
struct sampler_workspace {
  std::vector<int> left;
  std::vector<int> right;
  leaf_sums sums;
  // rp[i] / sigma^2 by observation, as the fit's pass over the leaves left
  // them; empty outside the fit.
  std::vector<double> terms;
  input_columns mu_cols;
  input_columns tau_cols;
};

// Copies both ensembles' inputs into ws input by input, and has a side read
// its ensemble's copy, for the routing of proposed splits. Optional: without
// it the inputs are read in place.
void prepare_workspace(sampler_workspace& ws, const data_info& di);
void use_columns(ensemble_side& s, const input_columns& c);

// Builds the map of tree t from scratch: every leaf, with the observations
// that reach it in ascending order.
void tree_traversal(suff_stat_map& ss, tree& t, const ensemble_side& s);

// Proposal maps hold only the entries a move changes, not a copy of the
// whole map: a grow fills new_ss with the two children's lists (each in the
// parent's order), a prune with the merged leaf's list (left child's
// observations, then the right child's). old_ss is never changed.
void compute_suff_stat_grow(const suff_stat_map& old_ss, suff_stat_map& new_ss,
                            int nx_nid, const rule_t& rule,
                            const ensemble_side& s);
void compute_suff_stat_prune(const suff_stat_map& old_ss, suff_stat_map& new_ss,
                             int nl_nid, int nr_nid, int np_nid);

// Log integrated likelihood of leaf nid, up to the terms all leaves share.
double compute_lil(const suff_stat_map& ss, int nid, double sigma,
                   const tree_prior_info& tp, const ensemble_side& s);
// Draws every leaf value from its conditional posterior, in ascending id.
void draw_leaves(tree& t, const suff_stat_map& ss, double sigma,
                 const tree_prior_info& tp, const ensemble_side& s, RNG& gen);

// The moves return whether the proposal was accepted; an accepted one has
// changed the tree, its map and the ensemble's rule counters.
bool grow_tree(tree& t, suff_stat_map& ss, double sigma, data_info& di,
               tree_prior_info& tp, RNG& gen, const ensemble_side& s);
bool prune_tree(tree& t, suff_stat_map& ss, double sigma, tree_prior_info& tp,
                RNG& gen, const ensemble_side& s);
// One grow or prune proposal, then new values for every leaf.
bool update_tree(tree& t, suff_stat_map& ss, double sigma, data_info& di,
                 tree_prior_info& tp, RNG& gen, const ensemble_side& s);
// The fit's step for one tree: takes the tree's fit out of the residuals,
// updates the tree as update_tree does, and puts the new fit back; the draws
// and results are those of the three steps run one after the other.
bool refit_tree(tree& t, suff_stat_map& ss, double sigma, data_info& di,
                tree_prior_info& tp, RNG& gen, const ensemble_side& s,
                sampler_workspace& ws);

// Adds the rules of t's split nodes to the ensemble's rule counters in tp,
// as the moves that made them added them; stops on a rule of no known kind.
void count_tree_rules(tree& t, tree_prior_info& tp, const ensemble_side& s);

// Sum of an ensemble's trees for each of the di.n observations, read with
// that ensemble's inputs.
void fit_ensemble_mu(std::vector<double>& fit, std::vector<tree>& t_vec,
                     data_info& di);
void fit_ensemble_tau(std::vector<double>& fit, std::vector<tree>& t_vec,
                      data_info& di);

void update_theta_u(std::vector<double>& theta, double& u,
                    const std::vector<int>& var_count, int p, double a_u,
                    double b_u, RNG& gen);
void update_theta_rc(double& theta_rc, int rc_var_count, int rc_rule_count,
                     double a_rc, double b_rc, int p_cont, RNG& gen);

#endif
