#include "warm_start.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include "rule.h"
#include "sampler.h"

namespace {

// Splits are sought among at most this many cutpoints (or level-set
// splits) per input, evenly spread over those the node's data allow.
constexpr int max_candidates = 32;
// Each child of a split holds at least this many observations, and a node
// this deep stays a leaf: the chain's moves, not the start, refine further.
constexpr int min_leaf = 5;
constexpr int max_depth = 10;

// A leaf's data: the weight of its observations in its precision and the
// sum of w[i] r[i] / sigma^2.
struct leaf_data {
  double m = 0.0;
  double theta = 0.0;
};

leaf_data operator-(leaf_data a, leaf_data b) {
  return {a.m - b.m, a.theta - b.theta};
}

// Continuous input v of the side's observation o, from the column copy when
// the side has one.
double input_value(const ensemble_side& s, int o, int v) {
  return s.cont_cols ? s.cont_cols[static_cast<std::ptrdiff_t>(v) * s.n_obs + o]
                     : cont_row(s, o)[v];
}

struct candidate {
  rule_t rule;
  double log_weight;
};

// Indices from 0 to n - 1, at most max_candidates of them, evenly spread.
std::vector<std::size_t> spread(std::size_t n) {
  std::vector<std::size_t> out;
  if (n <= static_cast<std::size_t>(max_candidates)) {
    out.resize(n);
    std::iota(out.begin(), out.end(), std::size_t{0});
    return out;
  }
  for (int k = 0; k < max_candidates; ++k) {
    out.push_back(static_cast<std::size_t>((static_cast<double>(k) + 0.5) *
                                           static_cast<double>(n) /
                                           max_candidates));
  }
  return out;
}

class grower {
 public:
  grower(double sigma, tree_prior_info& tp, const ensemble_side& s, RNG& gen)
      : s2_(sigma * sigma), tp_(tp), s_(s), gen_(gen) {
    const double* rp = s.rp + s.offset;
    obs_.resize(static_cast<std::size_t>(s.n_obs));
    to_left_.resize(static_cast<std::size_t>(s.n_obs));
    for (int i = 0; i < s.n_obs; ++i) {
      const double w = s.weight ? s.weight[i] : 1.0;
      obs_[i] = {w * w, w * rp[i] / s2_};
    }
  }

  // Grows node, a leaf of t holding the observations `in` (ascending) and,
  // for each continuous input, the same observations in the input's order,
  // and its children in turn, left first.
  void grow(tree& t, tree& node, const std::vector<int>& in,
            const std::vector<std::vector<int>>& by_input) {
    const int depth = node.get_depth();
    const int n = static_cast<int>(in.size());
    if (depth >= max_depth || n < 2 * min_leaf) return;
    const double p = split_probability(tp_.alpha, tp_.beta, depth);
    const leaf_data all = total(in);
    std::vector<candidate> options;
    for (int v = 0; v < s_.p_cont; ++v)
      cut_candidates(node, v, by_input[v], options);
    for (int v = 0; v < s_.p_cat; ++v) level_candidates(node, v, in, options);
    if (options.empty()) return;
    const double stop = std::log1p(-p) + log_ml(all);
    double top = stop;
    for (candidate& c : options) {
      c.log_weight += std::log(p);
      top = std::max(top, c.log_weight);
    }
    double total_weight = std::exp(stop - top);
    for (const candidate& c : options)
      total_weight += std::exp(c.log_weight - top);
    double u = gen_.uniform(0.0, 1.0) * total_weight - std::exp(stop - top);
    if (u < 0.0) return;
    std::size_t k = 0;
    while (k + 1 < options.size()) {
      u -= std::exp(options[k].log_weight - top);
      if (u < 0.0) break;
      ++k;
    }
    const rule_t& rule = options[k].rule;
    std::vector<int> left, right;
    for (int o : in) {
      to_left_[o] = goes_left(rule, o);
      (to_left_[o] ? left : right).push_back(o);
    }
    // Each input's order splits into the children's orders as it stands.
    std::vector<std::vector<int>> left_by(by_input.size()),
        right_by(by_input.size());
    for (std::size_t v = 0; v < by_input.size(); ++v) {
      left_by[v].reserve(left.size());
      right_by[v].reserve(right.size());
      for (int o : by_input[v])
        (to_left_[o] ? left_by[v] : right_by[v]).push_back(o);
    }
    t.birth(node.get_nid(), std::move(options[k].rule));
    grow(t, *node.l, left, left_by);
    grow(t, *node.r, right, right_by);
  }

