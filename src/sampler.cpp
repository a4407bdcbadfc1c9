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

#include "level_table.h"
#include "rule.h"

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

// How a rule routes an observation, settled once per proposal so that the
// loop over the leaf's observations does no rule bookkeeping.
enum class routing {
  both_flags,
  axis_aligned,
  categorical,
  combination,
  no_input
};

routing routing_of(const rule_t& rule, const side& s) {
  if (rule.is_aa && rule.is_cat) return routing::both_flags;
  if (rule.is_aa) {
    const bool ok = s.x_cont && rule.v_aa >= 0 && rule.v_aa < s.p_cont;
    return ok ? routing::axis_aligned : routing::no_input;
  }
  if (rule.is_cat) {
    const bool ok = s.x_cat && rule.v_cat >= 0 && rule.v_cat < s.p_cat;
    return ok ? routing::categorical : routing::no_input;
  }
  for (const auto& w : rule.rc_weight) {
    if (!s.x_cont || w.first < 0 || w.first >= s.p_cont)
      return routing::no_input;
  }
  return routing::combination;
}

// Which side a categorical rule sends a level to: bit 0 left, bit 1 right.
// The level sets are turned into a flat table once per proposal, unless they
// are spread too thinly for one (see level_table.h) and are searched.
class level_sides {
 public:
  explicit level_sides(const rule_t& rule)
      : rule_(rule), range_(range_of(rule)) {
    if (!range_.tabled) return;
    table_.assign(range_.width, 0);
    fill_level_table(rule, range_, table_.data());
  }

  unsigned char operator()(int level) const {
    if (!range_.tabled) {
      return static_cast<unsigned char>(
          (rule_.l_vals.count(level) ? in_left : 0) |
          (rule_.r_vals.count(level) ? in_right : 0));
    }
    const long long k = static_cast<long long>(level) - range_.lo;
    if (k < 0 || k >= static_cast<long long>(table_.size())) return 0;
    return table_[static_cast<std::size_t>(k)];
  }

 private:
  const rule_t& rule_;
  level_range range_;
  std::vector<unsigned char> table_;
};

[[noreturn]] void wrong_tree(const side& s, int o) {
  Rcpp::Rcout << "[compute_suff_stat_grow]: trying to update a tree for "
                 "treatment effect but encountered a control observation"
              << std::endl;
  Rcpp::Rcout << "  encountered observation " << s.offset + o
              << " and treated = " << s.z[s.offset + o] << std::endl;
  Rcpp::stop("Trying to update wrong type of tree!");
}

[[noreturn]] void unassigned() {
  Rcpp::stop(
      "[compute_ss_grow]: could not assign observation to left or right child");
}

// Routes a leaf's observations by a proposed rule, writing the ones that go
// left to left[0..] and the others to right[0..], each in the leaf's order;
// both buffers must have room for every observation. Returns the number that
// went left. Every observation is written to both buffers and only one count
// advances, so the loop has no branch on the data.
std::size_t split_obs(const std::vector<int>& obs, const rule_t& rule,
                      const side& s, int* left, int* right) {
  std::size_t n_left = 0;
  std::size_t n_right = 0;
  // Read once: the stores into left and right are ints, which the compiler
  // must otherwise assume may change the side's int fields.
  const bool treated_only = s.treated_only;
  const int* z = s.z + s.offset;
  auto run = [&](auto goes_left) {
    for (int o : obs) {
      if (treated_only && z[o] != 1) wrong_tree(s, o);
      const bool to_left = goes_left(o);
      left[n_left] = o;
      right[n_right] = o;
      n_left += to_left;
      n_right += !to_left;
    }
  };
  // A NaN input or cutpoint compares false both ways.
  auto below = [](double v, double c) {
    if (std::isunordered(v, c)) unassigned();
    return v < c;
  };
  switch (routing_of(rule, s)) {
    case routing::both_flags:
      run([](int) -> bool {
        Rcpp::stop(
            "[compute_ss_grow]: cannot resolve the type of decision rule");
      });
      break;
    case routing::no_input:
      run([](int) -> bool {
        Rcpp::stop("[compute_ss_grow]: decision rule uses an input that this "
                   "tree does not have");
      });
      break;
    case routing::axis_aligned: {
      const bool cols = s.cont_cols != nullptr;
      const double* x =
          cols ? s.cont_cols + static_cast<std::ptrdiff_t>(rule.v_aa) * s.n_obs
               : s.x_cont + rule.v_aa;
      const std::ptrdiff_t stride = cols ? 1 : s.p_cont;
      const double c = rule.c;
      run([&](int o) { return below(x[o * stride], c); });
      break;
    }
    case routing::combination:
      run([&](int o) {
        double sum = 0.0;
        for (const auto& w : rule.rc_weight) {
          const double x =
              s.cont_cols
                  ? s.cont_cols[static_cast<std::ptrdiff_t>(w.first) * s.n_obs +
                                o]
                  : cont_row(s, o)[w.first];
          sum += x * w.second;
        }
        return below(sum, rule.c);
      });
      break;
    case routing::categorical: {
      const level_sides sides(rule);
      const bool cols = s.cat_cols != nullptr;
      const int* x =
          cols ? s.cat_cols + static_cast<std::ptrdiff_t>(rule.v_cat) * s.n_obs
               : s.x_cat + rule.v_cat;
      const std::ptrdiff_t stride = cols ? 1 : s.p_cat;
      run([&](int o) {
        const unsigned char where = sides(x[o * stride]);
        if (where == 3) {
          Rcpp::stop("[compute_ss_grow]: observation goes to both left & right "
                     "child...");
        }
        if (where == 0) {
          Rcpp::stop("[compute_ss_grow]: observation doesn't go to left or "
                     "right child...");
        }
        return where == 1;
      });
      break;
    }
  }
  return n_left;
}

