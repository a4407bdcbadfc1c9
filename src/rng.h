// Random draws. Every draw comes from R's generator, so results follow R's
// seed; the number and order of draws of each method is part of its contract.
// The caller's call frame loads and stores the generator state.
#ifndef ORVEX_RNG_H
#define ORVEX_RNG_H

#include <RcppArmadillo.h>

#include <vector>

class RNG {
 public:
  double uniform(double a, double b);
  double exponential(double scale);
  double log_uniform();
  double normal(double mean, double sd);
  double gamma(double shape, double scale);
  double beta(double a, double b);
  double chi_square(double df);
  // Index of a categorical draw; probs are not normalised. The reference form
  // reads unchecked, the pointer form with checked access.
  int multinomial(const int& n, const std::vector<double>& probs);
  int multinomial(const int& n, std::vector<double>* probs);
  double lo_trunc_std_norm(double a);
  double lo_trunc_norm(double mean, double a);
  double hi_trunc_norm(double mean, double b);
  arma::vec std_norm_vec(int n);
  arma::mat std_norm_mat(int rows, int cols);
  void dirichlet(std::vector<double>& out, std::vector<double>& concentration);
  arma::vec mvnormal(arma::vec m, arma::mat P);
};

#endif
