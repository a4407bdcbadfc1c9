// Reading stored trees back: prediction of one ensemble for every saved draw.
// The set-up and the per-draw reading loop are shared with the average-effect
// routines.
#ifndef ORVEX_PREDICT_H
#define ORVEX_PREDICT_H

#include <RcppArmadillo.h>

#include <functional>
#include <vector>

arma::mat predict_kestrum(Rcpp::List tree_draws, Rcpp::NumericMatrix X_cont,
                          Rcpp::IntegerMatrix X_cat, bool is_tau, double y_mean,
                          double y_sd,
                          Rcpp::Nullable<Rcpp::List> cat_levels_list,
                          bool verbose, int print_every);

// The set-up and the reading loop of the three routines that read stored
// trees. Checks the arguments and inputs, prints the sizes line and calls
// start(nd, n) once; then for each draw d prints the progress line when due,
// rebuilds the draw's trees, fits the ensemble to every observation and hands
// the fit to use_fit(d, fit). Only one draw's trees exist at a time.
void read_stored_draws(
    const Rcpp::List& tree_draws, const Rcpp::NumericMatrix& X_cont,
    const Rcpp::IntegerMatrix& X_cat,
    const Rcpp::Nullable<Rcpp::List>& cat_levels_list, int print_every,
    const std::function<void(int nd, int n)>& start,
    const std::function<void(int d, const std::vector<double>& fit)>& use_fit);

#endif
