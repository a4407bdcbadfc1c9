// Tempering across companions of a chain. A companion at power b < 1
// samples prior x L^b, L the Gaussian likelihood, instead of the posterior:
// its trees see the data as if the noise variance were sigma^2 / b, so they
// are smaller and move more freely, and sigma given the rest is
// (nu lambda + b SSR) / chi^2(nu + b n). The chain (power 1) and its
// companions update in turn, then neighbouring powers propose to exchange
// their states. Each companion's updates leave its own target invariant and
// an exchange leaves the product of the targets invariant, so the chain's
// draws are still of the posterior (Geyer 1991); what the companions add is
// a path out of the levels a lone chain sits at for thousands of
// iterations.
#ifndef ORVEX_TEMPERING_H
#define ORVEX_TEMPERING_H

#include "fit_args.h"
#include "model.h"
#include "rng.h"

// A companion's arguments: the chain's with observation weights b w (b
// where there are none) and the outcome multiplied by sqrt(b) to match, as
// the weighted fit holds y[i] sqrt(w[i]); its own vectors, so the chain's
// are left alone.
fit_args companion_args(const fit_args& a, double power);

// The untempered log likelihood of a chain's state, up to the terms every
// state shares: -n log sigma - SSR / (2 sigma^2), n the observations of
// positive weight and SSR the weighted sum of squared residuals, which the
// chain holds multiplied by sqrt(power).
double state_loglik(const fit_model& m, double sigma);

// Whether the states of two chains at powers a and b > 0, with untempered
// log likelihoods l_a and l_b, exchange. With pi_a prop. to prior x L^a,
//   [pi_a(x_b) pi_b(x_a)] / [pi_a(x_a) pi_b(x_b)] = exp((a - b)(l_b - l_a)):
// the priors cancel, and so does the proposal, which is symmetric. One
// acceptance draw, as the tree moves take it.
bool accept_exchange(double power_a, double loglik_a, double power_b,
                     double loglik_b, RNG& gen);

// Exchanges two chains' states: trees and leaf maps, residuals (rescaled
// from one power to the other), sigma and every other update's value, the
// rule counters and splitting probabilities, the leaf sds and a drawn
// depth prior; the bases follow the coding and the scale.
void exchange_states(fit_model& a, forest& fa, chain_position& pa, fit_model& b,
                     forest& fb, chain_position& pb);

#endif
