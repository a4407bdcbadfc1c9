#include "sampler.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <numeric>
#include <set>
#include <string>

#include "change.h"
#include "move_parts.h"
#include "rule.h"
#include "swap.h"

using namespace move_parts;

namespace {

// The file's short name for the record.
using side = ensemble_side;

// Children of a leaf get ids 2 * nid and 2 * nid + 1, which must fit in int.
// `who` names the operation in the message.
void check_splittable(int nid, const char* who) {
  if (nid > (INT_MAX - 1) / 2) {
    Rcpp::stop(std::string(who) + ": node id " + std::to_string(nid) +
               " is too deep: its children's ids would not fit in 32 bits");
  }
}

// The prior and proposal ratios of a move, kept apart: the acceptance
// ratio adds them to the likelihood ratio one after the other.
struct move_terms {
  double log_prior;
  double log_prop;
};

// Of a birth at leaf x of t (see grow() below).
move_terms birth_terms(tree& t, tree* x, const tree_prior_info& tp) {
  const int n_bots = t.get_nbots();
  int n_nogs_new = t.get_nnogs() + 1;
  if (x->p != nullptr && x->p->is_nog()) n_nogs_new -= 1;
  const double p_grow = x->p != nullptr ? tp.prob_bd * tp.prob_b : 1.0;
  const double log_prop = std::log(tp.prob_bd * (1.0 - tp.prob_b)) -
                          std::log(n_nogs_new) -
                          (std::log(p_grow) - std::log(n_bots));
  const int d = x->get_depth();
  const double ps = p_split(tp, d);
  const double ps_child = p_split(tp, d + 1);
  const double log_prior = std::log(ps) + std::log(1.0 - ps_child) +
                           std::log(1.0 - ps_child) - std::log(1.0 - ps);
  return {log_prior, log_prop};
}

// Of a death at node x of t, whose children are both leaves (see prune()).
move_terms death_terms(tree& t, tree* x, const tree_prior_info& tp) {
  const int n_bots = t.get_nbots();
  const int n_nogs = t.get_nnogs();
  const double p_grow_back = x->p != nullptr ? tp.prob_bd * tp.prob_b : 1.0;
  const double log_prop =
      std::log(p_grow_back) - std::log(n_bots - 1) -
      (std::log(tp.prob_bd * (1.0 - tp.prob_b)) - std::log(n_nogs));
  const int d = x->get_depth();
  const double ps = p_split(tp, d);
  const double ps_child = p_split(tp, d + 1);
  const double log_prior =
      std::log(1.0 - ps) -
      (std::log(1.0 - ps_child) + std::log(1.0 - ps_child) + std::log(ps));
  return {log_prior, log_prop};
}

// The lists of the two leaves nl and nr that a prune merges.
struct leaf_pair {
  const std::vector<int>* left;
  const std::vector<int>* right;
};

leaf_pair children_of(const suff_stat_map& ss, int nl, int nr) {
  auto l = ss.find(nl);
  if (l == ss.end()) {
    Rcpp::stop("[compute_ss_prune]: did not find left node in suff stat map");
  }
  auto r = ss.find(nr);
  if (r == ss.end()) {
    Rcpp::stop("[compute_ss_prune]: did not find right node in suff stat map");
  }
  return {&l->second, &r->second};
}

// The moves read each leaf's Theta from ws.sums, which holds one entry per
// key of ss in the same order, and keep it so when they change ss. The
// proposed children are routed into ws.left and ws.right, and only an
// accepted split copies them into the map.
//
// Birth: leaf nx of tree T becomes a node with rule R and two new leaves,
// giving T'. The Metropolis-Hastings ratio is
//   prior ratio      p(T') / p(T)
//     = p_split(d) (1 - p_split(d + 1))^2 / (1 - p_split(d))  [log_prior]
//       for the depth d of nx, times the rule's prior probability;
//   likelihood ratio p(r | T') / p(r | T), in which every leaf but nx and
//       its children cancels: exp(L_l + L_r - L_x), plus the prior terms of
//       one more leaf that lil() leaves out, -log(tau) - mu0^2 / (2 tau^2);
//   proposal ratio   q(T | T') / q(T' | T)
//     = [p_prune / nogs(T')] / [p_grow(T) / leaves(T) * q(R)]
//       [log_prop], where p_grow(T) is 1 for a single leaf and
//       prob_bd prob_b otherwise, p_prune is prob_bd (1 - prob_b), and nogs
//       counts the nodes whose children are both leaves.
// R is drawn from the prior over rules (draw_rule), so q(R) in the proposal
// ratio cancels the rule's probability in the prior ratio and neither is
// computed; the same holds for the prune below.
bool grow(tree& t, suff_stat_map& ss, double sigma, data_info& di,
          tree_prior_info& tp, RNG& gen, const side& s, sampler_workspace& ws) {
  const double n_keys = static_cast<double>(ss.size());
  const double u = gen.uniform(0.0, 1.0);
  const std::size_t pos = static_cast<std::size_t>(std::floor(n_keys * u));
  if (pos >= ss.size())
    Rcpp::stop("[grow_tree]: sufficient stat map has no leaf to split");
  const auto x_it = std::next(ss.begin(), static_cast<std::ptrdiff_t>(pos));
  int nx = x_it->first;
  check_splittable(nx, "[grow_tree]");
  tree* nx_ptr = t.get_ptr(nx);
  if (nx_ptr == nullptr) {
    Rcpp::stop("[grow_tree]: leaf of the suff stat map is not in the tree");
  }

  const move_terms terms = birth_terms(t, nx_ptr, tp);

  rule_t rule;
  int p_cont = s.p_cont;
  int p_cat = s.p_cat;
  draw_rule(rule, t, nx, di, tp, gen, p_cont, p_cat);

  const int nl = 2 * nx;
  const int nr = 2 * nx + 1;
  // Only a map out of step with its tree can hold a child's id already; that
  // list is kept and the split appends to it.
  ws.left.clear();
  ws.right.clear();
  auto l_old = ss.find(nl);
  if (l_old != ss.end()) ws.left = l_old->second;
  auto r_old = ss.find(nr);
  if (r_old != ss.end()) ws.right = r_old->second;
  append_split(x_it->second, rule, s, ws.left, ws.right);
  const double s2 = sigma * sigma;
  const std::pair<double, double> sums =
      children_sums(ws, s, s2, start_sum(tp));
  const double sum_l = sums.first;
  const double sum_r = sums.second;

  const double L_l = lil(leaf_weight(ws.left, s), sum_l, sigma, tp);
  const double L_r = lil(leaf_weight(ws.right, s), sum_r, sigma, tp);
  const double L_x =
      lil(leaf_weight(x_it->second, s), ws.sums[pos].second, sigma, tp);
  const double mean_in_sds = tp.mu0 / tp.tau;
  // Likelihood ratio with the new leaf's prior terms, then the prior and
  // proposal ratios.
  const double log_alpha = L_l + L_r - L_x - std::log(tp.tau) -
                           0.5 * (mean_in_sds * mean_in_sds) + terms.log_prior +
                           terms.log_prop;

  if (!mh_accept(log_alpha, gen)) return false;
  if (!count_rule(rule, 1, tp, s)) {
    Rcpp::stop("[grow tree]: after accepting a birth move, we cannot resolve "
               "rule type");
  }
  // The split leaf's list is freed first, so that the children's lists can
  // reuse its memory. A key that is already there keeps its list.
  ss.erase(nx);
  erase_sum(ws.sums, nx);
  if (ss.emplace(nl, ws.left).second) insert_sum(ws.sums, nl, sum_l);
  if (ss.emplace(nr, ws.right).second) insert_sum(ws.sums, nr, sum_r);
  t.birth(nx, std::move(rule));
  return true;
}

// Death: the inverse of a birth. Node nx of T, whose children are both
// leaves, becomes a leaf, giving T'; every factor of the birth ratio is
// inverted:
//   prior ratio      (1 - p_split(d)) / [p_split(d) (1 - p_split(d + 1))^2]
//                    divided by the rule's prior probability  [log_prior]
//   likelihood ratio exp(L_x - L_l - L_r), plus the removed leaf's prior
//                    terms, log(tau) + mu0^2 / (2 tau^2)
//   proposal ratio   [p_grow(T') / leaves(T') * q(R)]
//                    / [p_prune / nogs(T)]  [log_prop],
//                    with p_grow(T') 1 when T' is a single leaf.
// Growing back would draw R from its prior, so q(R) again cancels it.
bool prune(tree& t, suff_stat_map& ss, double sigma, tree_prior_info& tp,
           RNG& gen, const side& s, sampler_workspace& ws) {
  std::vector<tree*> nogs;
  t.get_nogs(nogs);
  const double u = gen.uniform(0.0, 1.0);
  const std::size_t pos = static_cast<std::size_t>(
      std::floor(static_cast<double>(nogs.size()) * u));
  if (pos >= nogs.size()) Rcpp::stop("[prune_tree]: tree has no node to prune");
  tree* nx_ptr = nogs[pos];
  int nx = nx_ptr->get_nid();
  int nl = nx_ptr->l->get_nid();
  int nr = nx_ptr->r->get_nid();

  const move_terms terms = death_terms(t, nx_ptr, tp);
  const leaf_pair children = children_of(ss, nl, nr);
  const std::vector<int>& left = *children.left;
  const std::vector<int>& right = *children.right;
  const double s2 = sigma * sigma;
  const double sum_l = find_sum(ws.sums, nl)->second;
  const double sum_r = find_sum(ws.sums, nr)->second;
  // The merged leaf lists the left child's observations, then the right
  // child's, after any list the map already held under nx (only a map out of
  // step with its tree has one).
  auto x_old = ss.find(nx);
  std::size_t m_x = left.size() + right.size();
  const double w_l = leaf_weight(left, s);
  const double w_r = leaf_weight(right, s);
  double w_x = w_l + w_r;
  double sum_x = sum_l;
  if (x_old != ss.end()) {
    m_x += x_old->second.size();
    w_x += leaf_weight(x_old->second, s);
    sum_x = sum_list(find_sum(ws.sums, nx)->second, left, s, s2, ws);
  }
  sum_x = sum_list(sum_x, right, s, s2, ws);

  const double L_l = lil(w_l, sum_l, sigma, tp);
  const double L_r = lil(w_r, sum_r, sigma, tp);
  const double L_x = lil(w_x, sum_x, sigma, tp);
  const double mean_in_sds = tp.mu0 / tp.tau;
  // Likelihood ratio with the removed leaf's prior terms, then the prior and
  // proposal ratios.
  const double log_alpha = std::log(tp.tau) + (L_x - L_l - L_r) +
                           0.5 * (mean_in_sds * mean_in_sds) + terms.log_prior +
                           terms.log_prop;

  if (!mh_accept(log_alpha, gen)) return false;
  if (!count_rule(nx_ptr->rule, -1, tp, s)) {
    Rcpp::Rcout << "[prune_tree]: accepted a prune at nog node " << nx
                << " but unable to figure out its rule type" << std::endl;
    t.print(true);
    Rcpp::stop("[prune tree]: cannot resolve rule type");
  }
  if (x_old == ss.end()) {
    std::vector<int> merged;
    merged.reserve(m_x);
    merged.insert(merged.end(), left.begin(), left.end());
    merged.insert(merged.end(), right.begin(), right.end());
    ss.emplace(nx, std::move(merged));
    insert_sum(ws.sums, nx, sum_x);
  }
  ss.erase(nl);
  ss.erase(nr);
  erase_sum(ws.sums, nl);
  erase_sum(ws.sums, nr);
  t.death(nx);
  return true;
}

// The random draws of one tree update, in order (every one from R's
// generator, so their number and order fix every later result):
//   1. a uniform that chooses grow (below p_grow: 1 for a single leaf,
//      prob_bd prob_b otherwise), prune (below prob_bd), change (below
//      1 - prob_swap) or swap;
//   2. grow: a uniform that picks the leaf, in ascending id, to split; the
//      rule's draws (draw_rule: a uniform, the input by theta, then the
//      cutpoint or the level sets); the acceptance draw.
//      prune: a uniform that picks the node whose two leaves merge, among
//      such nodes in depth-first order, left first; the acceptance draw.
//      change: a uniform that picks such a node as prune does; the rule's
//      draws; the acceptance draw.
//      swap: a uniform that picks a split node with a split parent, among
//      such nodes in depth-first order, left first (drawn also when there
//      is none, and then nothing else); the acceptance draw.
//      The acceptance draw is log(u) as minus a standard exponential, taken
//      whatever the ratio (mh_accept).
//   3. one normal per leaf of the tree after the move, in ascending id.
// After all trees of both ensembles the fit draws sigma (one chi-square) and,
// when sparse, the mu and then the tau ensemble's splitting probabilities
// (update_theta_u: one gamma per input, a beta, an acceptance draw).
//
// One grow, prune, change or swap proposal; ws.sums must hold every leaf's
// Theta.
bool propose(tree& t, suff_stat_map& ss, double sigma, data_info& di,
             tree_prior_info& tp, RNG& gen, const side& s,
             sampler_workspace& ws) {
  const double p_grow = t.get_treesize() == 1 ? 1.0 : tp.prob_bd * tp.prob_b;
  const double u = gen.uniform(0.0, 1.0);
  const int kind = u < p_grow                              ? 0
                   : (tp.prob_bd >= 1.0 || u < tp.prob_bd) ? 1
                   : u < 1.0 - tp.prob_swap                ? 2
                                                           : 3;
  bool accepted = false;
  switch (kind) {
    case 0:
      accepted = grow(t, ss, sigma, di, tp, gen, s, ws);
      break;
    case 1:
      accepted = prune(t, ss, sigma, tp, gen, s, ws);
      break;
    case 2:
      accepted = change_move(t, ss, sigma, di, tp, gen, s, ws);
      break;
    default:
      accepted = swap_move(t, ss, sigma, tp, gen, s, ws);
  }
  if (ws.tally) {
    ws.tally->proposed[kind] += 1.0;
    ws.tally->accepted[kind] += accepted ? 1.0 : 0.0;
  }
  return accepted;
}

// The fit's tree update. Taking the tree's fit out of the residuals visits
// every observation of every leaf, so each leaf's Theta is summed on the
// same pass, from the residual just restored; the leaf draws put the new fit
// back on their own pass. No residual changes in between, so the values are
// those of separate passes.
bool refit(tree& t, suff_stat_map& ss, double sigma, data_info& di,
           tree_prior_info& tp, RNG& gen, const side& s,
           sampler_workspace& ws) {
  const double s2 = sigma * sigma;
  double* rp = s.rp + s.offset;
  ws.sums.clear();
  ws.terms.resize(static_cast<std::size_t>(s.n_obs));
  double* q = ws.terms.data();
  for (const auto& leaf : ss) {
    const tree* node = t.get_ptr(leaf.first);
    if (node == nullptr) {
      Rcpp::stop("[refit_tree]: could not find node that is in suff stat map "
                 "in the tree");
    }
    const double v = node->mu;
    double sum = start_sum(tp);
    if (s.weight) {
      for (int i : leaf.second) {
        rp[i] += s.weight[i] * v;
        q[i] = s.weight[i] * rp[i] / s2;
        sum += q[i];
      }
    } else {
      for (int i : leaf.second) {
        rp[i] += v;
        q[i] = rp[i] / s2;
        sum += q[i];
      }
    }
    ws.sums.emplace_back(leaf.first, sum);
  }
  const bool accepted = propose(t, ss, sigma, di, tp, gen, s, ws);
  draw_from_sums(t, ss, ws.sums, sigma, tp, s, gen, true);
  return accepted;
}

}  // namespace

