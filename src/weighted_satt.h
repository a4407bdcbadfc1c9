// Posterior mean and quantiles of the weighted sample average of one
// ensemble's fit.
#ifndef ORVEX_WEIGHTED_SATT_H
#define ORVEX_WEIGHTED_SATT_H

#include <RcppArmadillo.h>

Rcpp::List compute_weighted_SATT(
    Rcpp::List tree_draws, Rcpp::NumericMatrix X_cont,
    Rcpp::IntegerMatrix X_cat, Rcpp::NumericVector weights, bool is_tau,
    double y_mean, double y_sd, Rcpp::NumericVector probs,
    Rcpp::Nullable<Rcpp::List> cat_levels_list, bool verbose, int print_every);

#endif
