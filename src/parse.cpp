/*
 * Reads matrices and lists from R into sizes and per-input containers, stopping with an R error
 * when a shape does not fit. parse_training_data goes first, because the input counts it sets are
 * the lengths that the other three require of their lists. Those three clear their output before
 * filling it, so nothing from an earlier call survives. Edge positions and levels are stored
 * without a range check, which is left to the caller.
 */
#include "parse.h"

void parse_training_data(int& n, int& p_cont, int& p_cat,
                         const Rcpp::NumericMatrix& X_cont,
                         const Rcpp::IntegerMatrix& X_cat) {
  // A single-element matrix is the placeholder for "no inputs of this kind".
  const R_xlen_t size_cont = X_cont.size();
  const R_xlen_t size_cat = X_cat.size();
  // Rows are inputs and columns are observations: a 3 x 100 continuous matrix with a 1 x 1
  // categorical one gives n = 100, p_cont = 3, p_cat = 0. A matrix with no elements matches no
  // case and ends in the last stop.
  if (size_cont >= 2 && size_cat == 1) {
    n = X_cont.ncol();
    p_cont = X_cont.nrow();
    p_cat = 0;
  } else if (size_cont == 1 && size_cat >= 2) {
    n = X_cat.ncol();
    p_cont = 0;
    p_cat = X_cat.nrow();
  } else if (size_cont >= 2 && size_cat >= 2) {
    n = X_cont.ncol();
    if (X_cat.ncol() != n) {
      Rcpp::Rcout << "X_cat_train has " << X_cat.ncol()
                  << " rows but X_cont_train has " << n << " rows" << std::endl;
      Rcpp::stop("matrices for continuous and categorical inputs must have "
                 "same number of rows!");
    }
    p_cont = X_cont.nrow();
    p_cat = X_cat.nrow();
  } else {
    Rcpp::stop("no training data provided!");
  }
}

void parse_cutpoints(std::vector<std::set<double>>& cutpoints, int p_cont,
                     const Rcpp::List& cutpoints_list,
                     const Rcpp::LogicalVector& unif_cuts) {
  cutpoints.clear();
  // An input with uniform cutpoints is skipped below and keeps its empty set.
  cutpoints.resize(p_cont);
  if (cutpoints_list.size() != p_cont) {
    Rcpp::Rcout << "p_cont = " << p_cont
                << "  cutpoints_list.size() = " << cutpoints_list.size()
                << std::endl;
    Rcpp::stop("cutpoints_list needs to have length p_cont!");
  }
  // The loop reads one flag per input, and a shorter vector would be read past its end.
  if (unif_cuts.size() < p_cont) {
    Rcpp::stop("unif_cuts must have one entry per continuous input: got " +
               std::to_string(unif_cuts.size()) + " for " +
               std::to_string(p_cont) + " inputs");
  }
  for (int j = 0; j < p_cont; ++j) {
    // NA counts as TRUE: any non-zero flag means uniform cutpoints.
    if (unif_cuts[j] != 0) continue;
    Rcpp::NumericVector values =
        Rcpp::as<Rcpp::NumericVector>(cutpoints_list[j]);
    if (values.size() < 2) {
      Rcpp::Rcout << "Only " << values.size()
                  << " cutpoints supplied for variable X_cont[," << j + 1 << "]"
                  << std::endl;
      Rcpp::stop("[parse_cutpoints]: Not enough cutpoints supplied!");
    }
    // The set sorts the values and drops repeats, so 0.5, 0.2, 0.5 is stored as 0.2, 0.5; the
    // count tested above is that of the vector as given.
    cutpoints[j].insert(values.begin(), values.end());
  }
}

void parse_cat_levels(std::vector<std::set<int>>& cat_levels,
                      std::vector<int>& K, int p_cat,
                      const Rcpp::List& cat_levels_list) {
  cat_levels.clear();
  cat_levels.resize(p_cat);
  K.clear();
  K.resize(p_cat, 0);
  if (cat_levels_list.size() != p_cat) {
    Rcpp::Rcout << "p_cat = " << p_cat
                << "cat_levels_list.size() = " << cat_levels_list.size();
    Rcpp::stop("cat_levels_list must have size equal to p_cat!");
  }
  for (int j = 0; j < p_cat; ++j) {
    Rcpp::IntegerVector levels =
        Rcpp::as<Rcpp::IntegerVector>(cat_levels_list[j]);
    // Sorting lets callers take the smallest and largest level from the set's ends.
    cat_levels[j].insert(levels.begin(), levels.end());
    // K counts the vector as given, duplicates included.
    K[j] = levels.size();
  }
}

void parse_cat_adj(std::vector<std::vector<unsigned int>>& adj_support,
                   int p_cat, const Rcpp::List& adj_levels_list,
                   const Rcpp::LogicalVector& graph_split) {
  adj_support.clear();
  adj_support.resize(p_cat);
  if (adj_levels_list.size() != p_cat) {
    Rcpp::Rcout << "p_cat = " << p_cat
                << "adj_levels_list.size() = " << adj_levels_list.size()
                << std::endl;
    Rcpp::stop("adj_levels_list must have size equal to p_cat!");
  }
  for (int j = 0; j < p_cat; ++j) {
    // Tested as each input is reached, so a fault in an earlier input's edges is reported before a
    // flag vector that is too short.
    if (j >= graph_split.size()) {
      Rcpp::stop("Index out of bounds: [index=%i; extent=%i].", j,
                 static_cast<int>(graph_split.size()));
    }
    // Only TRUE selects a graph. NA is skipped, unlike in parse_cutpoints, where it counts as set.
    if (graph_split[j] != 1) continue;
    Rcpp::IntegerVector edges =
        Rcpp::as<Rcpp::IntegerVector>(adj_levels_list[j]);
    if (edges.size() == 1) {
      Rcpp::Rcout << "Only one edge detected in graph for X_cat[," << j + 1
                  << "]!" << std::endl;
      Rcpp::Rcout << "Consider setting graph_split[" << j + 1
                  << "] to FALSE or check the corresponding adjacency matrix"
                  << std::endl;
      Rcpp::stop("At least 2 edges are needed to use graphical splits!");
    }
    // A position of -1 becomes 4294967295 and NA becomes 2147483648, which the caller's comparison
    // with K x K is there to catch. Order and repeats are kept.
    for (int e : edges) adj_support[j].push_back(static_cast<unsigned int>(e));
  }
}
