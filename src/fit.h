// The causal forest fit: y = mu(x) + z * tau(x) + e, sampled by backfitting
// MCMC over a prognostic (mu) and a treatment-effect (tau) tree ensemble.
#ifndef ORVEX_FIT_H
#define ORVEX_FIT_H

#include <RcppArmadillo.h>

Rcpp::List orvex(Rcpp::NumericVector Y_train, Rcpp::IntegerVector Z_train,
                 Rcpp::NumericMatrix X_cont_mu, Rcpp::IntegerMatrix X_cat_mu,
                 Rcpp::NumericMatrix X_cont_tau, Rcpp::IntegerMatrix X_cat_tau,
                 Rcpp::LogicalVector unif_cuts_mu,
                 Rcpp::LogicalVector unif_cuts_tau,
                 Rcpp::Nullable<Rcpp::List> cutpoints_list_mu,
                 Rcpp::Nullable<Rcpp::List> cutpoints_list_tau,
                 Rcpp::Nullable<Rcpp::List> cat_levels_list_mu,
                 Rcpp::Nullable<Rcpp::List> cat_levels_list_tau,
                 Rcpp::LogicalVector graph_split_mu,
                 Rcpp::LogicalVector graph_split_tau, int graph_cut_type_mu,
                 int graph_cut_type_tau,
                 Rcpp::Nullable<Rcpp::List> adj_levels_list_mu,
                 Rcpp::Nullable<Rcpp::List> adj_levels_list_tau, bool sparse,
                 double a_u, double b_u, Rcpp::NumericVector mu0,
                 Rcpp::NumericVector tau, double lambda, double nu, int M_mu,
                 int M_tau, int nd, int burn, int thin, bool verbose,
                 int print_every);

// The same fit with its arguments in one named list (y, z, x_cont_mu, ...,
// n_trees_mu, n_draws, n_burn, ...; cut_type holds both ensembles' values).
// progress, when not NULL, is an R function(done, total) called every
// progress_every iterations and after the last; an error or interrupt in it
// ends the fit. Same seed, same arguments: the same result as orvex().
Rcpp::List orvex_fit_run(Rcpp::List args, SEXP progress, int progress_every);

#endif
