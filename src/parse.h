// Checks of the input objects that arrive from R, turning them into the sizes
// and per-input metadata that the sampler and the reading routines use.
#ifndef ORVEX_PARSE_H
#define ORVEX_PARSE_H

#include <Rcpp.h>

#include <set>
#include <vector>

void parse_training_data(int& n, int& p_cont, int& p_cat,
                         const Rcpp::NumericMatrix& X_cont,
                         const Rcpp::IntegerMatrix& X_cat);
void parse_cutpoints(std::vector<std::set<double>>& cutpoints, int p_cont,
                     const Rcpp::List& cutpoints_list,
                     const Rcpp::LogicalVector& unif_cuts);
void parse_cat_levels(std::vector<std::set<int>>& cat_levels,
                      std::vector<int>& K, int p_cat,
                      const Rcpp::List& cat_levels_list);
void parse_cat_adj(std::vector<std::vector<unsigned int>>& adj_support,
                   int p_cat, const Rcpp::List& adj_levels_list,
                   const Rcpp::LogicalVector& graph_split);

#endif
