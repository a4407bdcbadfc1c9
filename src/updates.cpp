/*
 * Redraws a chain's parameters other than tree structure, with the residuals as the shared state:
 * a step that changes the fit puts the change into them at once, so the next step can start from
 * them without recomputing predictions. The slope updates first rebuild an ensemble's fit from its
 * leaf maps, then regress the residuals on it. The leaf sds and the depth prior need only the
 * trees, and the input probabilities only rule counts. Each step conditions on the values the
 * earlier ones left, so reordering calls changes both the conditioning and the sequence of random
 * draws.
 */
#include "updates.h"

#include <algorithm>
#include <cmath>

namespace {

// b in the residuals r[i] = (rest) - b x[i] given everything else: the
// conjugate normal of a regression through the origin of r[i] + b x[i] on
// x[i] over the units i with in(i), under a N(0, 1 / prior_precision) prior,
// with noise variance s2. The residuals take the new b, which is returned.
template <typename Units>
double redraw_slope(const std::vector<double>& x, std::vector<double>& r,
                    double b, double prior_precision, double s2, RNG& gen,
                    Units in) {
  // For x = (1, 2), r = (1, 0) and b = 1 the targets r + b x are (2, 2), so xx = 5 and xr = 6;
  // with s2 = 1 and prior precision 2 the draw has precision 7 and mean 6/7. If no unit passes
  // in(i), both sums stay 0 and the slope comes from its prior, which therefore needs a positive
  // precision.
  const int n = static_cast<int>(r.size());
  double xx = 0.0;
  double xr = 0.0;
  for (int i = 0; i < n; ++i) {
    if (!in(i)) continue;
    xx += x[i] * x[i];
    xr += x[i] * (r[i] + b * x[i]);
  }
  const double precision = xx / s2 + prior_precision;
  const double b_new =
      gen.normal(xr / s2 / precision, std::sqrt(1.0 / precision));
  for (int i = 0; i < n; ++i) {
    if (!in(i)) continue;
    // The old b is added back before the new one is taken out, so the caller must pass the b the
    // residuals currently hold.
    r[i] = (r[i] + b * x[i]) - b_new * x[i];
  }
  return b_new;
}

// Under observation weights the residuals are held multiplied by sqrt(w[i]),
// and so must a fit that is regressed on them.
void weigh_fit(const fit_model& m, std::vector<double>& fit) {
  if (m.root_weights.empty()) return;
  for (int i = 0; i < m.di.n; ++i) fit[i] *= m.root_weights[i];
}

// An ensemble's leaves: how many, and the sum of their values' distances
// from the prior mean.
struct leaf_totals {
  double count = 0.0;
  double offset = 0.0;
};

// Gives shift_leaves() the prior's part of its normal equations; the leaf vector is reused and
// cleared per tree so that no leaf is counted twice.
leaf_totals total_leaves(std::vector<tree>& trees, double mean) {
  leaf_totals out;
  std::vector<tree*> leaves;
  for (tree& t : trees) {
    leaves.clear();
    t.get_bots(leaves);
    for (const tree* leaf : leaves) out.offset += leaf->mu - mean;
    out.count += static_cast<double>(leaves.size());
  }
  return out;
}

void shift_all(std::vector<tree>& trees, double by) {
  std::vector<tree*> leaves;
  for (tree& t : trees) {
    leaves.clear();
    t.get_bots(leaves);
    for (tree* leaf : leaves) leaf->mu += by;
  }
}

}  // namespace

