/*
 * Builds the tempered copies of a chain's arguments, then lets two chains trade places. The log
 * likelihoods from state_loglik feed accept_exchange, and exchange_states carries out an accepted
 * trade. Each model keeps its own power and data, so whatever is held at a power's scale is
 * converted on the way across.
 */
#include "tempering.h"

#include <algorithm>
#include <cmath>
#include <utility>

fit_args companion_args(const fit_args& a, double power) {
  fit_args c = a;
  const R_xlen_t n = a.y.size();
  // Copying an Rcpp vector shares its memory, so fresh vectors are needed before the loop writes.
  // At power 0.25, an outcome of 3 with weight 2 becomes 1.5 with weight 0.5.
  c.y = Rcpp::NumericVector(n);
  c.obs_weights = Rcpp::NumericVector(n);
  const double root = std::sqrt(power);
  const bool weighted = a.obs_weights.size() > 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    c.y[i] = a.y[i] * root;
    c.obs_weights[i] = weighted ? a.obs_weights[i] * power : power;
  }
  c.likelihood_power = power;
  c.companion_powers.clear();
  c.state = R_NilValue;
  return c;
}

double state_loglik(const fit_model& m, double sigma) {
  const int n = likelihood_count(m);
  const double ssr = held_ssr(m) / m.likelihood_power;
  return -n * std::log(sigma) - ssr / (2.0 * sigma * sigma);
}

bool accept_exchange(double power_a, double loglik_a, double power_b,
                     double loglik_b, RNG& gen) {
  // With powers 1 and 0.5, log likelihoods -120 and -110 give 5, capped at 0 and so accepted; the
  // reverse gives -5, accepted with probability about 0.007.
  const double log_alpha = (power_a - power_b) * (loglik_b - loglik_a);
  const double r = log_alpha > 0.0 ? 0.0 : log_alpha;
  return gen.log_uniform() <= r;
}

namespace {

// The parts of an ensemble's working state that its trees' moves and the
// sparse update change; the inputs' cutpoints and levels are the data's.
void exchange_ensemble(ensemble_state& a, ensemble_state& b) {
  std::swap(a.theta, b.theta);
  std::swap(a.var_count, b.var_count);
  std::swap(a.u, b.u);
  std::swap(a.rule_count, b.rule_count);
  std::swap(a.rc_var_count, b.rc_var_count);
  std::swap(a.rc_rule_count, b.rc_rule_count);
}

void exchange_prior(tree_prior_info& a, tree_prior_info& b) {
  std::swap(a.tau, b.tau);
  std::swap(a.alpha, b.alpha);
  std::swap(a.beta, b.beta);
}

}  // namespace

void exchange_states(fit_model& a, forest& fa, chain_position& pa, fit_model& b,
                     forest& fb, chain_position& pb) {
  std::swap(fa, fb);
  std::swap(pa, pb);
  // The vectors stay where they are: the data views point into them.
  const double to_a = std::sqrt(a.likelihood_power / b.likelihood_power);
  // Powers 1 and 0.25 give to_a = 2 and to_b = 0.5.
  const double to_b = std::sqrt(b.likelihood_power / a.likelihood_power);
  for (int i = 0; i < a.di.n; ++i) {
    const double ra = a.residuals[i];
    a.residuals[i] = b.residuals[i] * to_a;
    b.residuals[i] = ra * to_b;
  }
  exchange_ensemble(a.mu, b.mu);
  exchange_ensemble(a.tau, b.tau);
  exchange_prior(a.mu_pi, b.mu_pi);
  exchange_prior(a.tau_pi, b.tau_pi);
  // Runs after the positions are swapped, so pa and pb already hold the incoming coding and scale.
  if (!a.basis.empty()) {
    set_basis(a, pa.coding);
    set_basis(b, pb.coding);
  }
  set_mu_basis(a, pa.mu_scale[0]);
  set_mu_basis(b, pb.mu_scale[0]);
}
