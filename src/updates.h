// The updates of a chain that are not tree moves, each a draw from its
// conditional posterior given everything else: sigma, the leaf sds, a probit
// fit's latent outcomes, adaptive coding's b_0 and b_1, and the prognostic
// fit's scale. The chain loop calls them in order after the trees.
#ifndef ORVEX_UPDATES_H
#define ORVEX_UPDATES_H

#include <RcppArmadillo.h>

#include <vector>

#include "fit_args.h"
#include "model.h"
#include "rng.h"
#include "sampler.h"
#include "tree.h"

// sigma^2 ~ (nu * lambda + SSR) / chi^2(n + nu), from the residuals left by
// both ensembles' updates. Under observation weights the residuals carry
// sqrt(w[i]), so SSR is the weighted sum of squares, and n counts the
// observations of positive weight. A tempered companion (tempering.h), whose
// likelihood enters its target to the power b, draws from
// (nu * lambda + SSR) / chi^2(b n + nu), its SSR already weighted by b.
double draw_sigma(const fit_model& m, double nu, double lambda, RNG& gen);

// An ensemble's leaf sd given its leaves: under an inverse-gamma (shape,
// scale) prior on the leaf variance, the variance is inverse-gamma(shape +
// L / 2, scale + S / 2), L the number of leaves of all its trees and S the
// sum of their squared distances from the prior mean.
double draw_leaf_sd(std::vector<tree>& trees, double mean, double shape,
                    double scale, RNG& gen);

// After sigma: each ensemble whose leaf variance has a prior draws its leaf
// sd, mu's first; an ensemble without trees keeps its own.
void update_leaf_sds(fit_model& m, forest& f, const fit_args& a, RNG& gen);

// Probit data augmentation: the 0/1 outcome y is the sign of a latent
// u ~ N(offset + f, 1), f the trees' fit. Each iteration draws every latent
// from its normal truncated by the observed sign, and the trees are fitted to
// u - offset with sigma fixed at 1, so their residual is u - offset - f: a
// standard normal truncated at -(offset + f). The trees' fit is read off the
// residuals as latent - residual, latent holding the last u - offset.
void draw_latent(fit_model& m, const Rcpp::NumericVector& y,
                 std::vector<double>& latent, double offset, RNG& gen);

// Adaptive coding, after the trees: with t[i] the tau trees' fit of i, the
// residual is r[i] = y[i] - mu(x[i]) - b_{z[i]} t[i]. Each b_j given the
// rest is the conjugate normal of a regression through the origin of
// r[i] + b_j t[i] on t[i] over the units with z = j, under its N(0, 1/2)
// prior; b_0 is drawn first. The residuals and the basis take the new
// values. `t` is working space.
void update_coding(fit_model& m, forest& f, chain_position& pos, RNG& gen,
                   std::vector<double>& t);

// The scaled prognostic fit, after the trees (and the coding): with f[i] the
// mu trees' fit of i, the residual is r[i] = y[i] - eta f[i] - (the effect's
// part). eta given the rest is the conjugate normal of a regression through
// the origin of r[i] + eta f[i] on f[i] over all units, under its N(0,
// 1 / gamma) prior; then gamma given eta is Gamma(1, rate (1 + eta^2) / 2).
// The residuals and the mu trees' weights take the new eta. `fx` is working
// space.
void update_mu_scale(fit_model& m, forest& f, chain_position& pos, RNG& gen,
                     std::vector<double>& fx);

// After the trees: every leaf of the mu trees moves by a and every leaf of
// the tau trees by b, (a, b) drawn from their joint normal conditional given
// everything else. A shift of all leaves of an ensemble moves its fit by the
// same amount for every unit, which one tree's update alone cannot do
// without changing the other trees: it moves the ensembles' overall levels,
// the prognostic mean and the average effect, in one step. The shifts form a
// group of translations whose Haar measure is Lebesgue's, so drawing (a, b)
// with density proportional to the posterior at the shifted leaves leaves the
// posterior invariant (Liu and Sabatti 2000). With d_mu[i] the mu trees' count
// times unit i's weight in the mu side (1, or its basis) and d_tau[i] the
// same for the tau side (0 for units it does not hold), the residuals r give
//   precision  P = D'D / sigma^2 + diag(L_mu / s_mu^2, L_tau / s_tau^2),
//   mean       P^-1 (D'r / sigma^2 - (S_mu / s_mu^2, S_tau / s_tau^2)),
// D = (d_mu, d_tau), L the number of an ensemble's leaves, S the sum of their
// values' distances from the prior mean, s the leaf sd. Two standard normals
// are drawn, a's then b's (one when an ensemble has no trees); the leaves and
// the residuals take the shift.
void shift_leaves(forest& f, const ensemble_side& mu, const ensemble_side& tau,
                  const tree_prior_info& mu_pi, const tree_prior_info& tau_pi,
                  double sigma, RNG& gen);

// The depth prior of an ensemble drawn from a grid of (base, power) pairs,
// grid[2k] and grid[2k + 1], uniform over the grid a priori. The tree prior
// is the product over every node at depth d of p(d) = base / (1 + d)^power
// where the node splits and 1 - p(d) where it is a leaf, times the rules'
// prior, which does not depend on the pair; the leaf values and the data
// do not either. So given the trees, pair k has probability proportional
// to prod_d p_k(d)^s_d (1 - p_k(d))^l_d, s_d and l_d the splits and leaves
// at depth d over all trees. One uniform picks the pair; tp takes it.
void update_depth_prior(const std::vector<tree>& trees,
                        const std::vector<double>& grid, tree_prior_info& tp,
                        RNG& gen);

// The sparse prior's splitting probabilities theta of an ensemble's p
// inputs, Dirichlet(c, ..., c) a priori with c = u / (1 - u): theta from its
// conditional given the rule counts var_count, then u by a Metropolis step
// whose proposal is its Beta(a_u, b_u) prior.
void update_theta_u(std::vector<double>& theta, double& u,
                    const std::vector<int>& var_count, int p, double a_u,
                    double b_u, RNG& gen);
// The share of inputs in a combination rule, for ensembles with such rules.
void update_theta_rc(double& theta_rc, int rc_var_count, int rc_rule_count,
                     double a_rc, double b_rc, int p_cont, RNG& gen);

// Each unit's sum of the leaf values of `trees` (maps[k] lists the units in
// each leaf of trees[k]), into `out` of n entries.
void ensemble_fit(std::vector<tree>& trees,
                  const std::vector<suff_stat_map>& maps, int n,
                  std::vector<double>& out);

#endif
