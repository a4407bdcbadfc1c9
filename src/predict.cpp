#include "predict.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "level_table.h"
#include "parse.h"
#include "tree.h"
#include "tree_strings.h"

namespace {

// Trees fitted on other data can name inputs that these data lack, and
// evaluating such a rule would read past an observation's inputs. With no
// inputs of a kind there is nothing to read past: routing reports the rule
// and yields NaN instead.
void check_input_index(int v, int p, const std::string& kind) {
  if (p > 0 && (v < 0 || v >= p)) {
    Rcpp::stop("tree string names " + kind + " input " + std::to_string(v) +
               " but only " + std::to_string(p) + " " + kind +
               " inputs were given");
  }
}

void check_rule_inputs(std::vector<tree>& trees, int p_cont, int p_cat) {
  std::vector<tree*> nodes;
  for (tree& t : trees) {
    nodes.clear();
    t.get_nodes(nodes);
    for (const tree* node : nodes) {
      if (!node->l) continue;
      const rule_t& rule = node->rule;
      if (rule.is_aa) {
        check_input_index(rule.v_aa, p_cont, "continuous");
      } else if (rule.is_cat) {
        check_input_index(rule.v_cat, p_cat, "categorical");
      } else {
        for (const auto& weight : rule.rc_weight) {
          check_input_index(weight.first, p_cont, "continuous");
        }
      }
    }
  }
}

// A draw's trees flattened for reading every observation: nodes in one array,
// the two children of a split next to each other, categorical rules as level
// tables. Reused from draw to draw so that reading allocates nothing once the
// arrays have grown.
enum node_kind : unsigned char {
  leaf,
  continuous,   // axis-aligned
  categorical,  // level table
  level_sets,   // categorical with levels too far apart for a table
  combination,  // random linear combination
  unroutable    // every observation reaching it fails to route
};

struct flat_node {
  double c = std::numeric_limits<double>::quiet_NaN();  // cutpoint
  double value = 0.0;                                   // of a leaf
  int v_cont = 0;     // continuous input read (0 when none)
  int v_cat = 0;      // categorical input read (0 when none)
  int left = 0;       // left child; the right child follows it; a leaf: itself
  int lo = 0;         // level at table position 0; first term of a combination
  unsigned size = 0;  // table length; number of terms of a combination
  int table = 0;      // offset of the level table
  node_kind kind = leaf;
  bool split = false;
  const rule_t* rule = nullptr;  // for level_sets
};

struct flat_tree {
  int root = 0;
  int depth = 0;
  int end = 0;  // one past the tree's last node
  // Only continuous and categorical table rules, which route without a
  // branch, one node at a time over all observations.
  bool uniform = true;
};

struct flat_forest {
  std::vector<flat_node> nodes;
  std::vector<flat_tree> trees;
  std::vector<unsigned char> tables;
  std::vector<std::pair<int, double>> terms;
  std::vector<std::pair<const tree*, int>> pending;
};

void flatten_rule(flat_forest& forest, flat_node& node, const rule_t& rule,
                  int p_cont, int p_cat) {
  if (rule.is_aa && rule.is_cat) {
    node.kind = unroutable;
  } else if (rule.is_aa) {
    // A NaN cutpoint routes nobody.
    node.kind = p_cont > 0 && !std::isnan(rule.c) ? continuous : unroutable;
    node.v_cont = rule.v_aa;
    node.c = rule.c;
  } else if (rule.is_cat) {
    node.kind = p_cat > 0 ? categorical : unroutable;
    node.v_cat = rule.v_cat;
    if (node.kind == unroutable ||
        (rule.l_vals.empty() && rule.r_vals.empty())) {
      return;  // an empty table routes nobody
    }
    const level_range range = range_of(rule);
    if (!range.tabled) {
      node.kind = level_sets;
      node.rule = &rule;
      return;
    }
    node.lo = range.lo;
    node.size = static_cast<unsigned>(range.width);
    node.table = static_cast<int>(forest.tables.size());
    forest.tables.resize(forest.tables.size() + node.size, 0);
    fill_level_table(rule, range, forest.tables.data() + node.table);
  } else {
    node.kind = p_cont > 0 ? combination : unroutable;
    node.c = rule.c;
    node.lo = static_cast<int>(forest.terms.size());
    node.size = static_cast<unsigned>(rule.rc_weight.size());
    for (const auto& term : rule.rc_weight) forest.terms.push_back(term);
  }
}

// Children are laid out breadth first, each pair next to each other.
void flatten(flat_forest& forest, const std::vector<tree>& trees, int p_cont,
             int p_cat) {
  forest.nodes.clear();
  forest.trees.clear();
  forest.tables.clear();
  forest.terms.clear();
  for (const tree& t : trees) {
    flat_tree ft;
    ft.root = static_cast<int>(forest.nodes.size());
    forest.nodes.emplace_back();
    auto& pending = forest.pending;
    pending.clear();
    pending.emplace_back(&t, ft.root);
    // pending[0, level_end) holds the nodes down to depth `level`.
    std::size_t level_end = 1;
    int level = 0;
    for (std::size_t next = 0; next < pending.size(); ++next) {
      if (next == level_end) {
        ++level;
        level_end = pending.size();
      }
      const tree* source = pending[next].first;
      const int index = pending[next].second;
      if (!source->l) {
        flat_node& node = forest.nodes[index];
        node.kind = leaf;
        node.value = source->mu;
        node.left = index;
        continue;
      }
      ft.depth = std::max(ft.depth, level + 1);
      const int left = static_cast<int>(forest.nodes.size());
      forest.nodes.emplace_back();
      forest.nodes.emplace_back();
      flat_node& node = forest.nodes[index];
      node.split = true;
      node.left = left;
      flatten_rule(forest, node, source->rule, p_cont, p_cat);
      ft.uniform &= node.kind == continuous || node.kind == categorical;
      pending.emplace_back(source->l.get(), left);
      pending.emplace_back(source->r.get(), left + 1);
    }
    ft.end = static_cast<int>(forest.nodes.size());
    forest.trees.push_back(ft);
  }
}

// Where the observations' inputs are: row i starts at i * stride.
struct inputs {
  const double* x_cont;
  std::size_t cont_stride;
  const int* x_cat;
  std::size_t cat_stride;
};

// One split node j of a uniform tree over all observations: those at j
// (every one, for the root) move to the child their input picks, the others
// stay. Sets bad when an observation at j cannot be routed.
template <bool Root>
void split_continuous(int* at, std::size_t n, int j, const flat_node& node,
                      const inputs& in, bool& bad) {
  const double* x = in.x_cont + node.v_cont;
  const std::size_t stride = in.cont_stride;
  const double c = node.c;
  const int left = node.left;
  bool fails = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = x[i * stride];
    const int to = left + static_cast<int>(xi >= c);
    // The cutpoints of uniform trees are numbers: only a NaN input fails.
    if constexpr (Root) {
      fails |= std::isnan(xi);
      at[i] = to;
    } else {
      const bool here = at[i] == j;
      fails |= here & std::isnan(xi);
      at[i] = here ? to : at[i];
    }
  }
  bad |= fails;
}

