// Random effects by group: y[i] = mu(x[i]) + (effect part) + a_g + z[i] b_g
// + e[i] with g = group[i], (a_g, b_g) ~ N(0, Sigma) independently across
// groups (a_g alone when the model has no slope), and Sigma under the
// hierarchical prior of Huang and Wand (2013):
//
//   Sigma | d ~ IW(nu + q - 1, 2 nu diag(1 / d_1, ..., 1 / d_q)),
//   d_k ~ IG(1/2, 1 / A_k^2),
//
// q = 1 or 2 the number of terms per group. Each standard deviation
// sqrt(Sigma_kk) is then half-t with nu degrees of freedom and scale A_k,
// and for nu = 2 the correlation is uniform on (-1, 1) a priori: weakly
// informative about the sizes, which matters with few groups, where an
// inverse-gamma prior on a variance drives it towards 0 or decides it.
#ifndef ORVEX_GROUPS_H
#define ORVEX_GROUPS_H

#include <RcppArmadillo.h>

#include <vector>

#include "rng.h"

// The grouping and the prior, fixed for the chain.
struct group_model {
  // Each observation's group, 0 to n_groups - 1, in the order of y.
  std::vector<int> group;
  int n_groups = 0;
  // 1: a random intercept; 2: an intercept and a slope on z.
  int terms = 0;
  double nu = 2.0;
  double scale[2] = {1.0, 1.0};
};

// Where the group terms stand between iterations.
struct group_position {
  // Group g's intercept at g and, with a slope, its slope at n_groups + g.
  std::vector<double> effects;
  // Sigma as (var_a, var_b, cov_ab); var_a alone with one term.
  double cov[3] = {1.0, 1.0, 0.0};
  // The auxiliary d_k of the prior.
  double aux[2] = {1.0, 1.0};
};

// The chain's starting point: effects 0, Sigma = diag(A_k^2), d_k = A_k^2.
group_position start_groups(const group_model& g);

// After the trees (and the coding and the prognostic scale), given sigma:
// first each group's terms, then Sigma, then d_1, ..., d_q, each from its
// full conditional:
//
// * gamma_g = (a_g, b_g) given the rest is the conjugate normal of a
//   regression of r[i] + x[i]' gamma_g on x[i] = sqrt(w[i]) (1, z[i]) over
//   the group's observations, noise variance sigma^2, prior N(0, Sigma):
//   precision P = X'X / sigma^2 + Sigma^-1, mean P^-1 X'r / sigma^2. The
//   draw is the mean plus L'^-1 e, P = L L', e two standard normals.
// * Sigma given the effects and d is IW(nu + q - 1 + G, 2 nu diag(1 / d) +
//   sum_g gamma_g gamma_g'), drawn as the inverse of a Wishart draw by
//   Bartlett's decomposition: chi^2(df), then a standard normal and
//   chi^2(df - 1) when q = 2.
// * d_k given Sigma is IG((nu + q) / 2, nu (Sigma^-1)_kk + 1 / A_k^2).
// * Then each kind of term is rescaled together with its row of Sigma by a
//   Metropolis-Hastings step (see rescale_terms()), so that the terms and
//   their scale can leave 0 together.
//
// The residuals r[i] hold y[i] minus everything fitted, times sqrt(w[i])
// under observation weights (root_weights empty otherwise), and take the new
// effects.
void update_groups(const group_model& g, group_position& pos,
                   std::vector<double>& residuals, const int* z,
                   const std::vector<double>& root_weights, double sigma,
                   RNG& gen);

// The grouping from the list form's `groups` (each observation's group, a
// whole number from 1; the largest is the number of groups), checked against
// the n observations; `slope` adds the slope on z; `prior` holds nu, A_1 and
// A_2.
void read_group_model(const Rcpp::IntegerVector& groups, bool slope,
                      const double prior[3], int n, group_model& g);

#endif
