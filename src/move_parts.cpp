#include "move_parts.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "level_table.h"

namespace {

// The file's short name for the record.
using side = ensemble_side;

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

}  // namespace

namespace move_parts {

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

}  // namespace move_parts