template <bool Root>
void split_categorical(int* at, std::size_t n, int j, const flat_node& node,
                       const unsigned char* tables, const inputs& in,
                       bool& bad) {
  const int* x = in.x_cat + node.v_cat;
  const std::size_t stride = in.cat_stride;
  const unsigned lo = static_cast<unsigned>(node.lo);
  const unsigned size = node.size;
  const unsigned char* table = tables + node.table;
  const int left = node.left;
  bool fails = false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned offset = static_cast<unsigned>(x[i * stride]) - lo;
    const unsigned code = offset < size ? table[offset] : 0u;
    const int to = left + static_cast<int>(code == in_right);
    // A level in neither set or in both fails.
    if constexpr (Root) {
      fails |= code - 1u > 1u;
      at[i] = to;
    } else {
      const bool here = at[i] == j;
      fails |= here & (code - 1u > 1u);
      at[i] = here ? to : at[i];
    }
  }
  bad |= fails;
}

// A uniform tree node by node: children follow their parents in the flat
// layout, so one pass over the tree's nodes in order routes everybody. at[]
// holds each observation's node.
bool add_uniform_tree(double* fit, std::size_t n, const flat_tree& t,
                      const flat_forest& forest, const inputs& in, int* at) {
  const flat_node* nodes = forest.nodes.data();
  const unsigned char* tables = forest.tables.data();
  bool bad = false;
  for (int j = t.root; j < t.end; ++j) {
    const flat_node& node = nodes[j];
    if (!node.split) continue;
    const bool root = j == t.root;
    if (node.kind == continuous) {
      if (root) split_continuous<true>(at, n, j, node, in, bad);
      else split_continuous<false>(at, n, j, node, in, bad);
    } else if (root) {
      split_categorical<true>(at, n, j, node, tables, in, bad);
    } else {
      split_categorical<false>(at, n, j, node, tables, in, bad);
    }
  }
  for (std::size_t i = 0; i < n; ++i) fit[i] += nodes[at[i]].value;
  return !bad;
}

