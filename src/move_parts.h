// The parts every tree move is made of: routing a leaf's observations by a
// rule, each leaf's running sum and integrated likelihood, the leaf draws,
// the Metropolis-Hastings test and the ensemble's rule counters. Grow and
// prune (sampler.cpp), change (change.cpp) and swap (swap.cpp) share them.
#ifndef ORVEX_MOVE_PARTS_H
#define ORVEX_MOVE_PARTS_H

#include <utility>
#include <vector>

#include "leaf_maps.h"
#include "rng.h"
#include "sampler.h"
#include "tree.h"

namespace move_parts {

// Conjugate leaf posterior: precision P and precision-weighted mean Theta.
// Theta starts at mu0 / tau^2 and adds the leaf's residuals divided by
// sigma^2 one at a time, in list order: the rounding of that sum is part of
// the sampler's reproducible output, so a sum is carried forward (a merged
// leaf continues its left child's sum) but never reassociated.
struct leaf_posterior {
  double P;
  double Theta;
};

// Appends the lists of a split's children to left and right, each in obs'
// order.
void append_split(const std::vector<int>& obs, const rule_t& rule,
                  const ensemble_side& s, std::vector<int>& left,
                  std::vector<int>& right);

// A leaf's Theta: its start, the terms of its observations added to a sum,
// the two children of a proposed split at once (from ws.left and ws.right),
// or a list read from the terms the fit's pass stored in ws.
double start_sum(const tree_prior_info& tp);
double add_terms(double sum, const std::vector<int>& obs,
                 const ensemble_side& s, double s2);
[[gnu::noinline]] std::pair<double, double> children_sums(
    const sampler_workspace& ws, const ensemble_side& s, double s2,
    double start);
double sum_list(double sum, const std::vector<int>& obs, const ensemble_side& s,
                double s2, const sampler_workspace& ws);

// The data's weight in a leaf's precision.
double leaf_weight(const std::vector<int>& obs, const ensemble_side& s);
leaf_posterior posterior(double m, double Theta, double sigma,
                         const tree_prior_info& tp);
// Log integrated likelihood of a leaf, up to the terms all leaves share.
double lil(double m, double Theta, double sigma, const tree_prior_info& tp);

// The leaves' sums beside their map entries, in ascending id.
void fill_sums(leaf_sums& sums, const suff_stat_map& ss, double sigma,
               const tree_prior_info& tp, const ensemble_side& s);
leaf_sums::iterator find_sum(leaf_sums& sums, int nid);
void insert_sum(leaf_sums& sums, int nid, double Theta);
void erase_sum(leaf_sums& sums, int nid);

// Draws every leaf value from its posterior, in ascending id; with add_back
// each new value is taken out of its observations' residuals.
void draw_from_sums(tree& t, const suff_stat_map& ss, const leaf_sums& sums,
                    double sigma, const tree_prior_info& tp,
                    const ensemble_side& s, RNG& gen, bool add_back);

double p_split(const tree_prior_info& tp, int depth);
// Metropolis-Hastings test on the log scale (one draw, whatever the ratio).
bool mh_accept(double log_alpha, RNG& gen);
// Adds sign (+1 or -1) times the rule's contribution to the ensemble's
// counters; false, changing nothing, for a rule with both flags set.
bool count_rule(const rule_t& rule, int sign, const tree_prior_info& tp,
                const ensemble_side& s);

}  // namespace move_parts

#endif
