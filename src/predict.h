// Reading stored trees back: prediction of one ensemble for every saved draw.
// The set-up and the per-draw reading loop are shared with the average-effect
// routines.
#ifndef ORVEX_PREDICT_H
#define ORVEX_PREDICT_H

#include <RcppArmadillo.h>

arma::mat predict_kestrum(Rcpp::List tree_draws, Rcpp::NumericMatrix X_cont,
                          Rcpp::IntegerMatrix X_cat, bool is_tau,
                          double y_mean, double y_sd,
                          Rcpp::Nullable<Rcpp::List> cat_levels_list,
                          bool verbose, int print_every);

#endif
