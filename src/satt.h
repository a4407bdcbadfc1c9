// Posterior mean and quantiles of the sample average of one ensemble's fit.
#ifndef ORVEX_SATT_H
#define ORVEX_SATT_H

#include <RcppArmadillo.h>

Rcpp::List compute_SATT(Rcpp::List tree_draws, Rcpp::NumericMatrix X_cont,
                        Rcpp::IntegerMatrix X_cat, bool is_tau, double y_mean,
                        double y_sd, Rcpp::NumericVector probs,
                        Rcpp::Nullable<Rcpp::List> cat_levels_list,
                        bool verbose, int print_every);

// Turns the per-draw averages a (fits on the model's scale) into the returned
// summary: rescales them to the outcome's scale, then the list "mean",
// "quantiles" at probs. Shared with the weighted average.
Rcpp::List summarise_averages(arma::vec& a, bool is_tau, double y_mean,
                              double y_sd, const Rcpp::NumericVector& probs);

#endif
