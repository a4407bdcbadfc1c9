#include "change.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "move_parts.h"
#include "rule.h"

using namespace move_parts;

namespace {

// The file's short name for the record.
using side = ensemble_side;

}  // namespace

// Change: node nx of T, whose children are both leaves, gets a new rule R'
// drawn from the rule prior at nx (draw_rule), giving T' of the same shape.
//   prior ratio      p(R' at nx) / p(R at nx): the rule prior at a node
//                    depends only on the rules above it, which the move
//                    leaves alone, and no rule reads nx's rule, since its
//                    children are leaves;
//   proposal ratio   [p_change / nogs(T') * p(R at nx)]
//                    / [p_change / nogs(T) * p(R' at nx)], nogs(T') = nogs(T);
//   likelihood ratio exp(L_l' + L_r' - L_l - L_r) over the two leaves, whose
//                    prior terms cancel (as many leaves before as after).
// The prior and proposal ratios cancel, so the ratio is the likelihood ratio
// alone. Restricting the move to such nodes is what makes it so: a new rule
// higher up would change the rule prior of every node below it, and a rule
// drawn at a node with split children could leave them a rule the prior
// gives no mass. A rule that leaves a leaf empty is admissible, as it is for
// a birth: the empty leaf's marginal likelihood is its prior's.
bool change_move(tree& t, suff_stat_map& ss, double sigma, data_info& di,
                 tree_prior_info& tp, RNG& gen, const side& s,
                 sampler_workspace& ws) {
  std::vector<tree*> nogs;
  t.get_nogs(nogs);
  const double u = gen.uniform(0.0, 1.0);
  const std::size_t pos = static_cast<std::size_t>(
      std::floor(static_cast<double>(nogs.size()) * u));
  if (pos >= nogs.size())
    Rcpp::stop("[change_tree]: tree has no node to change");
  tree* nx_ptr = nogs[pos];
  int nx = nx_ptr->get_nid();
  const int nl = nx_ptr->l->get_nid();
  const int nr = nx_ptr->r->get_nid();
  auto l_it = ss.find(nl);
  auto r_it = ss.find(nr);
  if (l_it == ss.end() || r_it == ss.end()) {
    Rcpp::stop("[change_tree]: a leaf of the tree is not in its suff stat map");
  }

  rule_t rule;
  int p_cont = s.p_cont;
  int p_cat = s.p_cat;
  draw_rule(rule, t, nx, di, tp, gen, p_cont, p_cat);

  // The node's observations, its left leaf's then its right leaf's, routed
  // by the new rule.
  ws.left.clear();
  ws.right.clear();
  append_split(l_it->second, rule, s, ws.left, ws.right);
  append_split(r_it->second, rule, s, ws.left, ws.right);
  const double s2 = sigma * sigma;
  const std::pair<double, double> sums =
      children_sums(ws, s, s2, start_sum(tp));
  const auto old_l = find_sum(ws.sums, nl);
  const auto old_r = find_sum(ws.sums, nr);
  const double log_alpha =
      lil(leaf_weight(ws.left, s), sums.first, sigma, tp) +
      lil(leaf_weight(ws.right, s), sums.second, sigma, tp) -
      lil(leaf_weight(l_it->second, s), old_l->second, sigma, tp) -
      lil(leaf_weight(r_it->second, s), old_r->second, sigma, tp);

  if (!mh_accept(log_alpha, gen)) return false;
  if (!count_rule(nx_ptr->rule, -1, tp, s) || !count_rule(rule, 1, tp, s)) {
    Rcpp::stop("[change_tree]: cannot resolve rule type");
  }
  l_it->second.swap(ws.left);
  r_it->second.swap(ws.right);
  old_l->second = sums.first;
  old_r->second = sums.second;
  nx_ptr->rule = std::move(rule);
  return true;
}
