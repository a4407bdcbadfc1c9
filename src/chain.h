// One chain of the fit between its set-up and its output: the trees'
// planting, the working parts an iteration reads, and the iteration itself,
// every update in its order. The fit (fit.cpp) runs it, records the draws
// and exchanges states with tempered companions; the tests run it on data
// of their own.
#ifndef ORVEX_CHAIN_H
#define ORVEX_CHAIN_H

#include <RcppArmadillo.h>

#include <vector>

#include "fit_args.h"
#include "model.h"
#include "rng.h"
#include "sampler.h"

// Lets the user stop a fit of any size within about a second, whatever
// verbose is: the protected interrupt check runs once about a million
// observations have been visited since the last one, by the set-up's tree
// maps, the tree updates and the sigma draws. At a few nanoseconds per visit
// that is a few milliseconds of work per check, which costs about a tenth of
// a microsecond (bench/interrupt.R). A tree also counts one visit of its
// own, so that many trees over few observations advance it too. It draws
// nothing and prints nothing.
class interrupt_pacer {
 public:
  void add(long long visits) {
    pending_ += visits;
    if (pending_ < kVisitsPerCheck) return;
    pending_ = 0;
    Rcpp::checkUserInterrupt();
  }

 private:
  static constexpr long long kVisitsPerCheck = 1000000;
  long long pending_ = 0;
};

// Single-leaf trees of value 0 and their maps. Their total fit is 0, so the
// residuals start as the outcomes themselves. Listing every observation for
// every tree takes seconds on large data, so it too is interruptible.
void plant_forest(const fit_args& a, fit_model& m, forest& f,
                  interrupt_pacer& pacer);

// Both ensembles' trees with the column copies of their inputs.
struct ensembles {
  ensemble_side mu;
  ensemble_side tau;
  sampler_workspace ws;
};

// A chain's working parts: its model, trees and position, and the sides
// and scratch space its updates read. The chain of a fit lives in fit();
// its tempered companions each own theirs.
struct chain_parts {
  fit_model& m;
  forest& f;
  chain_position& pos;
  ensembles e;
};

// The sides and scratch space, and what a chain sets before its first
// iteration of a call; a chain that goes on from a state is `resumed`.
void start_chain(chain_parts& c, const fit_args& a, bool resumed);

// One iteration's updates, in order: a probit fit's latent outcomes, both
// ensembles' trees, the leaf shift, the coding, the prognostic scale, the
// group terms, sigma (fixed at 1 for a probit fit), the leaf sds, the
// effect trees' depth prior and, when sparse, the splitting probabilities.
// unit_fit is scratch space.
void update_chain(chain_parts& c, const fit_args& a, RNG& gen,
                  interrupt_pacer& pacer, std::vector<double>& unit_fit,
                  move_tally* mu_tally, move_tally* tau_tally);

// The chain's warm start: a.warm_start iterations as update_chain's, with
// every tree regrown from the root (grow_from_root()) in place of its
// proposal.
void warm_start_chain(chain_parts& c, const fit_args& a, RNG& gen,
                      interrupt_pacer& pacer, std::vector<double>& unit_fit);

#endif