// Single splits, most of the trees, with the rule held in locals.
bool add_continuous_stump(double* fit, std::size_t n, const flat_tree& t,
                          const flat_forest& forest, const inputs& in) {
  const flat_node& root = forest.nodes[t.root];
  const double c = root.c;
  const double left = forest.nodes[root.left].value;
  const double right = forest.nodes[root.left + 1].value;
  const double* x = in.x_cont + root.v_cont;
  const std::size_t stride = in.cont_stride;
  bool bad = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = x[i * stride];
    bad |= std::isnan(xi);
    fit[i] += xi >= c ? right : left;
  }
  return !bad;
}

bool add_categorical_stump(double* fit, std::size_t n, const flat_tree& t,
                           const flat_forest& forest, const inputs& in) {
  const flat_node& root = forest.nodes[t.root];
  const unsigned lo = static_cast<unsigned>(root.lo);
  const unsigned size = root.size;
  const unsigned char* table = forest.tables.data() + root.table;
  const double leaves[2] = {forest.nodes[root.left].value,
                            forest.nodes[root.left + 1].value};
  const int* x = in.x_cat + root.v_cat;
  const std::size_t stride = in.cat_stride;
  bool bad = false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned offset = static_cast<unsigned>(x[i * stride]) - lo;
    const unsigned code = offset < size ? table[offset] : 0u;
    bad |= code - 1u > 1u;
    fit[i] += leaves[code == in_right];
  }
  return !bad;
}

// Below the cutpoint to the left child, at or above it to the right one;
// false when neither holds (a NaN).
inline bool compare_step(double x, double c, int left, int& k) {
  if (x < c) {
    k = left;
  } else if (x >= c) {
    k = left + 1;
  } else {
    return false;
  }
  return true;
}

// Routing with every rule kind, one observation at a time; false when the
// observation cannot be routed.
bool route(const flat_forest& forest, int k, const double* xc, const int* xk,
           double& value) {
  for (;;) {
    const flat_node& node = forest.nodes[k];
    switch (node.kind) {
      case leaf:
        value = node.value;
        return true;
      case continuous:
        if (!compare_step(xc[node.v_cont], node.c, node.left, k)) return false;
        break;
      case categorical: {
        const unsigned offset = static_cast<unsigned>(xk[node.v_cat]) -
                                static_cast<unsigned>(node.lo);
        const unsigned code =
            offset < node.size ? forest.tables[node.table + offset] : 0u;
        if (code != in_left && code != in_right) return false;
        k = node.left + (code == in_right ? 1 : 0);
        break;
      }
      case level_sets: {
        const int level = xk[node.v_cat];
        const bool l = node.rule->l_vals.count(level) > 0;
        const bool r = node.rule->r_vals.count(level) > 0;
        if (l == r) return false;
        k = node.left + (r ? 1 : 0);
        break;
      }
      case combination: {
        double s = 0.0;
        const auto* term = forest.terms.data() + node.lo;
        for (unsigned j = 0; j < node.size; ++j) {
          s += xc[term[j].first] * term[j].second;
        }
        if (!compare_step(s, node.c, node.left, k)) return false;
        break;
      }
      case unroutable:
        return false;
    }
  }
}

