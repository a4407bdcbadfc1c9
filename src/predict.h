// Reading stored trees back: prediction of one ensemble for every saved draw.
// The set-up and the per-draw reading loop are shared with the average-effect
// routines.
#ifndef ORVEX_PREDICT_H
#define ORVEX_PREDICT_H

#include <RcppArmadillo.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "tree.h"

arma::mat predict_kestrum(Rcpp::List tree_draws, Rcpp::NumericMatrix X_cont,
                          Rcpp::IntegerMatrix X_cat, bool is_tau, double y_mean,
                          double y_sd,
                          Rcpp::Nullable<Rcpp::List> cat_levels_list,
                          bool verbose, int print_every);

// The inputs of a reading routine, checked, with the level table of each
// categorical input; the matrices are read in place and must outlive it.
// tree_pi points into the record itself, so it is neither copied nor moved.
struct reading_inputs {
  reading_inputs(const Rcpp::NumericMatrix& X_cont,
                 const Rcpp::IntegerMatrix& X_cat,
                 const Rcpp::Nullable<Rcpp::List>& cat_levels_list);
  reading_inputs(const reading_inputs&) = delete;
  reading_inputs& operator=(const reading_inputs&) = delete;

  int n = 0;
  int p_cont = 0;
  int p_cat = 0;
  const double* x_cont = nullptr;  // null when there are no such inputs
  const int* x_cat = nullptr;
  std::vector<std::set<int>> cat_levels;
  std::vector<int> K;
  tree_prior_info tree_pi;  // what reading a tree string needs
};

// Fits one draw's trees to every observation of the inputs, reusing its
// working memory from draw to draw.
class ensemble_reader {
 public:
  explicit ensemble_reader(const reading_inputs& in);
  ~ensemble_reader();
  ensemble_reader(const ensemble_reader&) = delete;
  ensemble_reader& operator=(const ensemble_reader&) = delete;

  // The sum of the trees for each observation; valid until the next call.
  // Stops with the reading routines' message when a rule names an input the
  // data lack.
  const std::vector<double>& fit(std::vector<tree>& trees);

 private:
  struct state;
  const reading_inputs& in_;
  std::unique_ptr<state> s_;
};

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
