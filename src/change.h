// The change move: a new rule, drawn from the rule prior, for a node whose
// children are both leaves.
#ifndef ORVEX_CHANGE_H
#define ORVEX_CHANGE_H

#include "leaf_maps.h"
#include "rng.h"
#include "sampler.h"
#include "tree.h"

// One change proposal on t (see change.cpp for its ratio); ws.sums holds
// every leaf's Theta and follows an accepted change. Returns whether it was
// accepted.
bool change_move(tree& t, suff_stat_map& ss, double sigma, data_info& di,
                 tree_prior_info& tp, RNG& gen, const ensemble_side& s,
                 sampler_workspace& ws);

#endif
