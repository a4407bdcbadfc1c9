#include "rule.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// Bound on the random retries of subset and component assignments and of
// random-combination rules.
const int max_attempts = 1000;

// Weights at or below this magnitude count as "no edge".
const double edge_tol = 1e-16;

}  // namespace

cut_range uniform_range(tree& node, int v) {
  double lower = -1.0;
  double upper = 1.0;
  node.get_rg_aa(v, lower, upper);
  if (!(lower < upper)) return {-1.0, 1.0};
  return {lower, upper};
}

cut_range listed_range(tree& node, int v, const std::set<double>& cuts) {
  double lower = *cuts.begin();
  double upper = *cuts.rbegin();
  node.get_rg_aa(v, lower, upper);
  if (lower >= upper) return {*cuts.begin(), *cuts.rbegin()};
  return {lower, upper};
}

listed_span allowed_cuts(const std::set<double>& cuts, cut_range range) {
  const auto first = cuts.upper_bound(range.lower);
  const auto last = cuts.lower_bound(range.upper);
  if (first == last) return {cuts.begin(), cuts.end()};
  return {first, last};
}

namespace {

void axis_aligned_rule(rule_t& rule, tree& node, int v,
                       tree_prior_info& tree_pi, RNG& gen) {
  rule.is_aa = true;
  rule.v_aa = v;
  if (tree_pi.unif_cuts[v] != 0) {
    const cut_range range = uniform_range(node, v);
    rule.c = gen.uniform(range.lower, range.upper);
    return;
  }

  const std::set<double>& cuts = tree_pi.cutpoints->at(v);
  if (cuts.empty()) {
    Rcpp::stop("[draw_rule]: continuous input " + std::to_string(v) +
               " has no cutpoints to choose from!");
  }
  const cut_range range = listed_range(node, v, cuts);
  const double lower = range.lower;
  const double upper = range.upper;
  // The parent's cutpoint came from the same set, so both bounds must be in it.
  if (cuts.count(lower) == 0 || cuts.count(upper) == 0) {
    Rcpp::Rcout << "[grow tree]: attempting to select a cutpoint from given set"
                << std::endl;
    Rcpp::Rcout << "  lower bound is: " << lower << " count in set is "
                << cuts.count(lower) << std::endl;
    Rcpp::Rcout << "  upper bound is: " << upper << " count in set is "
                << cuts.count(upper) << std::endl;
    Rcpp::stop("we should never have a c that is outside the pre-defined set "
               "of cutpoints!");
  }
  const listed_span span = allowed_cuts(cuts, range);
  const std::vector<double> candidates(span.first, span.last);
  const double n = static_cast<double>(candidates.size());
  const double u = gen.uniform(0.0, 1.0);
  rule.c = candidates.at(static_cast<std::size_t>(std::floor(n * u)));
}

// Splits the sorted open levels lv along the input's graph (graph_partition).
template <typename Levels>
void split_along_graph(const std::vector<int>& lv, Levels& l_vals,
                       Levels& r_vals, const std::vector<level_edge>& graph,
                       int K, int cut_type, RNG& gen);

template <typename Levels>
void random_sides(rule_t& rule, const Levels& levels, RNG& gen) {
  rule.l_vals.reserve(levels.size());
  rule.r_vals.reserve(levels.size());
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    rule.l_vals.clear();
    rule.r_vals.clear();
    // Levels arrive in ascending order, so each insertion appends.
    for (int level : levels) {
      if (gen.uniform(0.0, 1.0) <= 0.5) {
        rule.l_vals.insert(level);
      } else {
        rule.r_vals.insert(level);
      }
    }
    if (!rule.l_vals.empty() && !rule.r_vals.empty()) return;
  }
  Rcpp::stop("failed to generate valid categorical split in 1000 attempts");
}

}  // namespace

bool splits_along_graph(int w, const tree_prior_info& tp) {
  if (tp.graph_split == nullptr || tp.graph_split[w] != 1) return false;
  return tp.graph_edges != nullptr ? !tp.graph_edges->at(w).empty()
                                   : !tp.adj_support->at(w).empty();
}

