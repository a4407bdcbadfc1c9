// Grow-from-root sweeps, a start for a chain and not a step of its kernel:
// each regrows a tree from a single leaf against its partial residuals,
// choosing at every node between stopping and each of a set of splits found
// in the node's data, with probability proportional to the prior's weight
// times the integrated likelihood of the leaves it leaves. A few sweeps
// bring the trees near where the posterior puts them far sooner than grow
// and prune proposals do; the chain's own updates take over from there, so
// what it samples is unchanged.
#ifndef ORVEX_WARM_START_H
#define ORVEX_WARM_START_H

#include <vector>

#include "leaf_maps.h"
#include "rng.h"
#include "tree.h"

// Each continuous input's observations of a side in increasing order of the
// input, ties in the observations' order: the start of every tree's
// regrowth, the same for all trees of the side.
struct input_orders {
  std::vector<std::vector<int>> by_input;
};
input_orders order_inputs(const ensemble_side& s);

// Regrows t against the residuals of its side with its own fit taken out,
// draws its leaves from their conditionals and puts its new fit back; ss
// becomes t's map and the ensemble's rule counters in tp follow. Every rule
// it makes is one the rule prior could draw at its node: a cutpoint inside
// the range the node allows (a listed one among those the prior offers
// there), or a two-way split of the node's open levels. Inputs whose levels
// are cut along a graph, and random combinations, are not split.
void grow_from_root(tree& t, suff_stat_map& ss, double sigma,
                    tree_prior_info& tp, const ensemble_side& s,
                    const input_orders& orders, RNG& gen);

#endif