 private:
  double x_cont(int o, int v) const { return input_value(s_, o, v); }
  int x_cat(int o, int v) const {
    return s_.cat_cols
               ? s_.cat_cols[static_cast<std::ptrdiff_t>(v) * s_.n_obs + o]
               : cat_row(s_, o)[v];
  }
  bool goes_left(const rule_t& rule, int o) const {
    if (rule.is_aa) return x_cont(o, rule.v_aa) < rule.c;
    return rule.l_vals.count(x_cat(o, rule.v_cat)) == 1;
  }

  leaf_data total(const std::vector<int>& in) const {
    leaf_data a;
    for (int o : in) {
      a.m += obs_[o].m;
      a.theta += obs_[o].theta;
    }
    return a;
  }

  // The leaf's log integrated likelihood with its prior's own terms, -log
  // tau - (mu0 / tau)^2 / 2, which count once per leaf.
  double log_ml(leaf_data a) const {
    const double t2 = tp_.tau * tp_.tau;
    const double precision = a.m / s2_ + 1.0 / t2;
    const double theta = a.theta + tp_.mu0 / t2;
    const double q = tp_.mu0 / tp_.tau;
    return -0.5 * std::log(precision) + 0.5 * theta * theta / precision -
           std::log(tp_.tau) - 0.5 * q * q;
  }

  // The input's share of the prior's choice of input, spread over its
  // candidates.
  void add(std::vector<candidate>& options, std::vector<candidate>& found,
           int input) const {
    if (found.empty()) return;
    const double share = tp_.theta->at(input);
    if (!(share > 0.0)) return;
    const double log_each =
        std::log(share) - std::log(static_cast<double>(found.size()));
    for (candidate& c : found) {
      c.log_weight += log_each;
      options.push_back(std::move(c));
    }
  }

  // Cutpoints of continuous input v: midpoints between the node's distinct
  // values inside the range the node allows (uniform cutpoints), or the
  // listed cutpoints the prior offers there, keeping min_leaf observations
  // on each side.
  void cut_candidates(tree& node, int v, const std::vector<int>& ordered,
                      std::vector<candidate>& options) const {
    const std::size_t n = ordered.size();
    std::vector<double> x(n);
    std::vector<leaf_data> below(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
      x[k] = x_cont(ordered[k], v);
      const leaf_data& d = obs_[ordered[k]];
      below[k + 1] = {below[k].m + d.m, below[k].theta + d.theta};
    }
    std::vector<double> cuts;
    if (tp_.unif_cuts[v] != 0) {
      const cut_range range = uniform_range(node, v);
      for (std::size_t k = min_leaf; k + min_leaf <= n; ++k) {
        if (!(x[k - 1] < x[k])) continue;
        const double c = 0.5 * (x[k - 1] + x[k]);
        if (c > range.lower && c < range.upper) cuts.push_back(c);
      }
    } else {
      const std::set<double>& listed = tp_.cutpoints->at(v);
      const listed_span allowed =
          allowed_cuts(listed, listed_range(node, v, listed));
      for (auto it = allowed.first; it != allowed.last; ++it) {
        const double c = *it;
        const std::size_t k = count_below(x, c);
        if (k >= static_cast<std::size_t>(min_leaf) && k + min_leaf <= n)
          cuts.push_back(c);
      }
    }
    std::vector<candidate> found;
    for (std::size_t j : spread(cuts.size())) {
      const std::size_t k = count_below(x, cuts[j]);
      candidate c;
      c.rule.is_aa = true;
      c.rule.is_cat = false;
      c.rule.v_aa = v;
      c.rule.c = cuts[j];
      c.log_weight = log_ml(below[k]) + log_ml(below[n] - below[k]);
      found.push_back(std::move(c));
    }
    add(options, found, v);
  }

  static std::size_t count_below(const std::vector<double>& x, double c) {
    return static_cast<std::size_t>(std::lower_bound(x.begin(), x.end(), c) -
                                    x.begin());
  }

