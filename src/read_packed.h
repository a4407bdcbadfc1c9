// The reading routines' results straight from a fit's packed draws: the
// trees are rebuilt chunk by chunk without their text (see draws.h), and the
// results are those of the routines reading the unpacked strings.
#ifndef ORVEX_READ_PACKED_H
#define ORVEX_READ_PACKED_H

#include <RcppArmadillo.h>

// Both take one named list:
//   chunk       R function(k) giving the k-th chunk's streams, decompressed
//   chunk_draws number of draws in each chunk, chunks in draw order
//   n_trees     trees per draw
//   x_cont, x_cat, levels   the inputs and level lists of the routines
//   is_tau, y_mean, y_sd    the scale, as for the routines
// Prediction: the draws x observations matrix of the ensemble's fit.
Rcpp::NumericMatrix predict_packed(Rcpp::List args);

// Averages over sets of observations, in one pass over the draws; args also
// holds `sets` (list of 1-based observation indexes), `weights` (list, per
// set NULL or one weight per index), `probs` and, optionally, `keep_draws`.
// Per set, the list "mean", "quantiles" of the average-effect routines over
// those observations, and with keep_draws "draws", the per-draw averages
// they summarise.
Rcpp::List average_packed(Rcpp::List args);

#endif
