#include "read_packed.h"

#include <algorithm>
#include <string>
#include <vector>

#include "draws.h"
#include "predict.h"
#include "satt.h"
#include "tree_strings.h"

namespace {

// Reads every draw of the packed chunks in order and hands each draw's fit
// to use_fit(d, fit).
template <class UseFit>
void read_packed(const Rcpp::List& args, const reading_inputs& in,
                 UseFit use_fit) {
  Rcpp::Function chunk = args["chunk"];
  const Rcpp::IntegerVector chunk_draws = args["chunk_draws"];
  const int n_trees = Rcpp::as<int>(args["n_trees"]);
  set_str_conversion conversion;
  tree_prior_info tree_pi = in.tree_pi;
  ensemble_reader reader(in);
  std::vector<tree> trees(static_cast<std::size_t>(std::max(n_trees, 0)));
  int d = 0;
  for (R_xlen_t k = 0; k < chunk_draws.size(); ++k) {
    const packed_chunk streams =
        read_chunk_streams(Rcpp::List(chunk(static_cast<int>(k + 1))));
    chunk_trees source(streams, chunk_draws[k], n_trees, tree_pi, conversion);
    for (int j = 0; j < source.n_draws(); ++j, ++d) {
      // Once per draw (the fit of a large draw also looks every 16,384
      // units); a check costs about a tenth of a microsecond.
      Rcpp::checkUserInterrupt();
      source.next(trees);
      use_fit(d, reader.fit(trees));
    }
  }
}

Rcpp::Nullable<Rcpp::List> levels_of(const Rcpp::List& args) {
  return Rcpp::Nullable<Rcpp::List>(static_cast<SEXP>(args["levels"]));
}

int total_draws(const Rcpp::List& args) {
  const Rcpp::IntegerVector chunk_draws = args["chunk_draws"];
  int total = 0;
  for (int draws : chunk_draws) {
    if (draws < 0) Rcpp::stop("stored draws are damaged");
    total += draws;
  }
  return total;
}

}  // namespace

// [[Rcpp::export(name = ".orvex_predict_packed")]]
Rcpp::NumericMatrix predict_packed(Rcpp::List args) {
  const Rcpp::NumericMatrix x_cont = args["x_cont"];
  const Rcpp::IntegerMatrix x_cat = args["x_cat"];
  const reading_inputs in(x_cont, x_cat, levels_of(args));
  const bool is_tau = Rcpp::as<bool>(args["is_tau"]);
  const double y_mean = Rcpp::as<double>(args["y_mean"]);
  const double y_sd = Rcpp::as<double>(args["y_sd"]);
  Rcpp::NumericMatrix result(total_draws(args), in.n);
  read_packed(args, in, [&](int d, const std::vector<double>& fit) {
    for (std::size_t i = 0; i < fit.size(); ++i) {
      // Scaled in two steps, as the prediction routine does.
      double entry = fit[i];
      entry *= y_sd;
      if (!is_tau) entry += y_mean;
      result(d, static_cast<int>(i)) = entry;
    }
  });
  return result;
}

// [[Rcpp::export(name = ".orvex_average_packed")]]
Rcpp::List average_packed(Rcpp::List args) {
  const Rcpp::NumericMatrix x_cont = args["x_cont"];
  const Rcpp::IntegerMatrix x_cat = args["x_cat"];
  const reading_inputs in(x_cont, x_cat, levels_of(args));
  const Rcpp::List set_list = args["sets"];
  const Rcpp::List weight_list = args["weights"];
  if (weight_list.size() != set_list.size()) {
    Rcpp::stop("sets and weights differ in length");
  }
  // Each set's observations (0-based) and weights, checked before any draw
  // is read; W is the weights' sum in the order of the set.
  struct set_info {
    std::vector<int> units;
    std::vector<double> weights;
    double W = 0.0;
  };
  std::vector<set_info> sets(static_cast<std::size_t>(set_list.size()));
  for (R_xlen_t s = 0; s < set_list.size(); ++s) {
    const Rcpp::IntegerVector units = set_list[s];
    if (units.size() == 0) Rcpp::stop("a set holds no observation");
    for (int unit : units) {
      if (unit == NA_INTEGER || unit < 1 || unit > in.n) {
        Rcpp::stop("set " + std::to_string(s + 1) +
                   " names an observation outside 1.." + std::to_string(in.n));
      }
      sets[s].units.push_back(unit - 1);
    }
    if (Rf_isNull(weight_list[s])) continue;
    const Rcpp::NumericVector weights = weight_list[s];
    if (weights.size() != units.size()) {
      Rcpp::stop("weights of set " + std::to_string(s + 1) +
                 " differ in length from the set");
    }
    sets[s].weights.assign(weights.begin(), weights.end());
    for (double w : weights) sets[s].W += w;
    if (sets[s].W == 0.0) {
      Rcpp::stop("weights of set " + std::to_string(s + 1) +
                 " sum to 0, so the weighted average is undefined");
    }
  }
  const int nd = total_draws(args);
  std::vector<arma::vec> averages(sets.size(),
                                  arma::vec(nd, arma::fill::zeros));
  read_packed(args, in, [&](int d, const std::vector<double>& fit) {
    // The sums run in the order of the set's observations, as the average
    // routines sum the observations they are given.
    for (std::size_t s = 0; s < sets.size(); ++s) {
      const set_info& set = sets[s];
      double& a = averages[s][d];
      if (set.weights.empty()) {
        for (int unit : set.units) a += fit[unit];
      } else {
        for (std::size_t i = 0; i < set.units.size(); ++i) {
          a += fit[set.units[i]] * set.weights[i];
        }
      }
    }
  });
  const bool is_tau = Rcpp::as<bool>(args["is_tau"]);
  const double y_mean = Rcpp::as<double>(args["y_mean"]);
  const double y_sd = Rcpp::as<double>(args["y_sd"]);
  const Rcpp::NumericVector probs = args["probs"];
  const bool keep_draws = args.containsElementNamed("keep_draws") &&
                          Rcpp::as<bool>(args["keep_draws"]);
  Rcpp::List out(set_list.size());
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const double divisor = sets[s].weights.empty()
                               ? static_cast<double>(sets[s].units.size())
                               : sets[s].W;
    for (double& a : averages[s]) a /= divisor;
    Rcpp::List summary =
        summarise_averages(averages[s], is_tau, y_mean, y_sd, probs);
    // The averages, now on the outcome's scale: the draws whose mean and
    // quantiles the summary holds.
    if (keep_draws) {
      summary.push_back(
          Rcpp::NumericVector(averages[s].begin(), averages[s].end()), "draws");
    }
    out[s] = summary;
  }
  return out;
}
