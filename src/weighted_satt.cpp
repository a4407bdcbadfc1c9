#include "weighted_satt.h"

#include <string>

#include "predict.h"
#include "satt.h"

// [[Rcpp::export(name = ".orvex_weighted_satt")]]
Rcpp::List compute_weighted_SATT(
    Rcpp::List tree_draws, Rcpp::NumericMatrix X_cont,
    Rcpp::IntegerMatrix X_cat, Rcpp::NumericVector weights, bool is_tau,
    double y_mean, double y_sd, Rcpp::NumericVector probs,
    Rcpp::Nullable<Rcpp::List> cat_levels_list, bool verbose, int print_every) {
  // The sizes and progress lines are printed whatever verbose says.
  static_cast<void>(verbose);
  arma::vec a;
  double W = 0.0;
  read_stored_draws(
      tree_draws, X_cont, X_cat, cat_levels_list, print_every,
      [&](int nd, int n) {
        a.zeros(nd);
        // Checked access: too few weights stop before any draw is read.
        for (int i = 0; i < n; ++i) W += weights.at(i);
        if (W == 0.0) {
          Rcpp::stop("weights: the first " + std::to_string(n) +
                     " weights sum to 0, so the weighted average is "
                     "undefined");
        }
      },
      [&](int d, const std::vector<double>& fit) {
        for (std::size_t i = 0; i < fit.size(); ++i)
          a[d] += fit[i] * weights[i];
      });
  for (double& average : a) average /= W;
  return summarise_averages(a, is_tau, y_mean, y_sd, probs);
}
