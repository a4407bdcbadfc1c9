// Grow-from-root sweeps: the split they find where the data hold one, and
// the state they leave, which the chain's moves must be able to go on from.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "chain.h"
#include "fit_args.h"
#include "harness.h"
#include "model.h"
#include "rng.h"
#include "rule.h"
#include "sampler.h"
#include "tree.h"
#include "warm_start.h"

namespace {

// 80 units, the last 40 treated. The prognostic trees see x1 (uniform
// cutpoints), x2 (listed cutpoints -0.5, 0, 0.5) and a factor of four
// levels; the effect trees see x1 of the treated.
const char* kArgs = R"(local({
  set.seed(11)
  n <- 80
  x1 <- runif(n, -1, 1)
  x2 <- runif(n, -1, 1)
  f <- rep(0:3, 20)
  list(y = rep(0, n), z = rep(0:1, each = 40),
       x_cont_mu = rbind(x1, x2), x_cat_mu = rbind(f),
       x_cont_tau = rbind(x1[41:80]), x_cat_tau = matrix(0L, 1, 1),
       unif_cuts_mu = c(TRUE, FALSE), unif_cuts_tau = TRUE,
       cutpoints_mu = list(NULL, c(-0.5, 0, 0.5)), cutpoints_tau = list(NULL),
       levels_mu = list(0:3), levels_tau = NULL, graph_mu = FALSE,
       graph_tau = logical(0), cut_type = c(0L, 0L), edges_mu = NULL,
       edges_tau = NULL, sparse = FALSE, a_u = 0.5, b_u = 1, mu0 = c(0, 0),
       leaf_sd = c(1, 1), lambda = 1, nu = 3, n_trees_mu = 2L,
       n_trees_tau = 1L, n_draws = 1L, n_burn = 0L, thin = 1L,
       verbose = FALSE, print_every = 100L)
}))";

struct step_case {
  std::string name;
  bool tau;
  // The step's size at each unit of the side, from its inputs.
  double (*step)(double x1, double x2, int level);
  // Whether the root's rule is the step.
  bool (*found)(const tree& root);
};

double unit_input(const ensemble_side& s, int i, int v) {
  return s.cont_cols[static_cast<std::ptrdiff_t>(v) * s.n_obs + i];
}

}  // namespace

