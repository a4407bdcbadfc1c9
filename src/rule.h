// Random decision rules for a leaf, and connected two-way partitions of the
// levels of a categorical input along a graph over its levels.
#ifndef ORVEX_RULE_H
#define ORVEX_RULE_H

#include <set>
#include <vector>

#include "rng.h"
#include "tree.h"

// Overwrites rule with a random rule for leaf nid of tree t.
void draw_rule(rule_t& rule, tree& t, int& nid, data_info& di,
               tree_prior_info& tree_pi, RNG& gen, int& p_cont, int& p_cat);

// The range a new cutpoint on continuous input v is drawn from at node: the
// parent's side when the parent splits on v, else [-1, 1] for uniform
// cutpoints (uniform_range) and the span of the listed ones (listed_range).
struct cut_range {
  double lower;
  double upper;
};
cut_range uniform_range(tree& node, int v);
cut_range listed_range(tree& node, int v, const std::set<double>& cuts);

// The listed cutpoints a node may draw from a range: those strictly inside
// it, or all of them when none is (the draw falls back on the whole set
// rather than failing).
struct listed_span {
  std::set<double>::const_iterator first;
  std::set<double>::const_iterator last;
};
listed_span allowed_cuts(const std::set<double>& cuts, cut_range range);

// Whether the rules of categorical input w are cut along its level graph:
// it is set to be and has a graph.
bool splits_along_graph(int w, const tree_prior_info& tp);

// The log probability with which draw_rule() would draw node's rule at that
// node, given the rules above it, less the choice of input (the same at
// every node): -log of the number of cutpoints it may choose from, or of the
// width of its range for uniform cutpoints; -log(2^k - 2) for level sets of
// k open levels; 0 for a random combination, drawn alike at every node; -Inf
// when the draw could not give the rule there. Not for a rule cut along a
// graph, whose probability is a sum over the graph's spanning trees.
double log_rule_prior(tree& node, const tree_prior_info& tp);

// An edge {a, b}, a > b, of a graph over the levels of a categorical input
// and its weight.
struct weighted_edge {
  int a;
  int b;
  double w;
};

// Replaces l_vals and r_vals by a split of vals into two sides, each connected
// in the level graph whenever vals is. adj_support lists positions in the
// column-major K x K adjacency matrix; each gets a uniform weight.
void graph_partition(const std::set<int>& vals, std::set<int>& l_vals,
                     std::set<int>& r_vals,
                     std::vector<unsigned int>& adj_support, int& K,
                     int& cut_type, RNG& gen);

// The level pairs (row, column) of positions in the column-major K x K
// adjacency matrix, in the same order; a position outside it throws
// std::out_of_range.
std::vector<level_edge> edges_at_positions(
    const std::vector<unsigned int>& adj_support, int K);

// The draws of graph_partition's weights: one uniform per listed edge, in
// order. Entries with a > b are the edges; an edge listed twice keeps its
// last weight; the others are drawn and dropped. Edges come out once each,
// in column-major order.
std::vector<weighted_edge> draw_edge_weights(
    const std::vector<level_edge>& edges, RNG& gen);

// The same for the positions of adj_support.
std::vector<weighted_edge> draw_edge_weights(
    const std::vector<unsigned int>& adj_support, int K, RNG& gen);

// The rest of graph_partition: splits vals (two levels or more, each in
// 0..K-1) along edges with positive weights, each pair listed once.
void partition_levels(const std::set<int>& vals,
                      const std::vector<weighted_edge>& edges, int K,
                      int cut_type, RNG& gen, std::set<int>& l_vals,
                      std::set<int>& r_vals);

#endif
