// A chain's state, so that a later call goes on exactly where it stopped: its
// trees, leaf orders, residuals and the values of every other update.
#ifndef ORVEX_CHAIN_STATE_H
#define ORVEX_CHAIN_STATE_H

#include <RcppArmadillo.h>

#include <string>
#include <vector>

#include "draws.h"
#include "fit_args.h"
#include "model.h"
#include "tree.h"
#include "tree_strings.h"

// An ensemble's trees as tree strings.
Rcpp::CharacterVector write_ensemble(std::vector<tree>& trees,
                                     tree_prior_info& tp,
                                     set_str_conversion& conversion);

// The chain's state after `iterations` iterations; with `depth_drawn` it
// holds the tau trees' depth prior the chain last drew.
Rcpp::List chain_state(fit_model& m, forest& f, const chain_position& pos,
                       int iterations, bool depth_drawn,
                       set_str_conversion& conversion);

// Puts the chain where `state` left it, for a chain of `iterations`
// iterations in all; returns the iterations it had run.
int resume_chain(const Rcpp::List& state, const fit_args& a, int iterations,
                 fit_model& m, forest& f, chain_position& pos,
                 set_str_conversion& conversion);

// The draws kept before `state` that did not fill a chunk: a chain that goes
// on packs them again, so that its chunks are the ones one longer run packs.
void carry_draws(const Rcpp::List& state, const std::string& name,
                 chain_packer& packer, std::size_t n_trees, tree_prior_info& tp,
                 set_str_conversion& conversion);

#endif