namespace {

void categorical_rule(rule_t& rule, tree& node, int w, tree_prior_info& tree_pi,
                      RNG& gen) {
  rule.is_cat = true;
  rule.v_cat = w;
  // The open levels are read in place: copying a set of many levels for
  // every proposal would cost more than the proposal's draws.
  const std::set<int>& all = tree_pi.cat_levels->at(w);
  const level_set* open = node.cat_range(w);
  const bool use_all = open == nullptr || open->size() < 2;
  rule.l_vals.clear();
  rule.r_vals.clear();

  if (splits_along_graph(w, tree_pi)) {
    const std::vector<int> lv =
        use_all ? std::vector<int>(all.begin(), all.end())
                : std::vector<int>(open->begin(), open->end());
    const int K = tree_pi.K->at(w);
    if (tree_pi.graph_edges != nullptr) {
      split_along_graph(lv, rule.l_vals, rule.r_vals,
                        tree_pi.graph_edges->at(w), K, tree_pi.graph_cut_type,
                        gen);
    } else {
      split_along_graph(lv, rule.l_vals, rule.r_vals,
                        edges_at_positions(tree_pi.adj_support->at(w), K), K,
                        tree_pi.graph_cut_type, gen);
    }
    if (rule.l_vals.empty() || rule.r_vals.empty()) {
      Rcpp::stop("proposed an invalid categorical rule!");
    }
    return;
  }
  if (use_all) {
    random_sides(rule, all, gen);
  } else {
    random_sides(rule, *open, gen);
  }
}

void random_combination_rule(rule_t& rule, tree_prior_info& tree_pi, RNG& gen,
                             int p_cont) {
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    rule.rc_weight.clear();
    double S = 0.0;
    for (int j = 0; j < p_cont; ++j) {
      if (gen.uniform(0.0, 1.0) < *tree_pi.theta_rc) {
        const double w = gen.uniform(-1.0, 1.0);
        rule.rc_weight[j] = w;
        S += std::fabs(w);
      }
    }
    if (rule.rc_weight.size() >= 2) {
      // The weighted sum of inputs in [-1, 1] lies in [-S, S].
      rule.c = gen.uniform(-1.0, 1.0) * S;
      return;
    }
  }
  Rcpp::stop("[propose_rule]: failed to generate a valid random combination "
             "rule in 1000 attempts!");
}

}  // namespace

void draw_rule(rule_t& rule, tree& t, int& nid, [[maybe_unused]] data_info& di,
               tree_prior_info& tree_pi, RNG& gen, int& p_cont, int& p_cat) {
  rule.clear();
  tree* node = t.get_ptr(nid);
  if (node == nullptr) {
    Rcpp::stop("[draw_rule]: no node with id " + std::to_string(nid) +
               " in the tree!");
  }
  // Drawn on every call so that the stream does not depend on rc_split.
  const double u0 = gen.uniform(0.0, 1.0);
  if (!tree_pi.rc_split || u0 > *tree_pi.prob_rc) {
    const int v = gen.multinomial(p_cont + p_cat, tree_pi.theta);
    if (v < p_cont) {
      axis_aligned_rule(rule, *node, v, tree_pi, gen);
    } else {
      categorical_rule(rule, *node, v - p_cont, tree_pi, gen);
    }
  } else if (u0 <= *tree_pi.prob_rc) {
    random_combination_rule(rule, tree_pi, gen, p_cont);
  } else {
    Rcpp::stop("[draw_rule]: unable to draw a rule. check values of rc_split "
               "& prob_rc");
  }
}

namespace {

// The log probability that random_sides() draws the sides of rule from the
// levels `levels`: 1 / (2^k - 2) when the two sides split exactly those k
// levels, else 0.
double log_sides_probability(const rule_t& rule, const std::set<int>& levels) {
  const auto in_levels = [&levels](const level_set& side) {
    for (int level : side) {
      if (levels.count(level) == 0) return false;
    }
    return true;
  };
  if (rule.l_vals.empty() || rule.r_vals.empty() ||
      rule.l_vals.size() + rule.r_vals.size() != levels.size() ||
      !in_levels(rule.l_vals) || !in_levels(rule.r_vals)) {
    return -std::numeric_limits<double>::infinity();
  }
  // log(2^k - 2) = k log 2 + log(1 - 2^(1 - k)), exact for large k too.
  const double k = static_cast<double>(levels.size());
  return -(k * std::log(2.0) + std::log1p(-std::exp2(1.0 - k)));
}

}  // namespace

