#include "rng.h"

#include <cmath>

double RNG::uniform(double a, double b) { return ::Rf_runif(a, b); }

// R's exponential takes the mean, not the rate.
double RNG::exponential(double scale) { return ::Rf_rexp(scale); }

// -Exp(1) has the law of log(U), without a log of a uniform that could be 0.
double RNG::log_uniform() { return -::Rf_rexp(1.0); }

double RNG::normal(double mean, double sd) { return ::Rf_rnorm(mean, sd); }

double RNG::gamma(double shape, double scale) {
  return ::Rf_rgamma(shape, 1.0) * scale;
}

double RNG::beta(double a, double b) {
  // Two statements so that the draw with shape a always comes first.
  const double x = ::Rf_rgamma(a, 1.0);
  const double y = ::Rf_rgamma(b, 1.0);
  return x / (x + y);
}

double RNG::chi_square(double df) { return ::Rf_rchisq(df); }

int RNG::multinomial(const int& n, const std::vector<double>& probs) {
  // The uniform is drawn even when there is nothing to choose from, so the
  // number of draws never depends on n.
  const double u = ::Rf_runif(0.0, 1.0);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    sum += probs[i];
    if (u < sum) return i;
  }
  return 0;
}

int RNG::multinomial(const int& n, std::vector<double>* probs) {
  const double u = ::Rf_runif(0.0, 1.0);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    sum += probs->at(i);
    if (u < sum) return i;
  }
  return 0;
}

double RNG::lo_trunc_std_norm(double a) {
  if (a < 0.0) {
    double z;
    do {
      z = ::Rf_rnorm(0.0, 1.0);
    } while (z < a);
    return z;
  }
  // Robert's exponential rejection sampler, with the rate that maximises the
  // acceptance probability for this bound.
  const double alpha = (std::sqrt(a * a + 4.0) + a) * 0.5;
  while (true) {
    const double e = ::Rf_rexp(1.0 / alpha);
    const double u = ::Rf_runif(0.0, 1.0);
    const double z = a + e;
    if (u <= std::exp(-0.5 * (z - alpha) * (z - alpha))) return z;
  }
}

double RNG::lo_trunc_norm(double mean, double a) {
  return mean + lo_trunc_std_norm(a - mean);
}

double RNG::hi_trunc_norm(double mean, double b) {
  return mean - lo_trunc_std_norm(mean - b);
}

arma::vec RNG::std_norm_vec(int n) {
  // A negative length gives an empty vector rather than a huge allocation.
  arma::vec z(n > 0 ? n : 0, arma::fill::zeros);
  for (int i = 0; i < n; ++i) z(i) = ::Rf_rnorm(0.0, 1.0);
  return z;
}

arma::mat RNG::std_norm_mat(int rows, int cols) {
  arma::mat z(rows > 0 ? rows : 0, cols > 0 ? cols : 0, arma::fill::zeros);
  // Draws run along rows although the storage is column-major.
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) z(i, j) = ::Rf_rnorm(0.0, 1.0);
  }
  return z;
}

void RNG::dirichlet(std::vector<double>& out,
                    std::vector<double>& concentration) {
  if (out.size() != concentration.size()) {
    Rcpp::stop("[dirichlet]{ Concentration & theta must have same length!");
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < concentration.size(); ++i) {
    out[i] = ::Rf_rgamma(concentration[i], 1.0);
    sum += out[i];
  }
  for (double& x : out) x /= sum;
}

arma::vec RNG::mvnormal(arma::vec m, arma::mat P) {
  const arma::uword n = m.n_elem;
  if (P.n_rows != n || P.n_cols != n) {
    Rcpp::Rcout << "m.size() = " << n << " P.nrow = " << P.n_rows
                << " P.n_cols = " << P.n_cols << std::endl;
    Rcpp::stop("[RNG::mvnormal]: m & P have incompatible dimensions!");
  }
  // P = L L^T; m is precision-weighted, so the mean is P^-1 m and
  // (L^T)^-1 z has covariance P^-1.
  const arma::mat L = arma::chol(P, "lower");
  const arma::vec v = arma::solve(arma::trimatl(L), m);
  const arma::vec mean = arma::solve(arma::trimatu(L.t()), v);
  const arma::vec z = std_norm_vec(static_cast<int>(n));
  const arma::vec y = arma::solve(arma::trimatu(L.t()), z);
  return mean + y;
}
