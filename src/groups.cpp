#include "groups.h"

#include <cmath>
#include <string>

namespace {

// A symmetric 2 x 2 matrix (m11, m22, m12).
struct sym2 {
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
};

sym2 inverse(const sym2& m) {
  const double det = m.a * m.b - m.c * m.c;
  return {m.b / det, m.a / det, -m.c / det};
}

// The per-group sums of a regression on x[i] = sqrt(w[i]) (1, z[i]): X'X
// as (xx11, xx22, xx12) and X'r, r the residuals with the group's terms
// added back.
struct group_sums {
  std::vector<sym2> xx;
  std::vector<double> xr1;
  std::vector<double> xr2;
};

group_sums sum_groups(const group_model& g, const group_position& pos,
                      const std::vector<double>& r, const int* z,
                      const std::vector<double>& root_weights) {
  group_sums s;
  s.xx.assign(g.n_groups, sym2());
  s.xr1.assign(g.n_groups, 0.0);
  s.xr2.assign(g.n_groups, 0.0);
  const int n = static_cast<int>(r.size());
  const bool slope = g.terms == 2;
  for (int i = 0; i < n; ++i) {
    const int k = g.group[i];
    const double w = root_weights.empty() ? 1.0 : root_weights[i];
    const double zi = slope ? z[i] : 0.0;
    double term = pos.effects[k];
    if (slope) term += zi * pos.effects[g.n_groups + k];
    const double back = r[i] + w * term;
    s.xx[k].a += w * w;
    s.xr1[k] += w * back;
    if (slope) {
      s.xx[k].b += w * w * zi;
      s.xx[k].c += w * w * zi;
      s.xr2[k] += w * zi * back;
    }
  }
  return s;
}

// Sigma given the effects and the d_k; returns Sigma^-1, which the d_k
// draws read.
sym2 draw_cov(const group_model& g, group_position& pos, RNG& gen) {
  const int G = g.n_groups;
  const double df = g.nu + g.terms - 1 + G;
  if (g.terms == 1) {
    double psi = 2.0 * g.nu / pos.aux[0];
    for (int k = 0; k < G; ++k) psi += pos.effects[k] * pos.effects[k];
    const double c1 = gen.chi_square(df);
    pos.cov[0] = psi / c1;
    return {c1 / psi, 0.0, 0.0};
  }
  sym2 psi{2.0 * g.nu / pos.aux[0], 2.0 * g.nu / pos.aux[1], 0.0};
  for (int k = 0; k < G; ++k) {
    const double a = pos.effects[k];
    const double b = pos.effects[G + k];
    psi.a += a * a;
    psi.b += b * b;
    psi.c += a * b;
  }
  // Sigma^-1 ~ Wishart(df, Psi^-1) = (C A)(C A)', C C' = Psi^-1, A lower
  // triangular with sqrt(chi^2(df)), a standard normal and
  // sqrt(chi^2(df - 1)).
  const sym2 s = inverse(psi);
  const double c11 = std::sqrt(s.a);
  const double c21 = s.c / c11;
  const double c22 = std::sqrt(s.b - c21 * c21);
  const double a11 = std::sqrt(gen.chi_square(df));
  const double a21 = gen.normal(0.0, 1.0);
  const double a22 = std::sqrt(gen.chi_square(df - 1.0));
  const double t11 = c11 * a11;
  const double t21 = c21 * a11 + c22 * a21;
  const double t22 = c22 * a22;
  const sym2 precision{t11 * t11, t21 * t21 + t22 * t22, t11 * t21};
  const sym2 cov = inverse(precision);
  pos.cov[0] = cov.a;
  pos.cov[1] = cov.b;
  pos.cov[2] = cov.c;
  return precision;
}

}  // namespace

group_position start_groups(const group_model& g) {
  group_position pos;
  pos.effects.assign(static_cast<std::size_t>(g.n_groups) * g.terms, 0.0);
  pos.cov[0] = g.scale[0] * g.scale[0];
  pos.cov[1] = g.terms == 2 ? g.scale[1] * g.scale[1] : 0.0;
  pos.cov[2] = 0.0;
  pos.aux[0] = pos.cov[0];
  pos.aux[1] = g.terms == 2 ? pos.cov[1] : 0.0;
  return pos;
}

