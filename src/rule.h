// Random decision rules for a leaf, and connected two-way partitions of the
// levels of a categorical input along a graph over its levels.
#ifndef ORVEX_RULE_H
#define ORVEX_RULE_H

#include <RcppArmadillo.h>
#include <set>
#include <utility>
#include <vector>

#include "rng.h"
#include "tree.h"

// Overwrites rule with a random rule for leaf nid of tree t.
void draw_rule(rule_t& rule, tree& t, int& nid, data_info& di,
               tree_prior_info& tree_pi, RNG& gen, int& p_cont, int& p_cat);

// Replaces l_vals and r_vals by a split of vals into two sides, each connected
// in the level graph whenever vals is.
void graph_partition(std::set<int>& vals, std::set<int>& l_vals,
                     std::set<int>& r_vals,
                     std::vector<unsigned int>& adj_support, int& K,
                     int& cut_type, RNG& gen);

// Building blocks of graph_partition, exposed for testing.
unsigned int get_cut_edge(const arma::mat& mst, const arma::mat& mst_weights,
                          arma::uvec edge_ids, const int& cut_type, RNG& gen);
arma::mat boruvka(arma::mat& W);
std::pair<int, int> find_min_edge_weight(std::vector<int>& comp, int& n,
                                         arma::mat& W);
void find_components(std::vector<std::vector<int>>& components, arma::mat& A);
void dfs(int v, std::vector<bool>& visited, std::vector<int>& comp, int& n,
         arma::mat& A);

#endif