void shift_leaves(forest& f, const ensemble_side& mu, const ensemble_side& tau,
                  const tree_prior_info& mu_pi, const tree_prior_info& tau_pi,
                  double sigma, RNG& gen) {
  const double t_mu = static_cast<double>(f.mu_trees.size());
  const double t_tau = static_cast<double>(f.tau_trees.size());
  const bool has_mu = !f.mu_trees.empty();
  // Tau trees without observations count as absent here, so their leaves are neither drawn for nor
  // moved.
  const bool has_tau = !f.tau_trees.empty() && tau.n_obs > 0;
  if (!has_mu && !has_tau) return;
  double* r = mu.rp;
  // A unit falls in one leaf of each tree, so moving every leaf by a moves its fit by the number
  // of trees times a: 50 trees at weight 1 and a = 0.1 shift it by 5.
  const auto d_mu = [&](int i) {
    return has_mu ? t_mu * (mu.weight ? mu.weight[i] : 1.0) : 0.0;
  };
  const auto d_tau = [&](int k) {
    return has_tau ? t_tau * (tau.weight ? tau.weight[k] : 1.0) : 0.0;
  };
  double aa = 0.0, ab = 0.0, bb = 0.0, ar = 0.0, br = 0.0;
  for (int i = 0; i < mu.n_obs; ++i) {
    const double d = d_mu(i);
    aa += d * d;
    ar += d * r[i];
  }
  for (int k = 0; k < tau.n_obs && has_tau; ++k) {
    // Tau observations are numbered from 0 within their side; the offset turns k into the index of
    // the same unit in r and in the mu side.
    const int i = tau.offset + k;
    const double d = d_tau(k);
    bb += d * d;
    br += d * r[i];
    ab += d_mu(i) * d;
  }
  const double s2 = sigma * sigma;
  const leaf_totals lm = total_leaves(f.mu_trees, mu_pi.mu0);
  const leaf_totals lt = total_leaves(f.tau_trees, tau_pi.mu0);
  const double v_mu = mu_pi.tau * mu_pi.tau;
  const double v_tau = tau_pi.tau * tau_pi.tau;
  // With one ensemble the other coordinate is fixed at 0: a unit precision
  // and no coupling keep the 2 x 2 algebra.
  const double p11 = has_mu ? aa / s2 + lm.count / v_mu : 1.0;
  const double p22 = has_tau ? bb / s2 + lt.count / v_tau : 1.0;
  const double p12 = has_mu && has_tau ? ab / s2 : 0.0;
  const double h1 = has_mu ? ar / s2 - lm.offset / v_mu : 0.0;
  const double h2 = has_tau ? br / s2 - lt.offset / v_tau : 0.0;
  // The leaf-count terms on the diagonal keep P positive definite even when the two columns are
  // proportional, as when both sides hold the same units at weight 1. Without them det and the
  // root in l22 could reach 0.
  const double det = p11 * p22 - p12 * p12;
  const double m1 = (p22 * h1 - p12 * h2) / det;
  const double m2 = (p11 * h2 - p12 * h1) / det;
  // P = L L', and m + L'^-1 z has covariance P^-1.
  const double l11 = std::sqrt(p11);
  const double l21 = p12 / l11;
  const double l22 = std::sqrt(p22 - l21 * l21);
  const double z1 = has_mu ? gen.normal(0.0, 1.0) : 0.0;
  const double z2 = has_tau ? gen.normal(0.0, 1.0) : 0.0;
  // Back substitution in L' x = z: the second coordinate is solved first because the first depends
  // on it through l21.
  const double x2 = z2 / l22;
  const double b = has_tau ? m2 + x2 : 0.0;
  const double a = has_mu ? m1 + (z1 - l21 * x2) / l11 : 0.0;
  if (has_mu) {
    shift_all(f.mu_trees, a);
    // The leaves have already moved, so the residuals must take the same shift or they would no
    // longer match the trees.
    for (int i = 0; i < mu.n_obs; ++i) r[i] -= d_mu(i) * a;
  }
  if (has_tau) {
    shift_all(f.tau_trees, b);
    for (int k = 0; k < tau.n_obs; ++k) r[tau.offset + k] -= d_tau(k) * b;
  }
}

// maps[k] must describe trees[k] as it now stands, since its keys are looked up as nodes of that
// tree. A unit that no map lists keeps a fit of 0.
void ensemble_fit(std::vector<tree>& trees,
                  const std::vector<suff_stat_map>& maps, int n,
                  std::vector<double>& out) {
  out.assign(static_cast<std::size_t>(n), 0.0);
  for (std::size_t k = 0; k < trees.size(); ++k) {
    for (const auto& leaf : maps[k]) {
      const double v = trees[k].get_ptr(leaf.first)->mu;
      for (int i : leaf.second) out[i] += v;
    }
  }
}

double draw_sigma(const fit_model& m, double nu, double lambda, RNG& gen) {
  const double ssr = held_ssr(m);
  const int n = likelihood_count(m);
  // With nu = 3, lambda = 1, a sum of squares of 97 and a chi-square draw of 100, sigma is
  // sqrt(100 / 100) = 1.
  const double chi2 = gen.chi_square(m.likelihood_power * n + nu);
  return std::sqrt((nu * lambda + ssr) / chi2);
}