void update_groups(const group_model& g, group_position& pos,
                   std::vector<double>& residuals, const int* z,
                   const std::vector<double>& root_weights, double sigma,
                   RNG& gen) {
  const int G = g.n_groups;
  const bool slope = g.terms == 2;
  const double s2 = sigma * sigma;
  const group_sums s = sum_groups(g, pos, residuals, z, root_weights);
  std::vector<double> old = pos.effects;
  if (slope) {
    const sym2 prior = inverse({pos.cov[0], pos.cov[1], pos.cov[2]});
    for (int k = 0; k < G; ++k) {
      const sym2 p{s.xx[k].a / s2 + prior.a, s.xx[k].b / s2 + prior.b,
                   s.xx[k].c / s2 + prior.c};
      const sym2 v = inverse(p);
      const double m1 = (v.a * s.xr1[k] + v.c * s.xr2[k]) / s2;
      const double m2 = (v.c * s.xr1[k] + v.b * s.xr2[k]) / s2;
      const double l11 = std::sqrt(p.a);
      const double l21 = p.c / l11;
      const double l22 = std::sqrt(p.b - l21 * l21);
      const double e1 = gen.normal(0.0, 1.0);
      const double e2 = gen.normal(0.0, 1.0);
      const double v2 = e2 / l22;
      const double v1 = (e1 - l21 * v2) / l11;
      pos.effects[k] = m1 + v1;
      pos.effects[G + k] = m2 + v2;
    }
  } else {
    for (int k = 0; k < G; ++k) {
      const double p = s.xx[k].a / s2 + 1.0 / pos.cov[0];
      pos.effects[k] = gen.normal(s.xr1[k] / s2 / p, std::sqrt(1.0 / p));
    }
  }
  const int n = static_cast<int>(residuals.size());
  for (int i = 0; i < n; ++i) {
    const int k = g.group[i];
    const double w = root_weights.empty() ? 1.0 : root_weights[i];
    double before = old[k];
    double after = pos.effects[k];
    if (slope && z[i] == 1) {
      before += old[G + k];
      after += pos.effects[G + k];
    }
    residuals[i] = (residuals[i] + w * before) - w * after;
  }
  const sym2 precision = draw_cov(g, pos, gen);
  const double diag[2] = {precision.a, precision.b};
  for (int j = 0; j < g.terms; ++j) {
    const double rate = g.nu * diag[j] + 1.0 / (g.scale[j] * g.scale[j]);
    pos.aux[j] = 1.0 / gen.gamma(0.5 * (g.nu + g.terms), 1.0 / rate);
  }
}

void read_group_model(const Rcpp::IntegerVector& groups, bool slope,
                      const double prior[3], int n, group_model& g) {
  if (groups.size() != n) {
    Rcpp::stop("args$groups must have one entry per observation: got " +
               std::to_string(groups.size()) + " for " + std::to_string(n));
  }
  int most = 0;
  for (int k : groups) {
    if (k == NA_INTEGER || k < 1) {
      Rcpp::stop("args$groups must hold whole numbers from 1");
    }
    if (k > most) most = k;
  }
  for (int j = 0; j < 3; ++j) {
    if (!std::isfinite(prior[j]) || !(prior[j] > 0.0)) {
      Rcpp::stop("args$group_prior must hold three positive numbers (nu, "
                 "then the scales of the intercepts and the slopes): got " +
                 std::to_string(prior[j]) + " at " + std::to_string(j + 1));
    }
  }
  g.group.resize(n);
  for (int i = 0; i < n; ++i) g.group[i] = groups[i] - 1;
  g.n_groups = most;
  g.terms = slope ? 2 : 1;
  g.nu = prior[0];
  g.scale[0] = prior[1];
  g.scale[1] = prior[2];
}
