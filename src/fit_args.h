// The fit's arguments, converted and checked: the one record that the
// model's set-up, the chain loop and the updates read. Both entries fill it,
// the 32-argument routine from its arguments and the list form from the
// elements of its list, and each names what is wrong in its own words.
#ifndef ORVEX_FIT_ARGS_H
#define ORVEX_FIT_ARGS_H

#include <RcppArmadillo.h>

#include <string>
#include <vector>

#include "tree.h"

// How an entry names its arguments in messages. Names ending in "_" take
// the ensemble, "mu" or "tau".
struct arg_names {
  const char* y;
  const char* z;
  const char* x_cat_;
  const char* unif_cuts_;
  const char* levels_;
  const char* edges_;
  const char* graph_;
  const char* mu0;
  const char* leaf_sd;
  const char* n_trees_mu;
  const char* n_trees_tau;
  const char* n_draws;
  const char* n_burn;
  const char* thin;
  const char* print_every;
  // Whether these are the 32-argument routine's names.
  bool routine;
};

extern const arg_names routine_arg_names;
extern const arg_names list_arg_names;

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
  int n_trees_mu;
  int n_trees_tau;
  int n_draws;
  int n_burn;
  int thin;
  bool verbose;
  int print_every;
  // Draws per packed chunk when the trees are kept packed; 0 keeps them as
  // tree strings, as the 32-argument call does.
  int pack_draws = 0;
  // A 0/1 outcome y that is the sign of a latent normal with sd 1 (see
  // draw_latent()): a probit regression when the tau ensemble is empty, a
  // probit causal model otherwise.
  bool probit = false;
  double probit_offset = 0.0;
  // A chain to go on with, as chain_state() returned it, or NULL to start
  // afresh; and whether to return the chain's state after its last iteration.
  Rcpp::Nullable<Rcpp::List> state = R_NilValue;
  bool keep_state = false;
  // Depth prior of each ensemble, mu's (base, power) then tau's.
  double depth_prior[4] = {default_depth_base, default_depth_power,
                           default_depth_base, default_depth_power};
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
  // Observation weights w, one per observation in the order of y: the noise
  // variance of observation i is sigma^2 / w[i], and y holds y[i] *
  // sqrt(w[i]). Empty for none.
  Rcpp::NumericVector obs_weights = Rcpp::NumericVector(0);
  // Random effects by group: each observation's group from 1, in the order
  // of y (empty for none), whether each group has a slope on z besides its
  // intercept, and the prior's nu and scales (see groups.h).
  Rcpp::IntegerVector groups = Rcpp::IntegerVector(0);
  bool group_slope = false;
  double group_prior[3] = {2.0, 1.0, 1.0};
  // The tree moves' shares: prob_bd of a tree's proposals grow or prune,
  // prob_swap swap a node's rule with its parent's, the rest change a rule
  // (see update_tree()). 1 and 0 are the routine's sampler.
  double prob_bd = 1.0;
  double prob_swap = 0.0;
  // Whether each iteration, after the trees, shifts every leaf of each
  // ensemble by a common amount drawn from its conditional (shift_leaves()).
  bool leaf_shift = false;
  // Grow-from-root sweeps of every tree (warm_start.h) before a chain's
  // first iteration, their draws not kept; a chain that goes on from a state
  // has none. 0 starts from single leaves.
  int warm_start = 0;
  // Whether to return each ensemble's proposals and acceptances by move.
  bool count_moves = false;
  // A grid of (base, power) pairs for the tau trees' depth prior, base1,
  // power1, base2, ...: each iteration draws the pair from its conditional
  // (update_depth_prior()), uniform over the grid a priori. Empty keeps the
  // depth prior fixed.
  std::vector<double> depth_grid_tau = {};
  // Tempering: the likelihood's power in this chain's target, 1 for the
  // posterior itself; and the powers, below 1 and decreasing, of the
  // tempered companions that run beside the chain and exchange states with
  // it (see tempering.h). Empty runs the chain alone.
  double likelihood_power = 1.0;
  std::vector<double> companion_powers = {};
  const arg_names* names = &routine_arg_names;
};

// The list form's arguments; elements beyond the routine's 32 are optional.
fit_args args_from_list(const Rcpp::List& args);

// Whether either ensemble's leaf sd is sampled.
bool leaf_sd_sampled(const fit_args& a);

// The chain's settings (draws, burn-in, thinning, packing and the model's
// options): checked here, where callers have always seen their messages,
// after the model was read and the trees planted. Returns the number of
// iterations of the whole chain, burn-in included.
int check_chain_settings(const fit_args& a);

// The outcome: one finite value per observation; for a probit fit 0 or 1.
void check_outcomes(const fit_args& a, int n);
void check_binary(const Rcpp::NumericVector& y);

// Observation weights: one finite, non-negative value per observation, not
// all 0; not with a probit fit, whose noise has variance 1.
void check_obs_weights(const fit_args& a, int n);

// An ensemble's name under the entry's naming, e.g. levels_ with "mu".
std::string side_name(const char* prefix, const std::string& side);

// One element of a named list by name, or null when it is absent.
SEXP find_element(const Rcpp::List& list, const char* name);

#endif
