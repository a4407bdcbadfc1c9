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
    r[i] = (r[i] + b * x[i]) - b_new * x[i];
  }
  return b_new;
}

}  // namespace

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
  double ssr = 0.0;
  for (int i = 0; i < m.di.n; ++i) {
    ssr += m.residuals[i] * m.residuals[i];
  }
  const double chi2 = gen.chi_square(m.di.n + nu);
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
  const double precision =
      gen.gamma(shape + 0.5 * count, 1.0 / (scale + 0.5 * ss));
  return 1.0 / std::sqrt(precision);
}

void update_leaf_sds(fit_model& m, forest& f, const fit_args& a, RNG& gen) {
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

void draw_latent(fit_model& m, const Rcpp::NumericVector& y,
                 std::vector<double>& latent, double offset, RNG& gen) {
  for (int i = 0; i < m.di.n; ++i) {
    const double f = latent[i] - m.residuals[i];
    const double bound = -(offset + f);
    const double r = y[i] > 0.5 ? gen.lo_trunc_std_norm(bound)
                                : -gen.lo_trunc_std_norm(-bound);
    m.residuals[i] = r;
    latent[i] = f + r;
  }
}

void update_coding(fit_model& m, forest& f, chain_position& pos, RNG& gen,
                   std::vector<double>& t) {
  ensemble_fit(f.tau_trees, f.tau_ss, m.di.n, t);
  const double s2 = pos.sigma * pos.sigma;
  const int* z = m.di.z;
  for (int j = 0; j < 2; ++j) {
    pos.coding[j] = redraw_slope(t, m.residuals, pos.coding[j], 2.0, s2, gen,
                                 [z, j](int i) { return z[i] == j; });
  }
  set_basis(m, pos.coding);
}

void update_mu_scale(fit_model& m, forest& f, chain_position& pos, RNG& gen,
                     std::vector<double>& fx) {
  ensemble_fit(f.mu_trees, f.mu_ss, m.di.n, fx);
  const double s2 = pos.sigma * pos.sigma;
  const double eta =
      redraw_slope(fx, m.residuals, pos.mu_scale[0], pos.mu_scale[1], s2, gen,
                   [](int) { return true; });
  pos.mu_scale[0] = eta;
  pos.mu_scale[1] = gen.gamma(1.0, 2.0 / (1.0 + eta * eta));
  std::fill(m.mu_basis.begin(), m.mu_basis.end(), eta);
}