// Appends the children's lists of a split to left and right.
void append_split(const std::vector<int>& obs, const rule_t& rule,
                  const side& s, std::vector<int>& left,
                  std::vector<int>& right) {
  const std::size_t l0 = left.size();
  const std::size_t r0 = right.size();
  left.resize(l0 + obs.size());
  right.resize(r0 + obs.size());
  const std::size_t n_left =
      split_obs(obs, rule, s, left.data() + l0, right.data() + r0);
  left.resize(l0 + n_left);
  right.resize(r0 + obs.size() - n_left);
}

// Conjugate leaf posterior: precision P and precision-weighted mean Theta.
// Theta starts at mu0 / tau^2 and adds the leaf's residuals divided by
// sigma^2 one at a time, in list order: the rounding of that sum is part of
// the sampler's reproducible output, so a sum is carried forward (a merged
// leaf continues its left child's sum) but never reassociated.
struct leaf_posterior {
  double P;
  double Theta;
};

double start_sum(const tree_prior_info& tp) {
  const double t2 = tp.tau * tp.tau;
  return tp.mu0 / t2;
}

double add_terms(double sum, const std::vector<int>& obs, const side& s,
                 double s2) {
  const double* rp = s.rp + s.offset;
  if (s.weight) {
    for (int i : obs) sum += s.weight[i] * rp[i] / s2;
    return sum;
  }
  for (int i : obs) sum += rp[i] / s2;
  return sum;
}

// The data's weight in a leaf's precision: its number of observations, or
// with a basis the sum of the squared basis values.
double leaf_weight(const std::vector<int>& obs, const side& s) {
  if (!s.weight) return static_cast<double>(obs.size());
  double w = 0.0;
  for (int i : obs) w += s.weight[i] * s.weight[i];
  return w;
}

// Theta of the two children of a proposed split, from the terms
// rp[i] / sigma^2 that the fit's pass over the leaves stored in ws.terms, or
// dividing here when none are stored. The two sums are independent, so they
// advance together. Kept out of line: inlined into the move, gcc keeps the
// two sums in memory and each addition waits for a store.
[[gnu::noinline]] std::pair<double, double> children_sums(
    const sampler_workspace& ws, const side& s, double s2, double start) {
  if (ws.terms.empty()) {
    return {add_terms(start, ws.left, s, s2),
            add_terms(start, ws.right, s, s2)};
  }
  const double* q = ws.terms.data();
  const int* l = ws.left.data();
  const int* r = ws.right.data();
  const std::size_t n_l = ws.left.size();
  const std::size_t n_r = ws.right.size();
  const std::size_t both = std::min(n_l, n_r);
  double a = start;
  double b = start;
  for (std::size_t k = 0; k < both; ++k) {
    a += q[l[k]];
    b += q[r[k]];
  }
  for (std::size_t k = both; k < n_l; ++k) a += q[l[k]];
  for (std::size_t k = both; k < n_r; ++k) b += q[r[k]];
  return {a, b};
}