double split_probability(double base, double power, int depth) {
  return base / std::pow(1.0 + depth, power);
}

void prepare_workspace(sampler_workspace& ws, const data_info& di) {
  copy_columns(ws.mu_cols, mu_side(di));
  copy_columns(ws.tau_cols, tau_side(di));
}

void count_tree_rules(tree& t, tree_prior_info& tp, const ensemble_side& s,
                      int sign) {
  std::vector<tree*> nodes;
  t.get_nodes(nodes);
  for (const tree* node : nodes) {
    if (node->l && !count_rule(node->rule, sign, tp, s)) {
      Rcpp::stop("a tree has a rule of no known kind at node " +
                 std::to_string(node->get_nid()));
    }
  }
}

// A grow proposal map holds only the entries that change: the lists of the
// two new children. The split leaf and every other leaf stay in old_ss.
void compute_suff_stat_grow(const suff_stat_map& old_ss, suff_stat_map& new_ss,
                            int nx, const rule_t& rule,
                            const ensemble_side& s) {
  auto parent = old_ss.find(nx);
  if (parent == old_ss.end()) {
    Rcpp::stop(
        "[compute_ss_grow]: did not find node to split in suff stat map");
  }
  check_splittable(nx, "[compute_ss_grow]");
  const int nl = 2 * nx;
  const int nr = 2 * nx + 1;
  new_ss.clear();
  // A child id that is already a key keeps its list, and the split appends.
  for (int id : {nl, nr}) {
    auto existing = old_ss.find(id);
    if (existing != old_ss.end()) new_ss[id] = existing->second;
    else new_ss[id];
  }
  append_split(parent->second, rule, s, new_ss[nl], new_ss[nr]);
}