double log_rule_prior(tree& node, const tree_prior_info& tp) {
  const rule_t& rule = node.rule;
  if (rule.is_aa && rule.is_cat) {
    Rcpp::stop("[log_rule_prior]: cannot resolve the type of decision rule");
  }
  const double none = -std::numeric_limits<double>::infinity();
  if (rule.is_aa) {
    const int v = rule.v_aa;
    if (tp.unif_cuts[v] != 0) {
      // Closed bounds: a uniform draw may round onto either end.
      const cut_range range = uniform_range(node, v);
      if (!(rule.c >= range.lower && rule.c <= range.upper)) return none;
      return -std::log(range.upper - range.lower);
    }
    const std::set<double>& cuts = tp.cutpoints->at(v);
    const listed_span span = allowed_cuts(cuts, listed_range(node, v, cuts));
    if (cuts.count(rule.c) == 0 || rule.c < *span.first ||
        *std::prev(span.last) < rule.c) {
      return none;
    }
    return -std::log(static_cast<double>(std::distance(span.first, span.last)));
  }
  if (rule.is_cat) {
    const int w = rule.v_cat;
    if (splits_along_graph(w, tp)) {
      Rcpp::stop("[log_rule_prior]: a rule cut along a graph has no such "
                 "probability here");
    }
    const level_set* open = node.cat_range(w);
    if (open == nullptr || open->size() < 2) {
      return log_sides_probability(rule, tp.cat_levels->at(w));
    }
    return log_sides_probability(rule, std::set<int>(*open));
  }
  return 0.0;
}

namespace {

// Components of a graph over vertices 0..m-1, merged one edge at a time. The
// root of a component is its lowest vertex.
class components {
 public:
  explicit components(int m) : parent_(m), count_(m) {
    for (int v = 0; v < m; ++v) parent_[v] = v;
  }

  int root(int v) {
    while (parent_[v] != v) {
      parent_[v] = parent_[parent_[v]];
      v = parent_[v];
    }
    return v;
  }

  void unite(int a, int b) {
    a = root(a);
    b = root(b);
    if (a == b) return;
    parent_[std::max(a, b)] = std::min(a, b);
    --count_;
  }

  int count() const { return count_; }

 private:
  std::vector<int> parent_;
  int count_;
};

// The lightest edge from a component to the rest of the graph. Equal weights
// go to the lower outside vertex, then to the lower inside vertex.
struct leaving_edge {
  bool found = false;
  double w = 0.0;
  int outside = 0;
  int inside = 0;

