/*
 * Averages one ensemble's fit over the observations separately for each stored draw, then reduces
 * those per-draw averages to a posterior mean and quantiles. read_stored_draws drives the work
 * through two callbacks: one sizes the accumulator, the other adds a draw's fits to it.
 */
#include "satt.h"

#include "predict.h"

Rcpp::List summarise_averages(arma::vec& a, bool is_tau, double y_mean,
                              double y_sd, const Rcpp::NumericVector& probs) {
  for (double& average : a) {
    average *= y_sd;
    // Averages of the tau ensemble are rescaled but not shifted. With y_sd 2 and y_mean 10, an
    // average of 0.5 becomes 1 for tau and 11 otherwise.
    if (!is_tau) average += y_mean;
  }
  arma::vec P(probs.size());
  for (R_xlen_t k = 0; k < probs.size(); ++k) P[k] = probs[k];
  // Hyndman-Fan type 5; a NaN average or probability stops the call here.
  arma::vec q = arma::quantile(a, P);
  Rcpp::NumericVector quantiles(probs.size());
  for (R_xlen_t k = 0; k < probs.size(); ++k) quantiles[k] = q[k];
  Rcpp::List out;
  out.push_back(Rcpp::NumericVector::create(arma::mean(a)), "mean");
  out.push_back(quantiles, "quantiles");
  return out;
}

// [[Rcpp::export(name = ".orvex_satt")]]
Rcpp::List compute_SATT(Rcpp::List tree_draws, Rcpp::NumericMatrix X_cont,
                        Rcpp::IntegerMatrix X_cat, bool is_tau, double y_mean,
                        double y_sd, Rcpp::NumericVector probs,
                        Rcpp::Nullable<Rcpp::List> cat_levels_list,
                        bool verbose, int print_every) {
  // The sizes and progress lines are printed whatever verbose says.
  static_cast<void>(verbose);
  arma::vec a;
  int n_obs = 0;
  read_stored_draws(
      tree_draws, X_cont, X_cat, cat_levels_list, print_every,
      [&](int nd, int n) {
        a.zeros(nd);
        n_obs = n;
      },
      [&](int d, const std::vector<double>& fit) {
        for (double f : fit) a[d] += f;
      });
  for (double& average : a) average /= static_cast<double>(n_obs);
  return summarise_averages(a, is_tau, y_mean, y_sd, probs);
}
