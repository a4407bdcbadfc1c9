#include "swap.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "move_parts.h"
#include "rule.h"

using namespace move_parts;

namespace {

// The file's short name for the record.
using side = ensemble_side;

// Whether rule cuts a categorical input's levels along its level graph.
bool graph_rule(const rule_t& rule, const tree_prior_info& tp) {
  return rule.is_cat && splits_along_graph(rule.v_cat, tp);
}

// The rules of node's subtree: the sum of their rule priors where they are,
// leaving out rules cut along a level graph. A swap never moves such a
// rule, nor one on its input, so each of them has the same open levels
// before and after, and its factor would cancel.
double subtree_rule_prior(tree* node, const tree_prior_info& tp) {
  std::vector<tree*> nodes;
  node->get_nodes(nodes);
  double sum = 0.0;
  for (tree* n : nodes) {
    if (n->l && !graph_rule(n->rule, tp)) sum += log_rule_prior(*n, tp);
  }
  return sum;
}

// Routes obs, a node's observations, down its subtree by the subtree's rules
// into the lists of its leaves, each in obs' order.
void route_subtree(tree* node, const std::vector<int>& obs, const side& s,
                   suff_stat_map& out) {
  if (!node->l) {
    out[node->get_nid()] = obs;
    return;
  }
  std::vector<int> left;
  std::vector<int> right;
  append_split(obs, node->rule, s, left, right);
  route_subtree(node->l.get(), left, s, out);
  route_subtree(node->r.get(), right, s, out);
}

}  // namespace

// Swap: a split node nc whose parent np is split too trades rules with np,
// giving T' of the same shape; the observations below np flow anew through
// the two exchanged rules and every rule under them.
//   prior ratio      the depth prior's factors cancel (same shape), and so
//                    does every input's choice (the same rules, at other
//                    nodes); what is left is prod p(R at n | T') / p(R at n
//                    | T) over the split nodes n of np's subtree, the rule
//                    prior at each node given the rules above it
//                    (log_rule_prior()): a cutpoint's range comes from its
//                    parent, a level set's open levels from its nearest
//                    ancestor on the same input, and both may change below
//                    np. A rule the prior could not draw where it now is
//                    (a cutpoint outside its new range, a level set that
//                    no longer splits its open levels) makes the ratio 0;
//   proposal ratio   1: np and nc are picked uniformly among the pairs of a
//                    split node and its split parent, and T' has as many
//                    such pairs, with the same pair swapping back;
//   likelihood ratio exp(sum of L' - sum of L) over the leaves under np,
//                    whose prior terms cancel (as many leaves before as
//                    after).
// Rules cut along a level graph take no part (their prior probability is a
// sum over the graph's spanning trees): a pair is eligible when neither rule
// is such a rule, which a swap leaves so for every pair. A leaf left empty
// is admissible, as for a birth.
bool swap_move(tree& t, suff_stat_map& ss, double sigma, tree_prior_info& tp,
               RNG& gen, const side& s, sampler_workspace& ws) {
  std::vector<tree*> nodes;
  t.get_nodes(nodes);
  std::vector<tree*> pairs;
  for (tree* n : nodes) {
    if (n->l && n->p && !graph_rule(n->rule, tp) &&
        !graph_rule(n->p->rule, tp)) {
      pairs.push_back(n);
    }
  }
  const double u = gen.uniform(0.0, 1.0);
  if (pairs.empty()) return false;
  const std::size_t pos = static_cast<std::size_t>(
      std::floor(static_cast<double>(pairs.size()) * u));
  if (pos >= pairs.size()) Rcpp::stop("[swap_tree]: tree has no pair to swap");
  tree* nc = pairs[pos];
  tree* np = nc->p;

  std::vector<tree*> bots;
  np->get_bots(bots);
  std::vector<int> ids;
  for (tree* b : bots) ids.push_back(b->get_nid());
  std::sort(ids.begin(), ids.end());
  // The subtree's observations, leaf by leaf in ascending id, and their
  // leaves' likelihood as they stand.
  std::vector<int> obs;
  double old_lil = 0.0;
  for (int id : ids) {
    auto it = ss.find(id);
    if (it == ss.end()) {
      Rcpp::stop("[swap_tree]: a leaf of the tree is not in its suff stat map");
    }
    obs.insert(obs.end(), it->second.begin(), it->second.end());
    old_lil += lil(leaf_weight(it->second, s), find_sum(ws.sums, id)->second,
                   sigma, tp);
  }
  const double old_prior = subtree_rule_prior(np, tp);
  std::swap(np->rule, nc->rule);
  const double new_prior = subtree_rule_prior(np, tp);

  suff_stat_map routed;
  double log_alpha = new_prior - old_prior;
  std::vector<double> sums;
  if (std::isfinite(log_alpha)) {
    route_subtree(np, obs, s, routed);
    const double s2 = sigma * sigma;
    for (const auto& entry : routed) {
      const double sum = sum_list(start_sum(tp), entry.second, s, s2, ws);
      sums.push_back(sum);
      log_alpha += lil(leaf_weight(entry.second, s), sum, sigma, tp);
    }
    log_alpha -= old_lil;
  }
  if (!mh_accept(log_alpha, gen)) {
    std::swap(np->rule, nc->rule);
    return false;
  }
  std::size_t k = 0;
  for (auto& entry : routed) {
    ss[entry.first].swap(entry.second);
    find_sum(ws.sums, entry.first)->second = sums[k++];
  }
  return true;
}
