// The tree sampler: the conjugate leaf computations, the grow and prune
// moves, and the update that chooses among them and the change and swap
// moves (change.h, swap.h). Every tree operation reads one ensemble's side of
// the data, mu_side() or tau_side() (leaf_maps.h): its inputs, observations and
// residuals.
#ifndef ORVEX_SAMPLER_H
#define ORVEX_SAMPLER_H

#include <utility>
#include <vector>

#include "leaf_maps.h"
#include "rng.h"
#include "tree.h"

// Each leaf's running residual sum, beside its map entry, in ascending id.
typedef std::vector<std::pair<int, double>> leaf_sums;

// Proposals and acceptances of each kind of move: grow, prune, change, swap.
struct move_tally {
  double proposed[4] = {0.0, 0.0, 0.0, 0.0};
  double accepted[4] = {0.0, 0.0, 0.0, 0.0};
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
  // Where the moves are counted, when they are.
  move_tally* tally = nullptr;
};

// Copies both ensembles' inputs into ws input by input, for the routing of
// proposed splits (see use_columns()). Optional: without it the inputs are
// read in place.
void prepare_workspace(sampler_workspace& ws, const data_info& di);

// The tree prior's probability that a node at `depth` splits, base / (1 +
// depth)^power: the moves' ratios and the depth prior's draw both read it.
double split_probability(double base, double power, int depth);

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
// One grow, prune, change or swap proposal (shares prob_bd prob_b, prob_bd
// (1 - prob_b), 1 - prob_bd - prob_swap and prob_swap; a single leaf always
// grows), then new values for every leaf.
bool update_tree(tree& t, suff_stat_map& ss, double sigma, data_info& di,
                 tree_prior_info& tp, RNG& gen, const ensemble_side& s);
// The fit's step for one tree: takes the tree's fit out of the residuals,
// updates the tree as update_tree does, and puts the new fit back; the draws
// and results are those of the three steps run one after the other.
bool refit_tree(tree& t, suff_stat_map& ss, double sigma, data_info& di,
                tree_prior_info& tp, RNG& gen, const ensemble_side& s,
                sampler_workspace& ws);

// Adds (sign 1) or takes away (sign -1) the rules of t's split nodes to or
// from the ensemble's rule counters in tp, as the moves that make and remove
// them do; stops on a rule of no known kind.
void count_tree_rules(tree& t, tree_prior_info& tp, const ensemble_side& s,
                      int sign);

#endif