  void offer(double weight, int out, int in) {
    const bool better =
        !found || weight < w ||
        (weight == w && (out < outside || (out == outside && in < inside)));
    if (!better) return;
    found = true;
    w = weight;
    outside = out;
    inside = in;
  }
};

bool column_major(const weighted_edge& x, const weighted_edge& y) {
  return x.b != y.b ? x.b < y.b : x.a < y.a;
}

// Sorts edges over vertices 0..m-1 into column-major order in linear time:
// by a, then stably by b.
void sort_column_major(std::vector<weighted_edge>& edges, int m) {
  std::vector<weighted_edge> by_a(edges.size());
  std::vector<std::size_t> start(static_cast<std::size_t>(m) + 1);
  const auto place = [&](const std::vector<weighted_edge>& from,
                         std::vector<weighted_edge>& to,
                         int weighted_edge::*key) {
    std::fill(start.begin(), start.end(), 0);
    for (const weighted_edge& e : from) ++start[e.*key + 1];
    for (int v = 0; v < m; ++v) start[v + 1] += start[v];
    for (const weighted_edge& e : from) to[start[e.*key]++] = e;
  };
  place(edges, by_a, &weighted_edge::a);
  place(by_a, edges, &weighted_edge::b);
}

// Boruvka's minimum spanning forest of a connected graph over 0..m-1. In each
// pass every component, as it stood at the start of the pass, adds its
// lightest leaving edge. With equal weights two components can choose
// different edges between them, so the result may hold a cycle. Edges come
// out once each, in column-major order.
std::vector<weighted_edge> spanning_edges(int m,
                                          const std::vector<weighted_edge>& g) {
  components comps(m);
  std::vector<weighted_edge> chosen;
  std::vector<int> root(m);
  std::vector<leaving_edge> best(m);
  // Edges inside a component never leave it again, so each pass keeps only
  // the edges between components; the choice is the same, as the lightest
  // leaving edge does not depend on the order in which edges are offered.
  std::vector<weighted_edge> live = g;
  while (comps.count() > 1) {
    for (int v = 0; v < m; ++v) root[v] = comps.root(v);
    std::fill(best.begin(), best.end(), leaving_edge());
    std::size_t kept = 0;
    for (const weighted_edge& e : live) {
      if (root[e.a] == root[e.b]) continue;
      best[root[e.a]].offer(e.w, e.b, e.a);
      best[root[e.b]].offer(e.w, e.a, e.b);
      live[kept++] = e;
    }
    live.resize(kept);
    const std::size_t first = chosen.size();
    for (int v = 0; v < m; ++v) {
      if (root[v] != v) continue;
      if (!best[v].found) Rcpp::stop("W is not connected!");
      const leaving_edge& c = best[v];
      chosen.push_back(
          {std::max(c.inside, c.outside), std::min(c.inside, c.outside), c.w});
    }
    for (std::size_t k = first; k < chosen.size(); ++k) {
      comps.unite(chosen[k].a, chosen[k].b);
    }
  }
  sort_column_major(chosen, m);
  chosen.erase(std::unique(chosen.begin(), chosen.end(),
                           [](const weighted_edge& x, const weighted_edge& y) {
                             return x.a == y.a && x.b == y.b;
                           }),
               chosen.end());
  return chosen;
}

// Sizes of the first two components (by lowest vertex) of the tree edges
// without edge `skip`; the second is 0 when nothing was separated.
std::pair<int, int> two_sides(int m, const std::vector<weighted_edge>& tree,
                              std::size_t skip) {
  components comps(m);
  for (std::size_t k = 0; k < tree.size(); ++k) {
    if (k != skip) comps.unite(tree[k].a, tree[k].b);
  }
  std::vector<int> size(m, 0);
  for (int v = 0; v < m; ++v) ++size[comps.root(v)];
  int second = 0;
  for (int v = 1; v < m; ++v) {
    if (comps.root(v) == v) {
      second = size[v];
      break;
    }
  }
  return {size[0], second};
}

// For cut type 2: the size of the smaller side left by removing each of the
// first n_cut edges. When the edges form a tree (m - 1 of them) the sides are
// subtree sizes; otherwise each removal is tried out.
std::vector<double> smaller_sides(int m, const std::vector<weighted_edge>& tree,
                                  int n_cut) {
  std::vector<double> smaller(n_cut, 0.0);
  if (static_cast<int>(tree.size()) != m - 1) {
    for (int i = 0; i < n_cut; ++i) {
      const std::pair<int, int> s = two_sides(m, tree, i);
      smaller[i] =
          s.second > 0 ? static_cast<double>(std::min(s.first, s.second)) : 0.0;
    }
    return smaller;
  }
  std::vector<std::vector<int>> nbr(m);
  for (const weighted_edge& e : tree) {
    nbr[e.a].push_back(e.b);
    nbr[e.b].push_back(e.a);
  }
  std::vector<int> parent(m, -1);
  std::vector<int> order{0};
  parent[0] = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    for (int u : nbr[order[k]]) {
      if (parent[u] >= 0) continue;
      parent[u] = order[k];
      order.push_back(u);
    }
  }
  std::vector<int> below(m, 1);
  for (std::size_t k = order.size(); k-- > 1;) {
    below[parent[order[k]]] += below[order[k]];
  }
  for (int i = 0; i < n_cut; ++i) {
    const weighted_edge& e = tree[i];
    const int child = parent[e.a] == e.b ? e.a : e.b;
    smaller[i] = static_cast<double>(std::min(below[child], m - below[child]));
  }
  return smaller;
}

