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

// Unit i's group terms in `effects`: its group's intercept, plus its
// group's slope when treated.
double unit_term(const group_model& g, const std::vector<double>& effects,
                 const int* z, int i) {
  const int k = g.group[i];
  double term = effects[k];
  if (g.terms == 2 && z[i] == 1) term += effects[g.n_groups + k];
  return term;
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
    const double back = r[i] + w * unit_term(g, pos.effects, z, i);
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

// One kind of group term (k = 0 the intercepts, 1 the slopes) rescaled with
// its covariance: gamma_gk -> c gamma_gk for every group, Sigma -> C Sigma C
// with C = diag(1, ..., c, ..., 1), d_k -> d_k / c^2, with log c ~ N(0,
// kRescaleStep^2) and the Metropolis-Hastings ratio
//
//   pi(T_c theta) |J_c| / pi(theta)
//     = c exp(-(c^2 - 1) / (A_k^2 d_k))
//       exp(-((c - 1)^2 S_tt - 2 (c - 1) S_rt) / (2 sigma^2)),
//
// a proposal symmetric in log c. The factors: the groups' normal densities
// (each |Sigma|^-1/2 gives c^-1, the quadratic forms are unchanged) cancel
// the Jacobian c^G of the terms; the inverse-Wishart density of Sigma given
// d (|Psi|^(df/2) gives c^df, |Sigma|^-(df+q+1)/2 gives c^-(df+q+1), the
// trace is unchanged) cancels the Jacobian c^(q+1) of Sigma; d_k's
// IG(1/2, 1/A_k^2) density gives c^3 exp(-(c^2 - 1) / (A_k^2 d_k)) and its
// Jacobian c^-2; the likelihood changes by the residuals' change (c - 1) t_i,
// t_i = sqrt(w_i) times unit i's term of kind k, with S_tt = sum t_i^2 and
// S_rt = sum r_i t_i. The groups' terms and their scale move together, which
// the conditional draws cannot do when the scale is near 0 and the terms
// with it.
constexpr double kRescaleStep = 0.5;

void rescale_terms(const group_model& g, group_position& pos, int k,
                   std::vector<double>& residuals, const int* z,
                   const std::vector<double>& root_weights, double s2,
                   RNG& gen) {
  const int G = g.n_groups;
  const int n = static_cast<int>(residuals.size());
  const double* terms = pos.effects.data() + k * G;
  const auto t = [&](int i) {
    const double w = root_weights.empty() ? 1.0 : root_weights[i];
    const double x = k == 0 ? 1.0 : z[i];
    return w * x * terms[g.group[i]];
  };
  double s_tt = 0.0;
  double s_rt = 0.0;
  for (int i = 0; i < n; ++i) {
    const double ti = t(i);
    s_tt += ti * ti;
    s_rt += residuals[i] * ti;
  }
  const double c = std::exp(gen.normal(0.0, kRescaleStep));
  const double a2 = g.scale[k] * g.scale[k];
  const double log_ratio =
      std::log(c) - (c * c - 1.0) / (a2 * pos.aux[k]) -
      ((c - 1.0) * (c - 1.0) * s_tt - 2.0 * (c - 1.0) * s_rt) / (2.0 * s2);
  if (!(gen.log_uniform() <= log_ratio)) return;
  for (int i = 0; i < n; ++i) residuals[i] -= (c - 1.0) * t(i);
  for (int j = 0; j < G; ++j) pos.effects[k * G + j] *= c;
  pos.cov[k] *= c * c;
  if (g.terms == 2) pos.cov[2] *= c;
  pos.aux[k] /= c * c;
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
    const double w = root_weights.empty() ? 1.0 : root_weights[i];
    residuals[i] = (residuals[i] + w * unit_term(g, old, z, i)) -
                   w * unit_term(g, pos.effects, z, i);
  }
  const sym2 precision = draw_cov(g, pos, gen);
  const double diag[2] = {precision.a, precision.b};
  for (int j = 0; j < g.terms; ++j) {
    const double rate = g.nu * diag[j] + 1.0 / (g.scale[j] * g.scale[j]);
    pos.aux[j] = 1.0 / gen.gamma(0.5 * (g.nu + g.terms), 1.0 / rate);
  }
  for (int k = 0; k < g.terms; ++k) {
    rescale_terms(g, pos, k, residuals, z, root_weights, s2, gen);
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