void compute_suff_stat_prune(const suff_stat_map& old_ss, suff_stat_map& new_ss,
                             int nl_nid, int nr_nid, int np_nid) {
  const leaf_pair children = children_of(old_ss, nl_nid, nr_nid);
  // The merged entry would be removed again with a child of the same id.
  if (np_nid == nl_nid || np_nid == nr_nid) {
    Rcpp::stop(
        "[compute_ss_prune]: didn't create element in new suff stat map for "
        "np correctly");
  }
  new_ss.clear();
  std::vector<int>& merged = new_ss[np_nid];
  auto existing = old_ss.find(np_nid);
  if (existing != old_ss.end()) merged = existing->second;
  const std::vector<int>& left = *children.left;
  const std::vector<int>& right = *children.right;
  merged.reserve(merged.size() + left.size() + right.size());
  merged.insert(merged.end(), left.begin(), left.end());
  merged.insert(merged.end(), right.begin(), right.end());
}

double compute_lil(const suff_stat_map& ss, int nid, double sigma,
                   const tree_prior_info& tp, const ensemble_side& s) {
  auto it = ss.find(nid);
  if (it == ss.end()) {
    Rcpp::stop("[compute_lil]: did not find node in suff stat map!");
  }
  const double s2 = sigma * sigma;
  return lil(leaf_weight(it->second, s),
             add_terms(start_sum(tp), it->second, s, s2), sigma, tp);
}