// Index into tree (column-major order) of the edge to cut. Types 0 to 2 draw
// among the first m - 1 edges: uniformly, by weight, or by the size of the
// smaller side; type 3 takes the heaviest edge without a draw.
std::size_t cut_edge(int m, const std::vector<weighted_edge>& tree,
                     int cut_type, RNG& gen) {
  const int n_cut = m - 1;
  std::vector<double> probs(n_cut, 1.0 / n_cut);
  if (cut_type == 0) return gen.multinomial(n_cut, probs);
  if (cut_type == 1 || cut_type == 2) {
    if (cut_type == 1) {
      for (int i = 0; i < n_cut; ++i) probs[i] = tree[i].w;
    } else {
      probs = smaller_sides(m, tree, n_cut);
    }
    double total = 0.0;
    for (int i = 0; i < n_cut; ++i) total += probs[i];
    for (int i = 0; i < n_cut; ++i) probs[i] /= total;
    return gen.multinomial(n_cut, probs);
  }
  if (cut_type == 3) {
    std::size_t heaviest = 0;
    for (std::size_t k = 1; k < tree.size(); ++k) {
      if (tree[k].w > tree[heaviest].w) heaviest = k;
    }
    return heaviest;
  }
  Rcpp::stop("[get_cut_edge]: don't know how to cut an edge from the MST!");
}

// The edges among the open levels lv (sorted, each in 0..K-1), renumbered by
// position in lv.
std::vector<weighted_edge> open_edges(const std::vector<int>& lv, int K,
                                      const std::vector<weighted_edge>& edges) {
  std::vector<int> position(static_cast<std::size_t>(K), -1);
  for (std::size_t v = 0; v < lv.size(); ++v) {
    position[lv[v]] = static_cast<int>(v);
  }
  const auto at = [&position, K](int level) {
    return level >= 0 && level < K ? position[level] : -1;
  };
  std::vector<weighted_edge> open;
  open.reserve(edges.size());
  for (const weighted_edge& e : edges) {
    if (!(std::fabs(e.w) > edge_tol)) continue;
    const int a = at(e.a);
    if (a < 0) continue;
    const int b = at(e.b);
    if (b >= 0) open.push_back({a, b, e.w});
  }
  return open;
}

}  // namespace

std::vector<level_edge> edges_at_positions(
    const std::vector<unsigned int>& adj_support, int K) {
  const unsigned long long k = K > 0 ? static_cast<unsigned long long>(K) : 0;
  std::vector<level_edge> edges;
  edges.reserve(adj_support.size());
  for (unsigned int p : adj_support) {
    // The message of the matrix library that first held the weights.
    if (p >= k * k) {
      throw std::out_of_range("Mat::operator(): index out of bounds");
    }
    edges.push_back({static_cast<int>(p % k), static_cast<int>(p / k)});
  }
  return edges;
}

std::vector<weighted_edge> draw_edge_weights(
    const std::vector<level_edge>& listed, RNG& gen) {
  std::vector<weighted_edge> edges;
  edges.reserve(listed.size());
  bool ordered = true;
  for (const level_edge& e : listed) {
    const double w = gen.uniform(0.0, 1.0);
    // Only the lower triangle counts; the diagonal is no edge.
    if (e.a <= e.b) continue;
    if (!edges.empty() && !column_major(edges.back(), {e.a, e.b, 0.0})) {
      ordered = false;
    }
    edges.push_back({e.a, e.b, w});
  }
  if (ordered) return edges;
  // An edge listed twice keeps its last weight.
  std::stable_sort(edges.begin(), edges.end(), column_major);
  std::vector<weighted_edge> once;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const bool last = k + 1 == edges.size() || edges[k + 1].a != edges[k].a ||
                      edges[k + 1].b != edges[k].b;
    if (last) once.push_back(edges[k]);
  }
  return once;
}

std::vector<weighted_edge> draw_edge_weights(
    const std::vector<unsigned int>& adj_support, int K, RNG& gen) {
  return draw_edge_weights(edges_at_positions(adj_support, K), gen);
}