double draw_leaf_sd(std::vector<tree>& trees, double mean, double shape,
                    double scale, RNG& gen) {
  std::vector<tree*> leaves;
  double ss = 0.0;
  double count = 0.0;
  for (tree& t : trees) {
    leaves.clear();
    t.get_bots(leaves);
    for (const tree* leaf : leaves) {
      const double d = leaf->mu - mean;
      ss += d * d;
    }
    count += static_cast<double>(leaves.size());
  }
  // The gamma's second argument is a scale, hence the reciprocal of the rate. With shape 3, scale
  // 1 and four leaves each at distance 1 from the mean, ss = 4 and the precision is gamma(5, 1/3),
  // with mean 5/3.
  const double precision =
      gen.gamma(shape + 0.5 * count, 1.0 / (scale + 0.5 * ss));
  return 1.0 / std::sqrt(precision);
}

void update_leaf_sds(fit_model& m, forest& f, const fit_args& a, RNG& gen) {
  // Holds shape and scale for mu, then shape and scale for tau; a shape that is not positive
  // leaves that ensemble's sd fixed.
  const double* prior = a.leaf_var_prior;
  if (prior[0] > 0.0 && !f.mu_trees.empty()) {
    m.mu_pi.tau =
        draw_leaf_sd(f.mu_trees, m.mu_pi.mu0, prior[0], prior[1], gen);
  }
  if (prior[2] > 0.0 && !f.tau_trees.empty()) {
    m.tau_pi.tau =
        draw_leaf_sd(f.tau_trees, m.tau_pi.mu0, prior[2], prior[3], gen);
  }
}

void update_depth_prior(const std::vector<tree>& trees,
                        const std::vector<double>& grid, tree_prior_info& tp,
                        RNG& gen) {
  std::vector<double> splits;
  std::vector<double> leaves;
  std::vector<const tree*> nodes;
  for (const tree& t : trees) {
    nodes.clear();
    t.get_nodes(nodes);
    for (const tree* node : nodes) {
      const std::size_t d = static_cast<std::size_t>(node->get_depth());
      // Both tables grow together, so they share one length and the loop below can index either by
      // depth.
      if (d >= splits.size()) {
        splits.resize(d + 1, 0.0);
        leaves.resize(d + 1, 0.0);
      }
      (node->l ? splits : leaves)[d] += 1.0;
    }
  }
  const std::size_t n_pairs = grid.size() / 2;
  std::vector<double> log_w(n_pairs, 0.0);
  for (std::size_t k = 0; k < n_pairs; ++k) {
    for (std::size_t d = 0; d < splits.size(); ++d) {
      const double p =
          split_probability(grid[2 * k], grid[2 * k + 1], static_cast<int>(d));
      // Zero counts are skipped because 0 times log(0) would be NaN and spoil the pair's weight.
      if (splits[d] > 0.0) log_w[k] += splits[d] * std::log(p);
      if (leaves[d] > 0.0) log_w[k] += leaves[d] * std::log1p(-p);
    }
  }
  const double top = *std::max_element(log_w.begin(), log_w.end());
  std::vector<double> w(n_pairs);
  double total = 0.0;
  for (std::size_t k = 0; k < n_pairs; ++k) {
    // Subtracting the largest log weight makes the best pair's weight 1, so large trees cannot
    // underflow every weight to 0.
    w[k] = std::exp(log_w[k] - top);
    total += w[k];
  }
  const double u = gen.uniform(0.0, 1.0) * total;
  // Weights 1, 0.5 and 0.25 total 1.75; u = 1.2 passes 1 but not 1.5 and picks the second pair.
  // The bound on k keeps the last pair as the choice if rounding leaves u at or above the final
  // sum.
  std::size_t k = 0;
  double below = w[0];
  while (k + 1 < n_pairs && u >= below) below += w[++k];
  tp.alpha = grid[2 * k];
  tp.beta = grid[2 * k + 1];
}

void draw_latent(fit_model& m, const Rcpp::NumericVector& y,
                 std::vector<double>& latent, double offset, RNG& gen) {
  for (int i = 0; i < m.di.n; ++i) {
    // The fit must be read before the residual is overwritten, as it is stored only as their
    // difference.
    const double f = latent[i] - m.residuals[i];
    const double bound = -(offset + f);
    // With offset 0 and fit 0.3 the bound is -0.3: an outcome of 1 gets a residual above it, so
    // the latent is positive, and an outcome of 0 gets the mirrored draw below it, so the latent
    // is negative.
    const double r = y[i] > 0.5 ? gen.lo_trunc_std_norm(bound)
                                : -gen.lo_trunc_std_norm(-bound);
    m.residuals[i] = r;
    latent[i] = f + r;
  }
}

