// The tree sampler: which observations sit in which leaf, the conjugate leaf
// computations, the grow and prune moves, and the splitting-probability
// updates. Operations of the two ensembles come in _mu / _tau pairs that
// differ only in which inputs, observations and residuals they read.
#ifndef ORVEX_SAMPLER_H
#define ORVEX_SAMPLER_H

#include <utility>
#include <vector>

#include "rng.h"
#include "tree.h"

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

// Copies both ensembles' inputs into ws input by input, for the routing of
// proposed splits. Optional: without it the inputs are read in place.
void prepare_workspace(sampler_workspace& ws, data_info& di);

void tree_traversal_mu(suff_stat_map& ss, tree& t, data_info& di);
void tree_traversal_tau(suff_stat_map& ss, tree& t, data_info& di);

// Proposal maps hold only the entries a move changes, not a copy of the
// whole map: a grow fills new_ss with the two children's lists (each in the
// parent's order), a prune with the merged leaf's list (left child's
// observations, then the right child's). old_ss is never changed.
void compute_suff_stat_grow_mu(suff_stat_map& old_ss, suff_stat_map& new_ss,
                               int& nx_nid, rule_t& rule, tree& t,
                               data_info& di);
void compute_suff_stat_grow_tau(suff_stat_map& old_ss, suff_stat_map& new_ss,
                                int& nx_nid, rule_t& rule, tree& t,
                                data_info& di);
void compute_suff_stat_prune(suff_stat_map& old_ss, suff_stat_map& new_ss,
                             int& nl_nid, int& nr_nid, int& np_nid, tree& t,
                             data_info& di);

double compute_lil(suff_stat_map& ss, int& nid, double& sigma, data_info& di,
                   tree_prior_info& tree_pi);
double compute_lil_mu(suff_stat_map& ss, int& nid, double& sigma,
                      data_info& di, tree_prior_info& tree_pi);
double compute_lil_tau(suff_stat_map& ss, int& nid, double& sigma,
                       data_info& di, tree_prior_info& tree_pi);

void draw_mu(tree& t, suff_stat_map& ss, double& sigma, data_info& di,
             tree_prior_info& tree_pi, RNG& gen);
void draw_leaf_mu(tree& t, suff_stat_map& ss, double& sigma, data_info& di,
                  tree_prior_info& tree_pi, RNG& gen);
void draw_leaf_tau(tree& t, suff_stat_map& ss, double& sigma, data_info& di,
                   tree_prior_info& tree_pi, RNG& gen);

void fit_ensemble_mu(std::vector<double>& fit, std::vector<tree>& t_vec,
                     data_info& di);
void fit_ensemble_tau(std::vector<double>& fit, std::vector<tree>& t_vec,
                      data_info& di);

void update_tree_mu(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                    data_info& di, tree_prior_info& tree_pi, RNG& gen);
void update_tree_tau(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                     data_info& di, tree_prior_info& tree_pi, RNG& gen);
// The fit's step for one tree: takes the tree's fit out of the residuals
// di.rp, updates the tree as update_tree_mu / update_tree_tau do, and puts
// the new fit back; the draws and results are those of the three steps run
// one after the other.
void refit_tree_mu(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                   data_info& di, tree_prior_info& tree_pi, RNG& gen,
                   sampler_workspace& ws);
void refit_tree_tau(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                    data_info& di, tree_prior_info& tree_pi, RNG& gen,
                    sampler_workspace& ws);

void grow_tree_mu(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                  data_info& di, tree_prior_info& tree_pi, RNG& gen);
void grow_tree_tau(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                   data_info& di, tree_prior_info& tree_pi, RNG& gen);
void prune_tree_mu(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                   data_info& di, tree_prior_info& tree_pi, RNG& gen);
void prune_tree_tau(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                    data_info& di, tree_prior_info& tree_pi, RNG& gen);

void update_theta_u(std::vector<double>& theta, double& u,
                    const std::vector<int>& var_count, int p, double a_u,
                    double b_u, RNG& gen);
void update_theta_rc(double& theta_rc, int& rc_var_count, int& rc_rule_count,
                     double& a_rc, double& b_rc, int& p_cont, RNG& gen);

#endif