TEST(WarmStart, FindsTheSplitInTheDataAndLeavesAStateTheChainGoesOnFrom) {
  // Faults caught: the new fit left out of the residuals (every residual
  // off by its leaf's value), the old tree's rules left in the counters
  // (var_count 3 for 1), listed cutpoints taken whatever the node's range
  // (a root at 0.5, which the rule prior cannot draw there).
  const std::vector<step_case> cases = {
      {"uniform cutpoints", false,
       [](double x1, double, int) { return x1 > 0.2 ? 3.0 : 0.0; },
       [](const tree& r) {
         return r.rule.is_aa && r.rule.v_aa == 0 &&
                std::fabs(r.rule.c - 0.2) < 0.1;
       }},
      {"listed cutpoints", false,
       [](double, double x2, int) { return x2 >= 0 ? 3.0 : 0.0; },
       [](const tree& r) {
         return r.rule.is_aa && r.rule.v_aa == 1 && r.rule.c == 0.0;
       }},
      // At the root the prior offers only the listed cutpoint strictly
      // inside the outer two, 0; 0.5 comes one split further down.
      {"listed cutpoints the root is not offered", false,
       [](double, double x2, int) { return x2 >= 0.5 ? 3.0 : 0.0; },
       [](const tree& r) {
         return r.rule.is_aa && r.rule.v_aa == 1 && r.rule.c == 0.0 && r.r->l &&
                r.r->rule.is_aa && r.r->rule.v_aa == 1 && r.r->rule.c == 0.5;
       }},
      {"levels", false,
       [](double, double, int level) { return level % 2 == 1 ? 3.0 : 0.0; },
       [](const tree& r) {
         const std::set<int> l = r.rule.l_vals, rv = r.rule.r_vals;
         return r.rule.is_cat &&
                ((l == std::set<int>{0, 2} && rv == std::set<int>{1, 3}) ||
                 (l == std::set<int>{1, 3} && rv == std::set<int>{0, 2}));
       }},
      {"effect trees, treated units only", true,
       [](double x1, double, int) { return x1 > 0.2 ? 3.0 : 0.0; },
       [](const tree& r) {
         return r.rule.is_aa && r.rule.v_aa == 0 &&
                std::fabs(r.rule.c - 0.2) < 0.1;
       }},
  };
  for (const step_case& k : cases) {
    SCOPED_TRACE(k.name);
    const Rcpp::List list(r_eval(kArgs));
    const fit_args a = args_from_list(list);
    fit_model m;
    read_model(a, m);
    forest f;
    interrupt_pacer pacer;
    plant_forest(a, m, f, pacer);
    chain_position pos;
    chain_parts c{m, f, pos, ensembles()};
    start_chain(c, a, false);
    const ensemble_side& s = k.tau ? c.e.tau : c.e.mu;
    tree_prior_info& tp = k.tau ? m.tau_pi : m.mu_pi;
    tree& t = k.tau ? f.tau_trees[0] : f.mu_trees[0];
    suff_stat_map& ss = k.tau ? f.tau_ss[0] : f.mu_ss[0];
    set_seed(5);
    Rcpp::RNGScope scope;
    RNG gen;
    // The tree starts split on its first input at 0.5, leaves 0.7 and -0.4,
    // and the residuals are those of the step (with a little noise) less
    // that fit: regrowing must take out both leaves and both counts.
    rule_t start;
    start.c = 0.5;
    t.birth(1, start);
    t.l->mu = 0.7;
    t.r->mu = -0.4;
    count_tree_rules(t, tp, s, 1);
    tree_traversal(ss, t, s);
    std::vector<double> data(s.n_obs);
    for (int i = 0; i < s.n_obs; ++i) {
      const double x1 = unit_input(s, i, 0);
      const double x2 = k.tau ? 0.0 : unit_input(s, i, 1);
      const int level = k.tau ? 0 : s.cat_cols[i];
      data[i] = k.step(x1, x2, level) + gen.normal(0.0, 0.05);
      s.rp[s.offset + i] = data[i] - (x1 < 0.5 ? 0.7 : -0.4);
    }
    grow_from_root(t, ss, 0.1, tp, s, order_inputs(s), gen);

    ASSERT_TRUE(t.l != nullptr);
    EXPECT_TRUE(k.found(t));
    // The map is the tree's, every leaf holds at least five units, and the
    // residuals are the data less the new leaves' values.
    suff_stat_map rebuilt;
    tree_traversal(rebuilt, t, s);
    EXPECT_EQ(rebuilt, ss);
    for (const auto& leaf : ss) {
      EXPECT_GE(leaf.second.size(), 5u);
      const double v = t.get_ptr(leaf.first)->mu;
      for (int i : leaf.second)
        EXPECT_NEAR(s.rp[s.offset + i], data[i] - v, 1e-12);
    }
    // Each rule is one the rule prior could draw at its node, and the
    // counters hold the ensemble's rules.
    std::vector<tree*> nodes;
    t.get_nodes(nodes);
    std::vector<int> by_input(tp.var_count->size(), 0);
    for (tree* node : nodes) {
      if (!node->l) continue;
      EXPECT_TRUE(std::isfinite(log_rule_prior(*node, tp)))
          << "node " << node->get_nid();
      by_input[node->rule.is_aa ? node->rule.v_aa
                                : s.p_cont + node->rule.v_cat]++;
    }
    EXPECT_EQ(*tp.var_count, by_input);
    EXPECT_EQ(*tp.rule_count, static_cast<int>(nodes.size()) - t.get_nbots());
  }
}