void update_coding(fit_model& m, forest& f, chain_position& pos, RNG& gen,
                   std::vector<double>& t) {
  ensemble_fit(f.tau_trees, f.tau_ss, m.di.n, t);
  weigh_fit(m, t);
  const double s2 = pos.sigma * pos.sigma;
  const int* z = m.di.z;
  // The two groups share no unit, so the first redraw leaves the second's residuals untouched. The
  // 2.0 is the prior precision, the inverse of the variance 1/2.
  for (int j = 0; j < 2; ++j) {
    pos.coding[j] = redraw_slope(t, m.residuals, pos.coding[j], 2.0, s2, gen,
                                 [z, j](int i) { return z[i] == j; });
  }
  // The basis is rebuilt once both values are in place, so later tree updates weigh units by the
  // coding the residuals now hold.
  set_basis(m, pos.coding);
}

void update_mu_scale(fit_model& m, forest& f, chain_position& pos, RNG& gen,
                     std::vector<double>& fx) {
  ensemble_fit(f.mu_trees, f.mu_ss, m.di.n, fx);
  weigh_fit(m, fx);
  const double s2 = pos.sigma * pos.sigma;
  const double eta =
      redraw_slope(fx, m.residuals, pos.mu_scale[0], pos.mu_scale[1], s2, gen,
                   [](int) { return true; });
  pos.mu_scale[0] = eta;
  // The slope above used the previous precision; this one is drawn from the new eta and serves the
  // next call.
  pos.mu_scale[1] = gen.gamma(1.0, 2.0 / (1.0 + eta * eta));
  set_mu_basis(m, eta);
}

void update_theta_u(std::vector<double>& theta, double& u,
                    const std::vector<int>& var_count, int p, double a_u,
                    double b_u, RNG& gen) {
  if (theta.size() != static_cast<std::size_t>(p)) {
    Rcpp::Rcout << "theta has size " << theta.size() << "  p = " << p
                << std::endl;
    Rcpp::stop("theta must have size p!");
  }
  if (var_count.size() != static_cast<std::size_t>(p)) {
    Rcpp::stop("var_count must have size p!");
  }
  // u must lie strictly between 0 and 1; u = 0.5 gives c = 1, a uniform Dirichlet.
  const double c = u / (1.0 - u);
  std::vector<double> g(p);
  double G = 0.0;
  for (int j = 0; j < p; ++j) {
    // Independent gammas divided by their sum are a Dirichlet draw: counts (3, 0) with c = 1 give
    // shapes 4 and 1, so mean shares 0.8 and 0.2.
    g[j] = gen.gamma(var_count[j] + c, 1.0);
    G += g[j];
  }
  double S = 0.0;
  for (int j = 0; j < p; ++j) {
    theta[j] = g[j] / G;
    S += std::log(theta[j]);
  }
  const double u_new = gen.beta(a_u, b_u);
  const double c_new = u_new / (1.0 - u_new);
  // Log Dirichlet density of theta under concentration x, up to the factor
  // prod theta[j]^(-1) that both concentrations share.
  auto L = [&](double x) {
    return std::lgamma(p * x) - p * std::lgamma(x) + x * S;
  };
  // The proposal is u's prior, so prior and proposal cancel and only the density of the theta just
  // drawn remains. On rejection u stays while theta keeps its new value.
  const double log_ratio = L(c_new) - L(c);
  if (gen.log_uniform() <= log_ratio) u = u_new;
}

void update_theta_rc(double& theta_rc, int rc_var_count, int rc_rule_count,
                     double a_rc, double b_rc, int p_cont, RNG& gen) {
  // Each rule offers p_cont places: with 4 inputs, 3 rules and 7 places used, the shapes are 7 +
  // a_rc and 5 + b_rc.
  const double t_new = gen.beta(rc_var_count + a_rc,
                                p_cont * rc_rule_count + b_rc - rc_var_count);
  // Probability that at least two of p_cont inputs enter a combination.
  auto g = [&](double x) {
    return 1.0 - std::pow(1.0 - x, p_cont) -
           p_cont * x * std::pow(1.0 - x, p_cont - 1);
  };
  const double log_ratio = std::log(g(theta_rc)) - std::log(g(t_new));
  if (gen.log_uniform() < log_ratio) theta_rc = t_new;
}