// The ensemble fit tree by tree over all observations. Each fit[i] still
// starts at 0 and adds the trees in their order, so the sums are those of the
// observation-by-observation fit. Returns false, printing nothing, when some
// observation cannot be routed.
bool fit_flat(std::vector<double>& fit, const flat_forest& forest,
              const double* x_cont, int p_cont, const int* x_cat, int p_cat) {
  constexpr std::size_t block = 256;
  const std::size_t n = fit.size();
  std::fill(fit.begin(), fit.end(), 0.0);
  // Uniform steps read both kinds of input; an absent kind reads a zero.
  static const double no_cont = 0.0;
  static const int no_cat = 0;
  const inputs all = {x_cont ? x_cont : &no_cont,
                      x_cont ? static_cast<std::size_t>(p_cont) : 0,
                      x_cat ? x_cat : &no_cat,
                      x_cat ? static_cast<std::size_t>(p_cat) : 0};
  // Observations go in blocks whose inputs stay in the nearest cache while
  // every tree passes over them.
  int at[block];
  // A draw of 200 trees over 200,000 observations takes a quarter of a
  // second (seconds under a sanitizer): an interrupt is looked for every
  // 64 blocks, a few milliseconds of work, at a tenth of a microsecond each.
  constexpr std::size_t blocks_per_check = 64;
  for (std::size_t first = 0; first < n; first += block) {
    if ((first / block) % blocks_per_check == blocks_per_check - 1) {
      Rcpp::checkUserInterrupt();
    }
    const std::size_t m = std::min(block, n - first);
    double* f = fit.data() + first;
    const inputs in = {all.x_cont + first * all.cont_stride, all.cont_stride,
                       all.x_cat + first * all.cat_stride, all.cat_stride};
    for (const flat_tree& t : forest.trees) {
      bool routed = true;
      if (t.depth == 0) {
        const double value = forest.nodes[t.root].value;
        for (std::size_t i = 0; i < m; ++i) f[i] += value;
      } else if (!t.uniform) {
        for (std::size_t i = 0; i < m && routed; ++i) {
          double value = 0.0;
          routed = route(forest, t.root, in.x_cont + i * in.cont_stride,
                         in.x_cat + i * in.cat_stride, value);
          f[i] += value;
        }
      } else if (t.depth == 1) {
        routed = forest.nodes[t.root].kind == continuous
                     ? add_continuous_stump(f, m, t, forest, in)
                     : add_categorical_stump(f, m, t, forest, in);
      } else {
        routed = add_uniform_tree(f, m, t, forest, in, at);
      }
      if (!routed) return false;
    }
  }
  return true;
}

}  // namespace

// The sum of the trees for each observation in turn, each tree routing by
// itself: when an observation reaches no leaf, its tree prints why and adds
// NaN, so the reports come out in observation order.
void evaluate_each(std::vector<double>& fit, std::vector<tree>& trees,
                   const double* x_cont, int p_cont, const int* x_cat,
                   int p_cat) {
  for (std::size_t i = 0; i < fit.size(); ++i) {
    const double* xc =
        x_cont ? x_cont + static_cast<std::ptrdiff_t>(i) * p_cont : nullptr;
    const int* xk =
        x_cat ? x_cat + static_cast<std::ptrdiff_t>(i) * p_cat : nullptr;
    fit[i] = 0.0;
    for (tree& t : trees) fit[i] += t.evaluate(xc, xk);
  }
}

reading_inputs::reading_inputs(
    const Rcpp::NumericMatrix& X_cont, const Rcpp::IntegerMatrix& X_cat,
    const Rcpp::Nullable<Rcpp::List>& cat_levels_list) {
  parse_training_data(n, p_cont, p_cat, X_cont, X_cat);
  if (p_cat > 0 && cat_levels_list.isNotNull()) {
    parse_cat_levels(cat_levels, K, p_cat, Rcpp::List(cat_levels_list.get()));
  }
  // Only the side of the ensemble being read is filled; the matrices are
  // used in place, one column per observation.
  x_cont = p_cont > 0 ? X_cont.begin() : nullptr;
  x_cat = p_cat > 0 ? X_cat.begin() : nullptr;
  tree_pi.K = &K;
  tree_pi.cat_levels = &cat_levels;
}