void draw_leaves(tree& t, const suff_stat_map& ss, double sigma,
                 const tree_prior_info& tp, const ensemble_side& s, RNG& gen) {
  leaf_sums sums;
  fill_sums(sums, ss, sigma, tp, s);
  draw_from_sums(t, ss, sums, sigma, tp, s, gen, false);
}

bool grow_tree(tree& t, suff_stat_map& ss, double sigma, data_info& di,
               tree_prior_info& tp, RNG& gen, const ensemble_side& s) {
  sampler_workspace ws;
  fill_sums(ws.sums, ss, sigma, tp, s);
  return grow(t, ss, sigma, di, tp, gen, s, ws);
}

bool prune_tree(tree& t, suff_stat_map& ss, double sigma, tree_prior_info& tp,
                RNG& gen, const ensemble_side& s) {
  sampler_workspace ws;
  fill_sums(ws.sums, ss, sigma, tp, s);
  return prune(t, ss, sigma, tp, gen, s, ws);
}

bool update_tree(tree& t, suff_stat_map& ss, double sigma, data_info& di,
                 tree_prior_info& tp, RNG& gen, const ensemble_side& s) {
  sampler_workspace ws;  // no stored terms: the moves divide as they sum
  fill_sums(ws.sums, ss, sigma, tp, s);
  const bool accepted = propose(t, ss, sigma, di, tp, gen, s, ws);
  draw_from_sums(t, ss, ws.sums, sigma, tp, s, gen, false);
  return accepted;
}

bool refit_tree(tree& t, suff_stat_map& ss, double sigma, data_info& di,
                tree_prior_info& tp, RNG& gen, const ensemble_side& s,
                sampler_workspace& ws) {
  return refit(t, ss, sigma, di, tp, gen, s, ws);
}
