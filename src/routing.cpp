#include "routing.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "level_table.h"

namespace {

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

void append_split(const std::vector<int>& obs, const rule_t& rule,
                  const ensemble_side& s, std::vector<int>& left,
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