  // Two-way splits of categorical input v's open levels: the levels the
  // node's data hold, ordered by their mean residual, left up to a point,
  // and every other open level right.
  void level_candidates(tree& node, int v, const std::vector<int>& in,
                        std::vector<candidate>& options) const {
    if (splits_along_graph(v, tp_)) return;
    const std::set<int>& all = tp_.cat_levels->at(v);
    const level_set* open = node.cat_range(v);
    const std::set<int> levels =
        open == nullptr || open->size() < 2 ? all : std::set<int>(*open);
    std::map<int, std::pair<leaf_data, int>> by_level;
    for (int o : in) {
      auto& entry = by_level[x_cat(o, v)];
      entry.first.m += obs_[o].m;
      entry.first.theta += obs_[o].theta;
      entry.second += 1;
    }
    std::vector<std::pair<int, leaf_data>> present;
    std::vector<int> counts;
    for (const auto& entry : by_level) {
      present.emplace_back(entry.first, entry.second.first);
      counts.push_back(entry.second.second);
    }
    if (present.size() < 2) return;
    std::vector<std::size_t> order(present.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto mean = [&present](std::size_t j) {
      const leaf_data& d = present[j].second;
      return d.m > 0.0 ? d.theta / d.m : 0.0;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&mean](std::size_t a, std::size_t b) {
                       return mean(a) < mean(b);
                     });
    const leaf_data whole = total(in);
    std::vector<std::size_t> splits;
    std::vector<leaf_data> left_data;
    leaf_data left;
    int n_left = 0;
    const int n = static_cast<int>(in.size());
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
      left.m += present[order[k]].second.m;
      left.theta += present[order[k]].second.theta;
      n_left += counts[order[k]];
      if (n_left < min_leaf || n - n_left < min_leaf) continue;
      splits.push_back(k + 1);
      left_data.push_back(left);
    }
    std::vector<candidate> found;
    for (std::size_t j : spread(splits.size())) {
      std::set<int> to_left;
      for (std::size_t k = 0; k < splits[j]; ++k)
        to_left.insert(present[order[k]].first);
      candidate c;
      c.rule.is_aa = false;
      c.rule.is_cat = true;
      c.rule.v_cat = v;
      for (int level : levels)
        (to_left.count(level) ? c.rule.l_vals : c.rule.r_vals).insert(level);
      c.log_weight = log_ml(left_data[j]) + log_ml(whole - left_data[j]);
      found.push_back(std::move(c));
    }
    add(options, found, s_.p_cont + v);
  }

  const double s2_;
  tree_prior_info& tp_;
  const ensemble_side& s_;
  RNG& gen_;
  std::vector<leaf_data> obs_;
  // Scratch: which child each observation of the node being split goes to.
  std::vector<char> to_left_;
};

}  // namespace

input_orders order_inputs(const ensemble_side& s) {
  input_orders out;
  out.by_input.resize(static_cast<std::size_t>(s.p_cont));
  for (int v = 0; v < s.p_cont; ++v) {
    std::vector<int>& order = out.by_input[v];
    order.resize(static_cast<std::size_t>(s.n_obs));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&s, v](int a, int b) {
      return input_value(s, a, v) < input_value(s, b, v);
    });
  }
  return out;
}

void grow_from_root(tree& t, suff_stat_map& ss, double sigma,
                    tree_prior_info& tp, const ensemble_side& s,
                    const input_orders& orders, RNG& gen) {
  double* rp = s.rp + s.offset;
  const auto weight = [&s](int i) { return s.weight ? s.weight[i] : 1.0; };
  for (const auto& leaf : ss) {
    const double v = t.get_ptr(leaf.first)->mu;
    for (int i : leaf.second) rp[i] += weight(i) * v;
  }
  count_tree_rules(t, tp, s, -1);
  t.to_null();
  std::vector<int> all(static_cast<std::size_t>(s.n_obs));
  std::iota(all.begin(), all.end(), 0);
  grower(sigma, tp, s, gen).grow(t, t, all, orders.by_input);
  count_tree_rules(t, tp, s, 1);
  tree_traversal(ss, t, s);
  draw_leaves(t, ss, sigma, tp, s, gen);
  for (const auto& leaf : ss) {
    const double v = t.get_ptr(leaf.first)->mu;
    for (int i : leaf.second) rp[i] -= weight(i) * v;
  }
}
