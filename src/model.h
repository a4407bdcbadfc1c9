// The model a chain samples: the data's view, both ensembles' inputs and
// priors, built from a checked fit_args, and the trees with their leaf maps.
#ifndef ORVEX_MODEL_H
#define ORVEX_MODEL_H

#include <RcppArmadillo.h>

#include <set>
#include <vector>

#include "fit_args.h"
#include "groups.h"
#include "rule.h"
#include "sampler.h"
#include "tree.h"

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
  // eta for every observation under a scaled prognostic fit, times
  // sqrt(w[i]) under observation weights; empty when there is neither.
  std::vector<double> mu_basis;
  // sqrt(w[i]) of the observation weights; empty without them.
  std::vector<double> root_weights;
  // Under observation weights, the observations of positive weight: those
  // whose noise has a finite variance, which sigma's likelihood counts.
  int n_informative = 0;
  // The likelihood's power in the chain's target: 1 but for a tempered
  // companion (tempering.h), whose sigma counts each observation that much.
  double likelihood_power = 1.0;
  // The grouping of random effects; no groups when n_groups is 0.
  group_model groups;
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
  // The group terms and their covariance, with random effects by group.
  group_position groups;
};

// Checks the data and the per-ensemble lists, in the order in which callers
// see their messages, and fills m. The size summary is printed once the
// matrices have been read, before the lists are.
void read_model(const fit_args& a, fit_model& m);

// The basis of every observation from b_0 and b_1 (times sqrt(w[i]) under
// observation weights).
void set_basis(fit_model& m, const double coding[2]);

// The mu trees' weight of every observation from eta (times sqrt(w[i])
// under observation weights), when the fit has such weights.
void set_mu_basis(fit_model& m, double eta);

// The residuals' sum of squares as the chain holds them: weighted under
// observation weights, and times a companion's likelihood power; and the
// observations sigma's likelihood counts (those of positive weight).
double held_ssr(const fit_model& m);
int likelihood_count(const fit_model& m);

#endif