double sum_list(double sum, const std::vector<int>& obs, const side& s,
                double s2, const sampler_workspace& ws) {
  if (ws.terms.empty()) return add_terms(sum, obs, s, s2);
  const double* q = ws.terms.data();
  for (int i : obs) sum += q[i];
  return sum;
}

leaf_posterior posterior(double m, double Theta, double sigma,
                         const tree_prior_info& tp) {
  const double s2 = sigma * sigma;
  const double t2 = tp.tau * tp.tau;
  return {m / s2 + 1.0 / t2, Theta};
}

double lil(double m, double Theta, double sigma, const tree_prior_info& tp) {
  const leaf_posterior lp = posterior(m, Theta, sigma, tp);
  return -0.5 * std::log(lp.P) + 0.5 * lp.Theta * lp.Theta / lp.P;
}

// Every leaf's Theta, in the map's (ascending id) order.
void fill_sums(leaf_sums& sums, const suff_stat_map& ss, double sigma,
               const tree_prior_info& tp, const side& s) {
  sums.clear();
  const double s2 = sigma * sigma;
  for (const auto& entry : ss) {
    sums.emplace_back(entry.first,
                      add_terms(start_sum(tp), entry.second, s, s2));
  }
}

leaf_sums::iterator find_sum(leaf_sums& sums, int nid) {
  return std::lower_bound(sums.begin(), sums.end(), nid,
                          [](const std::pair<int, double>& e, int k) {
                            return e.first < k;
                          });
}

void insert_sum(leaf_sums& sums, int nid, double Theta) {
  sums.insert(find_sum(sums, nid), {nid, Theta});
}

void erase_sum(leaf_sums& sums, int nid) { sums.erase(find_sum(sums, nid)); }

// Draws every leaf value from its posterior, in ascending id. With
// add_back, each new value is then taken out of its observations'
// residuals again, which puts the tree's new fit into them.
void draw_from_sums(tree& t, const suff_stat_map& ss, const leaf_sums& sums,
                    double sigma, const tree_prior_info& tp, const side& s,
                    RNG& gen, bool add_back) {
  auto sum = sums.begin();
  for (const auto& entry : ss) {
    tree* node = t.get_ptr(entry.first);
    if (node == nullptr) {
      Rcpp::stop("[draw_mu]: could not find node that is in suff stat map in "
                 "the tree");
    }
    const leaf_posterior lp =
        posterior(leaf_weight(entry.second, s), sum->second, sigma, tp);
    node->mu = gen.normal(lp.Theta / lp.P, std::sqrt(1.0 / lp.P));
    ++sum;
    if (add_back) {
      const double v = node->mu;
      double* rp = s.rp + s.offset;
      if (s.weight) {
        for (int i : entry.second) rp[i] -= s.weight[i] * v;
      } else {
        for (int i : entry.second) rp[i] -= v;
      }
    }
  }
}

double p_split(const tree_prior_info& tp, int depth) {
  return split_probability(tp.alpha, tp.beta, depth);
}

// Metropolis-Hastings test on the log scale; the uniform is drawn whatever
// the ratio, and a NaN ratio rejects.
bool mh_accept(double log_alpha, RNG& gen) {
  const double r = log_alpha > 0.0 ? 0.0 : log_alpha;
  const double log_u = gen.log_uniform();
  return log_u <= r;
}

// Adds sign (+1 or -1) times the rule's contribution to the ensemble's
// counters. Returns false, changing nothing, for a rule with both flags set.
bool count_rule(const rule_t& rule, int sign, const tree_prior_info& tp,
                const side& s) {
  if (rule.is_aa && rule.is_cat) return false;
  *tp.rule_count += sign;
  if (rule.is_aa) {
    tp.var_count->at(rule.v_aa) += sign;
  } else if (rule.is_cat) {
    tp.var_count->at(s.p_cont + rule.v_cat) += sign;
  } else {
    *tp.rc_rule_count += sign;
    *tp.rc_var_count += sign * static_cast<int>(rule.rc_weight.size());
  }
  return true;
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
bool change(tree& t, suff_stat_map& ss, double sigma, data_info& di,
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
bool swap(tree& t, suff_stat_map& ss, double sigma, tree_prior_info& tp,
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
      accepted = change(t, ss, sigma, di, tp, gen, s, ws);
      break;
    default:
      accepted = swap(t, ss, sigma, tp, gen, s, ws);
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