struct ensemble_reader::state {
  flat_forest forest;
  std::vector<double> fit;
};

ensemble_reader::ensemble_reader(const reading_inputs& in)
    : in_(in), s_(std::make_unique<state>()) {
  s_->fit.assign(static_cast<std::size_t>(in.n), 0.0);
}

ensemble_reader::~ensemble_reader() = default;

const std::vector<double>& ensemble_reader::fit(std::vector<tree>& trees) {
  check_rule_inputs(trees, in_.p_cont, in_.p_cat);
  flatten(s_->forest, trees, in_.p_cont, in_.p_cat);
  // An observation that cannot be routed is reported by the tree, for each
  // observation in turn: the observation-by-observation fit redoes the draw
  // so that the reports come out in that order.
  if (!fit_flat(s_->fit, s_->forest, in_.x_cont, in_.p_cont, in_.x_cat,
                in_.p_cat)) {
    evaluate_each(s_->fit, trees, in_.x_cont, in_.p_cont, in_.x_cat, in_.p_cat);
  }
  return s_->fit;
}

void read_stored_draws(
    const Rcpp::List& tree_draws, const Rcpp::NumericMatrix& X_cont,
    const Rcpp::IntegerMatrix& X_cat,
    const Rcpp::Nullable<Rcpp::List>& cat_levels_list, int print_every,
    const std::function<void(int nd, int n)>& start,
    const std::function<void(int d, const std::vector<double>& fit)>& use_fit) {
  // The number of trees per draw comes from the first draw, and the progress
  // test divides by print_every.
  if (tree_draws.size() == 0) {
    Rcpp::stop("tree_draws is empty: it must hold at least one draw of tree "
               "strings");
  }
  if (print_every < 1) {
    Rcpp::stop("print_every must be at least 1, got " +
               std::to_string(print_every));
  }

  set_str_conversion conversion;
  reading_inputs in(X_cont, X_cat, cat_levels_list);

  const int nd = tree_draws.size();
  const int M = Rcpp::as<Rcpp::CharacterVector>(tree_draws[0]).size();
  Rcpp::Rcout << "nd = " << nd << " M = " << M << " n = " << in.n
              << " p_cont = " << in.p_cont << " p_cat = " << in.p_cat
              << std::endl;
  start(nd, in.n);

  ensemble_reader reader(in);
  for (int d = 0; d < nd; ++d) {
    if (d % print_every == 0) {
      Rcpp::Rcout << "  Iteration: " << d << " of " << nd << std::endl;
      Rcpp::checkUserInterrupt();
    }
    Rcpp::CharacterVector strings =
        Rcpp::as<Rcpp::CharacterVector>(tree_draws[d]);
    if (strings.size() != M) {
      Rcpp::Rcout << "iter = " << d << " # tree strings = " << strings.size()
                  << std::endl;
      Rcpp::stop("Unexpected number of tree strings!");
    }
    std::vector<tree> trees(M);
    for (int m = 0; m < M; ++m) {
      std::string tree_string = Rcpp::as<std::string>(strings[m]);
      read_tree(trees[m], tree_string, in.tree_pi, conversion);
    }
    use_fit(d, reader.fit(trees));
  }
}

// [[Rcpp::export(name = ".orvex_predict")]]
arma::mat predict_kestrum(Rcpp::List tree_draws, Rcpp::NumericMatrix X_cont,
                          Rcpp::IntegerMatrix X_cat, bool is_tau, double y_mean,
                          double y_sd,
                          Rcpp::Nullable<Rcpp::List> cat_levels_list,
                          bool verbose, int print_every) {
  // The sizes and progress lines are printed whatever verbose says.
  static_cast<void>(verbose);
  arma::mat result;
  read_stored_draws(
      tree_draws, X_cont, X_cat, cat_levels_list, print_every,
      [&](int nd, int n) { result.zeros(nd, n); },
      [&](int d, const std::vector<double>& fit) {
        for (std::size_t i = 0; i < fit.size(); ++i) result(d, i) = fit[i];
      });
  for (double& entry : result) {
    entry *= y_sd;
    if (!is_tau) entry += y_mean;
  }
  return result;
}
