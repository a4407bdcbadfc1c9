// The swap move: a split node and its split parent exchange their rules.
#ifndef ORVEX_SWAP_H
#define ORVEX_SWAP_H

#include "leaf_maps.h"
#include "rng.h"
#include "sampler.h"
#include "tree.h"

// One swap proposal on t (see swap.cpp for its ratio); ws.sums holds every
// leaf's Theta and follows an accepted swap. Returns whether it was
// accepted.
bool swap_move(tree& t, suff_stat_map& ss, double sigma, tree_prior_info& tp,
               RNG& gen, const ensemble_side& s, sampler_workspace& ws);

#endif
