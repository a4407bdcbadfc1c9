// The first implementation of graph partitions, on dense K x K matrices. It is
// kept here, outside the package, as the oracle that the adjacency-list
// implementation in rule.cpp must match draw for draw.
#ifndef ORVEX_TEST_DENSE_PARTITION_H
#define ORVEX_TEST_DENSE_PARTITION_H

#include <RcppArmadillo.h>

#include <set>
#include <utility>
#include <vector>

#include "rng.h"

namespace dense {

void graph_partition(std::set<int>& vals, std::set<int>& l_vals,
                     std::set<int>& r_vals,
                     std::vector<unsigned int>& adj_support, int& K,
                     int& cut_type, RNG& gen);

// graph_partition after the weights are drawn: W is the symmetric K x K
// weight matrix (0 where there is no edge) and vals holds two levels or more.
void partition_with_weights(const std::set<int>& vals, const arma::mat& W,
                            std::set<int>& l_vals, std::set<int>& r_vals,
                            int cut_type, RNG& gen);

unsigned int get_cut_edge(const arma::mat& mst, const arma::mat& mst_weights,
                          arma::uvec edge_ids, const int& cut_type, RNG& gen);
arma::mat boruvka(arma::mat& W);
std::pair<int, int> find_min_edge_weight(std::vector<int>& comp, int& n,
                                         arma::mat& W);
void find_components(std::vector<std::vector<int>>& components, arma::mat& A);

}  // namespace dense

#endif