namespace {

// Levels are added in ascending order, so each insertion at the end is
// cheap for std::set and level_set alike.
template <typename Levels>
void partition_sorted(const std::vector<int>& lv,
                      const std::vector<weighted_edge>& edges, int K,
                      int cut_type, RNG& gen, Levels& l_vals, Levels& r_vals) {
  if (!lv.empty() && (lv.front() < 0 || lv.back() >= K)) {
    throw std::out_of_range("Mat::elem(): index out of bounds");
  }
  const int m = static_cast<int>(lv.size());
  if (m == 0) {
    Rcpp::stop("subgraph induced by current set of levels appears to have no "
               "connected components...");
  }
  const std::vector<weighted_edge> open = open_edges(lv, K, edges);
  components comps(m);
  for (const weighted_edge& e : open) comps.unite(e.a, e.b);

  if (comps.count() == 1) {
    // Under independent uniform weights the minimum spanning tree is a random
    // spanning tree; removing one of its edges leaves two connected sides.
    const std::vector<weighted_edge> tree = spanning_edges(m, open);
    const std::size_t cut = cut_edge(m, tree, cut_type, gen);
    components pieces(m);
    for (std::size_t k = 0; k < tree.size(); ++k) {
      if (k != cut) pieces.unite(tree[k].a, tree[k].b);
    }
    if (pieces.count() != 2) {
      Rcpp::stop("[graph_partition]: we have more than 2 connected components "
                 "after deleting a single edge from a MST!");
    }
    l_vals.clear();
    r_vals.clear();
    for (int v = 0; v < m; ++v) {
      Levels& side = pieces.root(v) == 0 ? l_vals : r_vals;
      side.insert(side.end(), lv[v]);
    }
    return;
  }

  // The open levels fall apart: keep each component whole and flip a fair
  // coin for its side, components taken in the order of their lowest level.
  std::vector<int> root(m);
  std::vector<int> heads;
  for (int v = 0; v < m; ++v) {
    root[v] = comps.root(v);
    if (root[v] == v) heads.push_back(v);
  }
  std::vector<char> left(m);
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    bool any_left = false;
    bool any_right = false;
    for (int h : heads) {
      left[h] = gen.uniform(0.0, 1.0) <= 0.5;
      (left[h] ? any_left : any_right) = true;
    }
    if (any_left && any_right) {
      l_vals.clear();
      r_vals.clear();
      for (int v = 0; v < m; ++v) {
        Levels& side = left[root[v]] ? l_vals : r_vals;
        side.insert(side.end(), lv[v]);
      }
      return;
    }
  }
  l_vals.clear();
  r_vals.clear();
  Rcpp::stop("[graph partition]: graph disconnected. failed to generate a "
             "non-trivial partiton of components in 1000 attempts!");
}

template <typename Levels>
void split_along_graph(const std::vector<int>& lv, Levels& l_vals,
                       Levels& r_vals, const std::vector<level_edge>& graph,
                       int K, int cut_type, RNG& gen) {
  // Weights are drawn for every listed edge, whatever lv holds, so the
  // number of draws depends on the graph only.
  const std::vector<weighted_edge> edges = draw_edge_weights(graph, gen);
  if (lv.size() == 1) {
    Rcpp::stop("[graph_partition]: vals contains only one 1 value; cannot "
               "partition it further!");
  }
  partition_sorted(lv, edges, K, cut_type, gen, l_vals, r_vals);
}

}  // namespace

void partition_levels(const std::set<int>& vals,
                      const std::vector<weighted_edge>& edges, int K,
                      int cut_type, RNG& gen, std::set<int>& l_vals,
                      std::set<int>& r_vals) {
  partition_sorted(std::vector<int>(vals.begin(), vals.end()), edges, K,
                   cut_type, gen, l_vals, r_vals);
}

void graph_partition(const std::set<int>& vals, std::set<int>& l_vals,
                     std::set<int>& r_vals,
                     std::vector<unsigned int>& adj_support, int& K,
                     int& cut_type, RNG& gen) {
  split_along_graph(std::vector<int>(vals.begin(), vals.end()), l_vals, r_vals,
                    edges_at_positions(adj_support, K), K, cut_type, gen);
}
