#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "model.h"
#include "rng.h"
#include "rule_builders.h"
#include "sampler.h"
#include "tempering.h"
#include "tree.h"
#include "updates.h"

namespace {

enum class side { mu, tau };
const char* name(side s) { return s == side::mu ? "mu" : "tau"; }

// Owns what a data_info points to. Inputs are row-major per observation.
struct data_set {
  int n_control = 0;
  int n_treat = 0;
  int p_cont_mu = 0, p_cat_mu = 0, p_cont_tau = 0, p_cat_tau = 0;
  std::vector<double> x_cont_mu, x_cont_tau, rp;
  std::vector<int> x_cat_mu, x_cat_tau, z;
  data_info di;

  data_info& info() {
    di.n = n_control + n_treat;
    di.n_control = n_control;
    di.n_treat = n_treat;
    di.p_cont_mu = p_cont_mu;
    di.p_cat_mu = p_cat_mu;
    di.p_mu = p_cont_mu + p_cat_mu;
    di.p_cont_tau = p_cont_tau;
    di.p_cat_tau = p_cat_tau;
    di.p_tau = p_cont_tau + p_cat_tau;
    di.z = z.empty() ? nullptr : z.data();
    di.x_cont_mu = x_cont_mu.empty() ? nullptr : x_cont_mu.data();
    di.x_cat_mu = x_cat_mu.empty() ? nullptr : x_cat_mu.data();
    di.x_cont_tau = x_cont_tau.empty() ? nullptr : x_cont_tau.data();
    di.x_cat_tau = x_cat_tau.empty() ? nullptr : x_cat_tau.data();
    di.rp = rp.empty() ? nullptr : rp.data();
    return di;
  }
};

// One continuous input of the side a tree sees, holding xs, with the
// residuals r of the observations it sees. The tau form puts one control
// observation (residual 99, which must never be read) in front.
data_set one_input(side s, const std::vector<double>& xs,
                   const std::vector<double>& r) {
  data_set d;
  const int m = static_cast<int>(xs.size());
  if (s == side::mu) {
    d.n_treat = 0;
    d.n_control = m;
    d.p_cont_mu = 1;
    d.x_cont_mu = xs;
    d.rp = r;
    d.z.assign(m, 0);
  } else {
    d.n_control = 1;
    d.n_treat = m;
    d.p_cont_mu = 1;
    d.x_cont_mu.assign(m + 1, 0.0);
    d.p_cont_tau = 1;
    d.x_cont_tau = xs;
    d.rp = {99.0};
    d.rp.insert(d.rp.end(), r.begin(), r.end());
    d.z.assign(m + 1, 1);
    d.z[0] = 0;
  }
  return d;
}

// Owns what a tree_prior_info points to.
struct ensemble {
  std::vector<double> theta;
  std::vector<int> var_count;
  int rule_count = 0, rc_var_count = 0, rc_rule_count = 0;
  double prob_rc = 0.0, theta_rc = 0.0;
  std::vector<int> K, unif_cuts, graph_split;
  std::vector<std::set<int>> cat_levels;
  std::vector<std::vector<unsigned int>> adj_support;
  std::vector<std::set<double>> cutpoints;
  tree_prior_info tp;

  // p_cont continuous inputs (uniform cutpoints unless a set is given) and
  // categorical inputs with the given numbers of levels.
  ensemble(int p_cont, const std::vector<int>& levels,
           const std::vector<std::set<double>>& cuts = {}) {
    const int p = p_cont + static_cast<int>(levels.size());
    theta.assign(p, 1.0 / p);
    var_count.assign(p, 0);
    unif_cuts.assign(p_cont, 1);
    cutpoints.assign(p_cont, {});
    for (int j = 0; j < p_cont && j < static_cast<int>(cuts.size()); ++j) {
      if (!cuts[j].empty()) {
        unif_cuts[j] = 0;
        cutpoints[j] = cuts[j];
      }
    }
    for (int k : levels) {
      K.push_back(k);
      std::set<int> all;
      for (int l = 0; l < k; ++l) all.insert(l);
      cat_levels.push_back(all);
      graph_split.push_back(0);
      adj_support.push_back({});
    }
  }

  tree_prior_info& info() {
    tp.theta = &theta;
    tp.var_count = &var_count;
    tp.rule_count = &rule_count;
    tp.K = &K;
    tp.cat_levels = &cat_levels;
    tp.adj_support = &adj_support;
    tp.unif_cuts = unif_cuts.empty() ? nullptr : unif_cuts.data();
    tp.cutpoints = &cutpoints;
    tp.graph_split = graph_split.empty() ? nullptr : graph_split.data();
    tp.prob_rc = &prob_rc;
    tp.theta_rc = &theta_rc;
    tp.rc_var_count = &rc_var_count;
    tp.rc_rule_count = &rc_rule_count;
    return tp;
  }
};

std::vector<int> leaf_ids(tree& t) {
  std::vector<tree*> bots;
  t.get_bots(bots);
  std::vector<int> ids;
  for (tree* b : bots) ids.push_back(b->get_nid());
  return ids;
}

// The side of the data that the trees of ensemble s read.
ensemble_side on(side s, const data_info& di) {
  return s == side::mu ? mu_side(di) : tau_side(di);
}

void traverse(side s, suff_stat_map& ss, tree& t, data_info& di) {
  tree_traversal(ss, t, on(s, di));
}

// Integrated log-likelihood of a leaf holding residuals r, from the
// conjugate normal model, without the terms every leaf shares.
double leaf_lil(const std::vector<double>& r, double sigma, double tau,
                double mu0) {
  const double P = r.size() / (sigma * sigma) + 1 / (tau * tau);
  double Theta = mu0 / (tau * tau);
  for (double x : r) Theta += x / (sigma * sigma);
  return -0.5 * std::log(P) + 0.5 * Theta * Theta / P;
}

double split_prob(int depth) { return 0.95 / std::pow(1.0 + depth, 2.0); }

// Log prior ratio of splitting a leaf at depth d into two leaves.
double log_prior_split(int d) {
  return std::log(split_prob(d)) + 2 * std::log(1 - split_prob(d + 1)) -
         std::log(1 - split_prob(d));
}

}  // namespace

TEST(LeafLikelihood, WorkedValuesListOrderAndTauIndexing) {
  struct lil_case {
    side s;
    std::vector<double> r;  // residuals of the observations the side sees
    std::vector<int> list;
    double sigma, tau, mu0;
    double expected;
  };
  // Residuals 1, 2, 4 over sigma^2 = 9, divided one by one and summed in
  // order, differ in the last bit from 7 / 9.
  const double theta_147 = 1.0 / 9 + 2.0 / 9 + 4.0 / 9;
  const double p_147 = 3.0 / 9 + 1;
  const lil_case cases[] = {
      // One residual 2: P = 2, Theta = 2.
      {side::mu, {2.0}, {0}, 1.0, 1.0, 0.0, -0.5 * std::log(2.0) + 1},
      {side::tau, {2.0}, {0}, 1.0, 1.0, 0.0, -0.5 * std::log(2.0) + 1},
      {side::tau, {5.0, 2.0}, {1}, 1.0, 1.0, 0.0, -0.5 * std::log(2.0) + 1},
      // An empty leaf gives its prior's value.
      {side::mu,
       {},
       {},
       1.0,
       0.5,
       0.3,
       -0.5 * std::log(1 / 0.25) +
           0.5 * (0.3 / 0.25) * (0.3 / 0.25) / (1 / 0.25)},
      // Summed in list order: 1e16 cancels before 1 is added.
      {side::mu,
       {1.0, 1e16, -1e16},
       {1, 2, 0},
       1.0,
       1.0,
       0.0,
       -0.5 * std::log(4.0) + 0.5 * 1.0 / 4},
      {side::mu,
       {1.0, 2.0, 4.0},
       {0, 1, 2},
       3.0,
       1.0,
       0.0,
       -0.5 * std::log(p_147) + 0.5 * theta_147 * theta_147 / p_147},
  };
  ASSERT_NE(theta_147, 7.0 / 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.s));
    data_set d = one_input(c.s, std::vector<double>(c.r.size(), 0.0), c.r);
    ensemble e(1, {});
    e.tp.tau = c.tau;
    e.tp.mu0 = c.mu0;
    suff_stat_map ss = {{5, c.list}};
    EXPECT_EQ(compute_lil(ss, 5, c.sigma, e.info(), on(c.s, d.info())),
              c.expected);
  }
  data_set d = one_input(side::mu, {0.0}, {2.0});
  ensemble e(1, {});
  suff_stat_map ss = {{5, {0}}};
  EXPECT_EQ(error_message(
                [&] { compute_lil(ss, 4, 1.0, e.info(), mu_side(d.info())); }),
            "[compute_lil]: did not find node in suff stat map!");
}

TEST(LeafDraws, OneNormalPerLeafInAscendingId) {
  for (side s : {side::mu, side::tau}) {
    SCOPED_TRACE(name(s));
    // Leaves 2, 6, 7 hold {0}, {} and {1, 2}.
    tree t;
    t.birth(1, aa_rule(0, 0.0));
    t.birth(3, aa_rule(0, 0.5));
    t.mu = 42.0;
    data_set d = one_input(s, {-0.5, 0.7, 0.8}, {2.0, 1.0, 3.0});
    ensemble e(1, {});
    e.tp.tau = 1.0;
    e.tp.mu0 = 0.0;
    suff_stat_map ss = {{7, {2, 1}}, {2, {0}}, {6, {}}};
    RNG gen;
    set_seed(11);
    {
      Rcpp::RNGScope scope;
      draw_leaves(t, ss, 1.0, e.info(), on(s, d.info()), gen);
    }
    const double next = r_numbers("runif(1)")[0];
    const auto z = r_numbers("set.seed(11); rnorm(3)");
    // Leaf 2: P = 2, Theta = 2. Leaf 6: the prior. Leaf 7: P = 3, Theta = 4.
    EXPECT_DOUBLE_EQ(t.get_ptr(2)->mu, 1.0 + std::sqrt(0.5) * z[0]);
    EXPECT_DOUBLE_EQ(t.get_ptr(6)->mu, 0.0 + 1.0 * z[1]);
    EXPECT_DOUBLE_EQ(t.get_ptr(7)->mu, 4.0 / 3 + std::sqrt(1.0 / 3) * z[2]);
    EXPECT_EQ(t.mu, 42.0);
    EXPECT_EQ(next, r_numbers("runif(1)")[0]);
    EXPECT_EQ((suff_stat_map{{2, {0}}, {6, {}}, {7, {2, 1}}}), ss);

    suff_stat_map stale = {{2, {0}}, {5, {}}};
    EXPECT_EQ(
        error_message([&] {
          draw_leaves(t, stale, 1.0, e.info(), on(s, d.info()), gen);
        }),
        "[draw_mu]: could not find node that is in suff stat map in the tree");
    // The fit's update meets the stale leaf while it takes the tree's fit out.
    sampler_workspace ws;
    EXPECT_EQ(error_message([&] {
                refit_tree(t, stale, 1.0, d.info(), e.info(), gen,
                           on(s, d.info()), ws);
              }),
              "[refit_tree]: could not find node that is in suff stat map in "
              "the tree");
  }
}

TEST(Traversal, ListsEveryObservationOnceInAscendingOrder) {
  for (side s : {side::mu, side::tau}) {
    SCOPED_TRACE(name(s));
    data_set d = one_input(s, {0.6, -0.2, 0.9, 0.1, -0.8}, {0, 0, 0, 0, 0});
    tree t;
    suff_stat_map ss = {{9, {1}}};
    traverse(s, ss, t, d.info());
    EXPECT_EQ((suff_stat_map{{1, {0, 1, 2, 3, 4}}}), ss);

    t.birth(1, aa_rule(0, 0.1));
    t.birth(3, aa_rule(0, 0.8));
    t.birth(2, aa_rule(0, -0.5));
    traverse(s, ss, t, d.info());
    EXPECT_EQ((suff_stat_map{{4, {4}}, {5, {1}}, {6, {0, 3}}, {7, {2}}}), ss);

    (s == side::mu ? d.x_cont_mu : d.x_cont_tau).back() = NAN;
    auto out = run_capturing([&] { traverse(s, ss, t, d.info()); });
    EXPECT_EQ(out.error, "[tree_traversal]: could not find bottom node!");
    const std::string line =
        s == side::mu ? "\n4\n" : "\ntreated observation i = 4\n";
    EXPECT_NE(out.console.find(line + "tree size:7\n"), std::string::npos)
        << out.console;
  }
}

TEST(GrowProposal, HoldsOnlyTheChildrenInTheParentsOrder) {
  // Six observations with two continuous inputs and one categorical input.
  data_set d;
  d.n_control = 6;
  d.p_cont_mu = 2;
  d.p_cat_mu = 1;
  d.x_cont_mu = {0.5, 1, -0.3, 2, 0.2, -1, 0.8, 0, -0.9, 3, 0.1, 0.1};
  d.x_cat_mu = {0, 1, 2, 3, 1, 0};
  d.rp.assign(6, 0.0);
  struct grow_case {
    rule_t rule;
    std::vector<int> left, right;
  };
  // The leaf lists 5, 2, 0, 4, 1, 3: not sorted, so order matters.
  const grow_case cases[] = {
      {aa_rule(0, 0.2), {5, 4, 1}, {2, 0, 3}},  // x equal to c goes right
      {aa_rule(1, 5.0), {5, 2, 0, 4, 1, 3}, {}},
      {cat_rule(0, {0, 2}, {1, 3}), {5, 2, 0}, {4, 1, 3}},
      // 0.5 * x0 - 1 * x1 against 0
      {rc_rule({{0, 0.5}, {1, -1.0}}, 0.0), {5, 0, 4, 1}, {2, 3}},
  };
  for (const auto& c : cases) {
    suff_stat_map old_ss = {{2, {}}, {3, {5, 2, 0, 4, 1, 3}}};
    const suff_stat_map before = old_ss;
    suff_stat_map new_ss = {{8, {1}}};
    int nx = 3;
    rule_t rule = c.rule;
    tree t;
    compute_suff_stat_grow(old_ss, new_ss, nx, rule, mu_side(d.info()));
    EXPECT_EQ((suff_stat_map{{6, c.left}, {7, c.right}}), new_ss);
    EXPECT_EQ(before, old_ss);
  }
}

TEST(GrowProposal, Failures) {
  data_set d;
  d.n_control = 2;
  d.n_treat = 3;
  d.p_cont_mu = 1;
  d.x_cont_mu = {0, 0, 0, 0, 0};
  d.p_cont_tau = 1;
  d.p_cat_tau = 1;
  d.x_cont_tau = {0.5, 0.3, NAN};
  d.x_cat_tau = {1, 2, 3};
  d.z = {0, 0, 1, 0, 1};  // treated observation 1 is a control
  d.rp.assign(5, 0.0);
  rule_t both = aa_rule(0, 0.0);
  both.is_cat = true;
  struct failure_case {
    std::vector<int> list;
    rule_t rule;
    const char* console;
    const char* error;
  };
  const failure_case cases[] = {
      {{0, 1},
       aa_rule(0, 0.0),
       "[compute_suff_stat_grow]: trying to update a tree for treatment effect "
       "but encountered a control observation\n"
       "  encountered observation 3 and treated = 0\n",
       "Trying to update wrong type of tree!"},
      {{0, 2},
       aa_rule(0, 0.2),
       "",
       "[compute_ss_grow]: could not assign observation to left or right "
       "child"},
      {{0},
       rc_rule({{0, 1.0}}, NAN),
       "",
       "[compute_ss_grow]: could not assign observation to left or right "
       "child"},
      {{0},
       cat_rule(0, {1, 2}, {1}),
       "",
       "[compute_ss_grow]: observation goes to both left & right child..."},
      {{2},
       cat_rule(0, {1, 2}, {0}),
       "",
       "[compute_ss_grow]: observation doesn't go to left or right child..."},
      {{0},
       both,
       "",
       "[compute_ss_grow]: cannot resolve the type of decision rule"},
      {{0},
       cat_rule(1, {0}, {1}),
       "",
       "[compute_ss_grow]: decision rule uses an input that this tree does not "
       "have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    suff_stat_map old_ss = {{1, c.list}};
    suff_stat_map new_ss;
    int nx = 1;
    rule_t rule = c.rule;
    tree t;
    auto out = run_capturing([&] {
      compute_suff_stat_grow(old_ss, new_ss, nx, rule, tau_side(d.info()));
    });
    EXPECT_EQ(out.console, c.console);
    EXPECT_EQ(out.error, c.error);
  }
  suff_stat_map old_ss = {{2, {0}}, {1073741824, {0}}}, new_ss;
  rule_t rule = aa_rule(0, 0.0);
  EXPECT_EQ(error_message([&] {
              compute_suff_stat_grow(old_ss, new_ss, 3, rule,
                                     mu_side(d.info()));
            }),
            "[compute_ss_grow]: did not find node to split in suff stat map");
  EXPECT_EQ(error_message([&] {
              compute_suff_stat_grow(old_ss, new_ss, 1073741824, rule,
                                     mu_side(d.info()));
            }),
            "[compute_ss_grow]: node id 1073741824 is too deep: its children's "
            "ids would not "
            "fit in 32 bits");
}

TEST(PruneProposal, MergesLeftThenRight) {
  data_set d;
  tree t;
  suff_stat_map old_ss = {{2, {0, 4}}, {6, {1, 5}}, {7, {2, 3}}};
  const suff_stat_map before = old_ss;
  suff_stat_map new_ss = {{9, {}}};
  int nl = 6, nr = 7, np = 3;
  compute_suff_stat_prune(old_ss, new_ss, nl, nr, np);
  EXPECT_EQ((suff_stat_map{{3, {1, 5, 2, 3}}}), new_ss);
  EXPECT_EQ(before, old_ss);

  struct failure_case {
    int nl, nr, np;
    const char* error;
  };
  const failure_case cases[] = {
      {4, 7, 3, "[compute_ss_prune]: did not find left node in suff stat map"},
      {6, 5, 3, "[compute_ss_prune]: did not find right node in suff stat map"},
      {6, 7, 7,
       "[compute_ss_prune]: didn't create element in new suff stat map for np "
       "correctly"},
  };
  for (auto c : cases) {
    EXPECT_EQ(error_message([&] {
                compute_suff_stat_prune(old_ss, new_ss, c.nl, c.nr, c.np);
              }),
              c.error);
  }
}

TEST(EnsembleFit, SumsTreesOverAllObservations) {
  data_set d;
  d.n_control = 1;
  d.n_treat = 2;
  d.p_cont_mu = 1;
  d.x_cont_mu = {-1, 0.5, 2};
  d.p_cont_tau = 1;
  d.x_cont_tau = {0.5, -1, 2};  // the tau fit reads all n rows
  std::vector<tree> trees(2);
  trees[0].birth(1, aa_rule(0, 0.0));
  trees[0].l->mu = 1.0;
  trees[0].r->mu = 2.0;
  trees[1].mu = 0.25;
  std::vector<double> fit(3, 7.0);
  fit_ensemble_mu(fit, trees, d.info());
  EXPECT_EQ((std::vector<double>{1.25, 2.25, 2.25}), fit);
  fit_ensemble_tau(fit, trees, d.info());
  EXPECT_EQ((std::vector<double>{2.25, 1.25, 2.25}), fit);
  std::vector<tree> none;
  fit_ensemble_mu(fit, none, d.info());
  EXPECT_EQ((std::vector<double>{0, 0, 0}), fit);
  std::vector<double> short_fit(2, 7.0);
  EXPECT_EQ(error_message(
                [&] { fit_ensemble_tau(short_fit, trees, d.info()); }),
            "[fit_ensemble]: size of fit must be equal to di.n!");
  EXPECT_EQ((std::vector<double>{7, 7}), short_fit);
}

namespace {

// Four observations at -0.7, -0.3, 0.3, 0.7 and the cutpoints -0.5, 0, 0.5:
// a root split can only use 0, and a leaf below it (open range without a
// cutpoint inside) draws any of the three.
const std::vector<double> four_x = {-0.7, -0.3, 0.3, 0.7};
const std::set<double> three_cuts = {-0.5, 0.0, 0.5};

// Start trees of 1, 3 (root at 0) or 5 nodes (node 2 split again at -0.5).
void build(tree& t, int nodes) {
  if (nodes >= 3) t.birth(1, aa_rule(0, 0.0));
  if (nodes >= 5) t.birth(2, aa_rule(0, -0.5));
}

// Seeds whose log-uniform, drawn after k uniforms u that satisfy cond, lies
// just below and just above la.
std::pair<int, int> seeds_around(double la, int k, const std::string& cond) {
  std::ostringstream code;
  code.precision(17);
  code << "local({ below <- NA; above <- NA; for (s in 1:2000000) { "
       << "set.seed(s); u <- runif(" << k << "); lu <- -rexp(1); "
       << "if (!(" << cond << ")) next; "
       << "if (is.na(below) && lu <= " << la << " && lu > " << la
       << " - 0.003) below <- s; "
       << "if (is.na(above) && lu > " << la << " && lu < " << la
       << " + 0.003) above <- s; "
       << "if (!is.na(below) && !is.na(above)) break }; c(below, above) })";
  const auto s = r_numbers(code.str());
  return {static_cast<int>(s[0]), static_cast<int>(s[1])};
}

}  // namespace

// Each move's accept decision is checked at seeds whose log-uniform lies
// within 0.003 of the log ratio worked out here from the model, on either
// side: any wrong term, sign or depth in the ratio flips one of them.
TEST(Moves, LogRatiosDecideAtTheBoundary) {
  const double sigma = 0.1, tau = 2.0, mu0 = 0.5;
  struct move_case {
    const char* what;
    int start;
    bool grow;
    std::vector<double> r;
    int k;             // uniforms drawn before the log-uniform
    const char* cond;  // on those uniforms: picks the leaf and cutpoint
    std::vector<int> left, right;
    int depth;
    double log_prop;  // of the grow direction
    suff_stat_map after;
    int split;
    double cut;
  };
  const double lp = std::log(0.5);
  const move_case cases[] = {
      {"grow root",
       1,
       true,
       {0, 0, 0.1, 0.1},
       4,
       "TRUE",
       {0, 1},
       {2, 3},
       0,
       lp,
       {{2, {0, 1}}, {3, {2, 3}}},
       1,
       0.0},
      {"prune root",
       3,
       false,
       {0, 0, 0.2, 0.2},
       1,
       "TRUE",
       {0, 1},
       {2, 3},
       0,
       lp,
       {{1, {0, 1, 2, 3}}},
       0,
       0},
      // Leaf 2's sibling is a leaf: the number of nog nodes stays 1.
      {"grow leaf 2",
       3,
       true,
       {-0.15, 0.15, 0, 0},
       4,
       "u[1] < 0.5 && u[4] < 1/3",
       {0},
       {1},
       1,
       lp - std::log(1) - (std::log(0.5) - std::log(2)),
       {{3, {2, 3}}, {4, {0}}, {5, {1}}},
       2,
       -0.5},
      {"prune node 2",
       5,
       false,
       {-0.2, 0.2, 0, 0},
       1,
       "TRUE",
       {0},
       {1},
       1,
       lp - std::log(1) - (std::log(0.5) - std::log(2)),
       {{2, {0, 1}}, {3, {2, 3}}},
       0,
       0},
      // Leaf 3's sibling is internal: the number of nog nodes goes to 2.
      {"grow leaf 3",
       5,
       true,
       {0, 0, -0.15, 0.15},
       4,
       "u[1] < 1/3 && u[4] >= 2/3",
       {2},
       {3},
       1,
       lp - std::log(2) - (std::log(0.5) - std::log(3)),
       {{4, {0}}, {5, {1}}, {6, {2}}, {7, {3}}},
       3,
       0.5},
  };
  EXPECT_NEAR(log_prior_split(0), 2.4021, 5e-5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto residuals = [&](const std::vector<int>& obs) {
      std::vector<double> r;
      for (int i : obs) r.push_back(c.r[i]);
      return r;
    };
    std::vector<int> both = c.left;
    both.insert(both.end(), c.right.begin(), c.right.end());
    const double q = mu0 / tau;
    const double grow_la = leaf_lil(residuals(c.left), sigma, tau, mu0) +
                           leaf_lil(residuals(c.right), sigma, tau, mu0) -
                           leaf_lil(residuals(both), sigma, tau, mu0) -
                           std::log(tau) - 0.5 * q * q +
                           log_prior_split(c.depth) + c.log_prop;
    const double la = c.grow ? grow_la : -grow_la;
    ASSERT_LT(la, -0.1);
    const auto seeds = seeds_around(la, c.k, c.cond);
    ASSERT_GT(seeds.first, 0);
    ASSERT_GT(seeds.second, 0);

    for (side s : {side::mu, side::tau}) {
      for (int seed : {seeds.first, seeds.second}) {
        SCOPED_TRACE(std::string(name(s)) + " seed " + std::to_string(seed));
        const bool accepted = seed == seeds.first;
        data_set d = one_input(s, four_x, c.r);
        ensemble e(1, {}, {three_cuts});
        e.tp.tau = tau;
        e.tp.mu0 = mu0;
        tree t;
        build(t, c.start);
        const int rules = (c.start - 1) / 2;
        e.rule_count = rules;
        e.var_count = {rules};
        suff_stat_map ss;
        traverse(s, ss, t, d.info());
        const suff_stat_map before = ss;
        int accept = -1;
        RNG gen;
        set_seed(seed);
        {
          Rcpp::RNGScope scope;
          accept =
              c.grow ? grow_tree(t, ss, sigma, d.info(), e.info(), gen,
                                 on(s, d.info()))
                     : prune_tree(t, ss, sigma, e.info(), gen, on(s, d.info()));
        }
        const double next = r_numbers("runif(1)")[0];
        EXPECT_EQ(next,
                  r_numbers("set.seed(" + std::to_string(seed) + "); runif(" +
                            std::to_string(c.k) + "); rexp(1); runif(1)")[0]);
        EXPECT_EQ(accept, accepted ? 1 : 0);
        if (!accepted) {
          EXPECT_EQ(before, ss);
          EXPECT_EQ(t.get_treesize(), c.start);
          EXPECT_EQ(e.rule_count, rules);
          EXPECT_EQ(e.var_count, std::vector<int>{rules});
          continue;
        }
        const int change = c.grow ? 1 : -1;
        EXPECT_EQ(c.after, ss);
        EXPECT_EQ(t.get_treesize(), c.start + 2 * change);
        EXPECT_EQ(e.rule_count, rules + change);
        EXPECT_EQ(e.var_count, std::vector<int>{rules + change});
        std::vector<int> ids;
        for (const auto& entry : c.after) ids.push_back(entry.first);
        std::vector<int> leaves = leaf_ids(t);
        std::sort(leaves.begin(), leaves.end());
        EXPECT_EQ(ids, leaves);
        if (c.grow) {
          const tree* n = t.get_ptr(c.split);
          EXPECT_TRUE(n->rule.is_aa);
          EXPECT_EQ(n->rule.c, c.cut);
        }
      }
    }
  }
}

namespace {

// The mass of two subtrees' leaf-count weights together, within max_leaves.
double pair_mass(const std::vector<double>& wl, const std::vector<double>& wr) {
  double m = 0;
  for (std::size_t a = 1; a < wl.size(); ++a)
    for (std::size_t b = 1; a + b < wl.size(); ++b) m += wl[a] * wr[b];
  return m;
}

// The tree posterior that a sequence of tree updates samples, for one tree
// on one continuous input with a set of cutpoints and a fixed sigma: the
// depth prior, times the rule proposal's probability of each split (the
// move ratios leave it out, so it stays in the stationary law), times each
// leaf's marginal likelihood with its constant -log(tau) - (mu0/tau)^2 / 2.
// Summed over all trees up to max_depth, by number of leaves.
struct tree_posterior {
  std::vector<double> x, r, cuts;
  double sigma, tau, mu0, alpha, beta;
  int max_depth;
  std::map<std::tuple<unsigned, int, unsigned>, std::vector<double>> memo;
  // Basis weights: observation i then has r[i] ~ N(w[i] v, sigma^2) in a
  // leaf of value v. Empty for weight 1.
  std::vector<double> w;

  static constexpr int max_leaves = 64;

  double leaf(unsigned mask) const {
    std::vector<double> rs;
    double P = 1 / (tau * tau);
    double Theta = mu0 / (tau * tau);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!(mask >> i & 1u)) continue;
      rs.push_back(r[i]);
      const double wi = w.empty() ? 1.0 : w[i];
      P += wi * wi / (sigma * sigma);
      Theta += wi * r[i] / (sigma * sigma);
    }
    const double q = mu0 / tau;
    const double lil = w.empty() ? leaf_lil(rs, sigma, tau, mu0)
                                 : -0.5 * std::log(P) + 0.5 * Theta * Theta / P;
    return std::exp(lil - std::log(tau) - 0.5 * q * q);
  }

  // Cutpoints a leaf may propose, given its parent's cutpoint and side: the
  // ones strictly inside the open range, or all of them if none is.
  unsigned candidates(double lower, double upper) const {
    unsigned inside = 0, all = 0;
    for (std::size_t j = 0; j < cuts.size(); ++j) {
      all |= 1u << j;
      if (cuts[j] > lower && cuts[j] < upper) inside |= 1u << j;
    }
    return inside ? inside : all;
  }

  unsigned child_candidates(double c, bool left) const {
    double lower = cuts.front(), upper = cuts.back();
    if (left && c < upper) upper = c;
    if (!left && c > lower) lower = c;
    if (lower >= upper) {
      lower = cuts.front();
      upper = cuts.back();
    }
    return candidates(lower, upper);
  }

  std::vector<double> weights(unsigned mask, int d, unsigned cands) {
    const auto key = std::make_tuple(mask, d, cands);
    auto found = memo.find(key);
    if (found != memo.end()) return found->second;
    const double ps = alpha / std::pow(1.0 + d, beta);
    std::vector<double> w(max_leaves + 1, 0.0);
    w[1] = (1 - ps) * leaf(mask);
    if (d < max_depth) {
      int n_cands = 0;
      for (std::size_t j = 0; j < cuts.size(); ++j) n_cands += cands >> j & 1u;
      for (std::size_t j = 0; j < cuts.size(); ++j) {
        if (!(cands >> j & 1u)) continue;
        unsigned lmask = 0;
        for (std::size_t i = 0; i < x.size(); ++i)
          if ((mask >> i & 1u) && x[i] < cuts[j]) lmask |= 1u << i;
        const auto wl = weights(lmask, d + 1, child_candidates(cuts[j], true));
        const auto wr =
            weights(mask & ~lmask, d + 1, child_candidates(cuts[j], false));
        for (int a = 1; a <= max_leaves; ++a)
          for (int b = 1; a + b <= max_leaves; ++b)
            w[a + b] += ps / n_cands * wl[a] * wr[b];
      }
    }
    memo[key] = w;
    return w;
  }

  // The probability that the root splits at each cutpoint, by index.
  std::map<unsigned, double> root_rule_probs() {
    const unsigned all = (1u << x.size()) - 1;
    const unsigned cands = candidates(cuts.front(), cuts.back());
    double total = 0;
    for (double v : weights(all, 0, cands)) total += v;
    int n_cands = 0;
    for (std::size_t j = 0; j < cuts.size(); ++j) n_cands += cands >> j & 1u;
    const double ps = alpha;
    std::map<unsigned, double> out;
    for (std::size_t j = 0; j < cuts.size(); ++j) {
      if (!(cands >> j & 1u)) continue;
      unsigned lmask = 0;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] < cuts[j]) lmask |= 1u << i;
      out[j] = ps / n_cands *
               pair_mass(weights(lmask, 1, child_candidates(cuts[j], true)),
                         weights(all & ~lmask, 1,
                                 child_candidates(cuts[j], false))) /
               total;
    }
    return out;
  }

  // The posterior's normalising constant over trees, its leaf counts'
  // weights before they are normalised.
  double mass() {
    memo.clear();
    double total = 0;
    for (double v : weights((1u << x.size()) - 1, 0,
                            candidates(cuts.front(), cuts.back())))
      total += v;
    return total;
  }

  std::vector<double> leaf_count_probs() {
    memo.clear();
    std::vector<double> w =
        weights((1u << x.size()) - 1, 0, candidates(cuts.front(), cuts.back()));
    double total = 0;
    for (double v : w) total += v;
    for (double& v : w) v /= total;
    return w;
  }
};

// A tree's share of iterations at each number of leaves over 200,000
// updates after 1,000, on the exact posterior's cutpoints and prior, and its
// leaf value's mean while it is a single leaf.
struct tree_run {
  std::vector<double> freq;
  double single_leaf_mean;
  // The share of iterations whose root splits by each rule: the index of
  // its cutpoint among exact.cuts, or the mask of its left levels.
  std::map<unsigned, double> root_freq;
};

tree_run run_tree_updates(const tree_posterior& exact, data_set& d,
                          const ensemble_side& s, unsigned seed, ensemble& e) {
  e.tp.tau = exact.tau;
  e.tp.mu0 = exact.mu0;
  e.tp.alpha = exact.alpha;
  e.tp.beta = exact.beta;
  tree t;
  suff_stat_map ss;
  tree_traversal(ss, t, s);
  RNG gen;
  set_seed(seed);
  Rcpp::RNGScope scope;
  const int n_iter = 200000, burn = 1000;
  std::vector<double> freq(tree_posterior::max_leaves + 1, 0.0);
  std::map<unsigned, double> root_freq;
  double single_sum = 0.0;
  int singles = 0;
  for (int it = 0; it < burn + n_iter; ++it) {
    update_tree(t, ss, exact.sigma, d.info(), e.info(), gen, s);
    if (it < burn) continue;
    freq[t.get_nbots()] += 1.0 / n_iter;
    if (t.l) {
      unsigned key = 0;
      if (t.rule.is_cat) {
        for (int level : t.rule.l_vals) key |= 1u << level;
      } else {
        key = static_cast<unsigned>(
            std::find(exact.cuts.begin(), exact.cuts.end(), t.rule.c) -
            exact.cuts.begin());
      }
      root_freq[key] += 1.0 / n_iter;
    }
    if (t.get_nbots() == 1) {
      single_sum += t.mu;
      ++singles;
    }
  }
  return {freq, singles > 0 ? single_sum / singles : 0.0, root_freq};
}

tree_run run_tree_updates(const tree_posterior& exact, data_set& d,
                          const ensemble_side& s, unsigned seed,
                          double prob_bd = 1.0) {
  ensemble e(1, {}, {{-0.5, 0.0, 0.5}});
  e.tp.prob_bd = prob_bd;
  return run_tree_updates(exact, d, s, seed, e);
}

// Across seeds the frequencies of one tree's chain scatter by about 0.001;
// the default bands are five times that. Six or more leaves are pooled.
void expect_leaf_counts(const std::vector<double>& freq,
                        const std::vector<double>& p, double band = 0.005) {
  double p_tail = 0, freq_tail = 0;
  for (int k = 1; k <= tree_posterior::max_leaves; ++k) {
    if (k <= 5) {
      EXPECT_NEAR(freq[k], p[k], band) << k << " leaves";
    } else {
      p_tail += p[k];
      freq_tail += freq[k];
    }
  }
  EXPECT_NEAR(freq_tail, p_tail, band) << "six or more leaves";
}

// Each root rule's share against its probability, with the leaf counts'
// bands; a rule the run never saw counts as share 0.
void expect_root_rules(const std::map<unsigned, double>& freq,
                       const std::map<unsigned, double>& p) {
  for (const auto& [rule, prob] : p) {
    auto seen = freq.find(rule);
    EXPECT_NEAR(seen == freq.end() ? 0.0 : seen->second, prob, 0.005)
        << "root rule " << rule;
  }
}

// Six observations on cutpoints -0.5, 0, 0.5, with weights w (none if
// empty). tau and mu0 make the per-leaf constant count; alpha 0.8 and beta
// 1.5 spread the posterior over one to six leaves.
tree_posterior six_observations(const std::vector<double>& w) {
  return {{-0.9, -0.6, -0.3, 0.05, 0.35, 0.7},
          {-1.0, -0.8, 0.2, 0.5, 0.6, 1.5},
          {-0.5, 0.0, 0.5},
          1.0,
          0.8,
          0.3,
          0.8,
          1.5,
          9,
          {},
          w};
}

// The same posterior for one tree on one categorical input of K levels. A
// rule sends each open level of its node left or right, uniformly over the
// 2^k - 2 ways that leave neither side empty of levels, k the number of open
// levels: those of the side the parent sent it (one input, so the nearest
// ancestor that splits on it), or all K at the root or when the parent's
// side has fewer than two. Each child's open levels are its side's.
struct categorical_posterior {
  tree_posterior leaves;   // leaf(), the priors and max_depth; x unused
  std::vector<int> level;  // each observation's level
  int K;
  std::map<std::tuple<unsigned, int, unsigned>, std::vector<double>> memo;

  std::vector<double> weights(unsigned mask, int d, unsigned open) {
    const auto key = std::make_tuple(mask, d, open);
    auto found = memo.find(key);
    if (found != memo.end()) return found->second;
    const double ps = leaves.alpha / std::pow(1.0 + d, leaves.beta);
    std::vector<double> w(tree_posterior::max_leaves + 1, 0.0);
    w[1] = (1 - ps) * leaves.leaf(mask);
    if (d < leaves.max_depth) {
      const unsigned all = (1u << K) - 1;
      const unsigned levels = __builtin_popcount(open) >= 2 ? open : all;
      const double n_rules = std::ldexp(1.0, __builtin_popcount(levels)) - 2;
      // Every nonempty proper subset of the levels as the left side.
      for (unsigned l = (levels - 1) & levels; l != 0; l = (l - 1) & levels) {
        unsigned lmask = 0;
        for (std::size_t i = 0; i < level.size(); ++i)
          if ((mask >> i & 1u) && (l >> level[i] & 1u)) lmask |= 1u << i;
        const auto wl = weights(lmask, d + 1, l);
        const auto wr = weights(mask & ~lmask, d + 1, levels & ~l);
        for (int a = 1; a <= tree_posterior::max_leaves; ++a)
          for (int b = 1; a + b <= tree_posterior::max_leaves; ++b)
            w[a + b] += ps / n_rules * wl[a] * wr[b];
      }
    }
    memo[key] = w;
    return w;
  }

  // The probability that the root splits with each left side, by level mask.
  std::map<unsigned, double> root_rule_probs() {
    const unsigned units = (1u << level.size()) - 1;
    const unsigned all = (1u << K) - 1;
    double total = 0;
    for (double v : weights(units, 0, all)) total += v;
    const double n_rules = std::ldexp(1.0, K) - 2;
    std::map<unsigned, double> out;
    for (unsigned l = (all - 1) & all; l != 0; l = (l - 1) & all) {
      unsigned lmask = 0;
      for (std::size_t i = 0; i < level.size(); ++i)
        if (l >> level[i] & 1u) lmask |= 1u << i;
      out[l] = leaves.alpha / n_rules *
               pair_mass(weights(lmask, 1, l),
                         weights(units & ~lmask, 1, all & ~l)) /
               total;
    }
    return out;
  }

  std::vector<double> leaf_count_probs() {
    memo.clear();
    std::vector<double> w = weights((1u << level.size()) - 1, 0, (1u << K) - 1);
    double total = 0;
    for (double v : w) total += v;
    for (double& v : w) v /= total;
    return w;
  }
};

// The six observations' residuals on a categorical input of four levels, two
// observations sharing the first level and two the last.
categorical_posterior six_on_four_levels() {
  tree_posterior leaves = six_observations({});
  leaves.max_depth = 8;
  return {leaves, {0, 0, 1, 2, 3, 3}, 4, {}};
}

}  // namespace

TEST(Moves, TreeUpdatesSampleTheExactTreePosterior) {
  tree_posterior exact = six_observations({});
  const auto p = exact.leaf_count_probs();
  exact.max_depth = 11;
  const auto p_deeper = exact.leaf_count_probs();
  for (int k = 1; k <= tree_posterior::max_leaves; ++k) {
    ASSERT_NEAR(p[k], p_deeper[k], 1e-4)
        << "enumeration not deep enough at " << k;
  }
  data_set d = one_input(side::mu, exact.x, exact.r);
  const tree_run run = run_tree_updates(exact, d, mu_side(d.info()), 99);
  expect_leaf_counts(run.freq, p);
}

TEST(Moves, WeightedTreeUpdatesSampleTheExactTreePosterior) {
  // An adaptively coded effect tree sees every observation with its basis,
  // b_0 for controls and b_1 for treated ones; the weights enter the leaf
  // likelihoods of the moves and the leaf draws.
  const std::vector<int> z = {0, 1, 1, 0, 1, 0};
  const double b[2] = {-0.6, 1.3};
  std::vector<double> basis;
  for (int zi : z) basis.push_back(b[zi]);
  tree_posterior exact = six_observations(basis);
  const auto p = exact.leaf_count_probs();
  data_set d;
  d.n_control = 3;
  d.n_treat = 3;
  d.p_cont_mu = 1;
  d.x_cont_mu.assign(z.size(), 0.0);
  d.p_cont_tau = 1;
  d.x_cont_tau = exact.x;
  d.rp = exact.r;
  d.z = z;
  d.info().basis = basis.data();
  const ensemble_side s = tau_side(d.info());
  ASSERT_EQ(s.n_obs, 6);
  const tree_run run = run_tree_updates(exact, d, s, 7);
  expect_leaf_counts(run.freq, p);
  // The unweighted posterior differs by more than the bands: the test can
  // tell weights from none.
  exact.w.clear();
  EXPECT_GT(std::fabs(p[1] - exact.leaf_count_probs()[1]), 0.03);
  // A single leaf's value has the weighted normal posterior's mean.
  double P = 1 / (exact.tau * exact.tau), Theta = exact.mu0 * P;
  for (std::size_t i = 0; i < basis.size(); ++i) {
    P += basis[i] * basis[i];
    Theta += basis[i] * exact.r[i];
  }
  EXPECT_NEAR(run.single_leaf_mean, Theta / P, 0.01);
}

TEST(Moves, ChangeMovesKeepTheExactTreePosterior) {
  // A change redraws the rule of a node whose children are leaves, from the
  // rule prior there, so its ratio is the likelihood's alone; mixed with
  // grow and prune (whose ratios then carry prob_bd), the tree posterior must
  // stay the exact one: on listed cutpoints and on level sets, with the data
  // and with a flat likelihood (sigma 1e4, where the leaf counts are the tree
  // prior's); the root's rule as well as the number of leaves. Mutants
  // caught: the change ratio without the old right leaf's likelihood moves
  // the level sets' root rules by up to 0.016 (0.094 against 0.079; the
  // cutpoints' root has one admissible cutpoint, so there it shows nothing);
  // birth and death ratios without prob_bd, as if every proposal grew or
  // pruned, put a single leaf at 0.072 against 0.114 with the data and 0.131
  // against 0.200 under the flat likelihood.
  for (double sigma : {1.0, 1e4}) {
    SCOPED_TRACE("sigma " + std::to_string(sigma));
    {
      SCOPED_TRACE("cutpoints");
      tree_posterior exact = six_observations({});
      exact.sigma = sigma;
      const auto p = exact.leaf_count_probs();
      data_set d = one_input(side::mu, exact.x, exact.r);
      const tree_run run =
          run_tree_updates(exact, d, mu_side(d.info()), 23, 0.6);
      expect_leaf_counts(run.freq, p);
      expect_root_rules(run.root_freq, exact.root_rule_probs());
    }
    {
      SCOPED_TRACE("level sets");
      categorical_posterior exact = six_on_four_levels();
      exact.leaves.sigma = sigma;
      const auto p = exact.leaf_count_probs();
      exact.leaves.max_depth = 10;
      const auto p_deeper = exact.leaf_count_probs();
      for (int k = 1; k <= tree_posterior::max_leaves; ++k) {
        ASSERT_NEAR(p[k], p_deeper[k], 1e-4)
            << "enumeration not deep enough at " << k;
      }
      data_set d;
      d.n_control = 6;
      d.p_cat_mu = 1;
      d.x_cat_mu = exact.level;
      d.rp = exact.leaves.r;
      d.z.assign(6, 0);
      for (double prob_bd : {1.0, 0.6}) {
        SCOPED_TRACE("prob_bd " + std::to_string(prob_bd));
        ensemble e(0, {4});
        e.tp.prob_bd = prob_bd;
        const tree_run run =
            run_tree_updates(exact.leaves, d, mu_side(d.info()), 29, e);
        expect_leaf_counts(run.freq, p);
        expect_root_rules(run.root_freq, exact.root_rule_probs());
      }
    }
  }
}

namespace {

// The same posterior for one tree on two inputs, a continuous one on listed
// cutpoints and a categorical one, each chosen for a rule with probability
// 1/2: a cutpoint's candidates come from the node's parent when it splits on
// the continuous input (else all of those strictly inside the outer two), a
// level set's open levels from the nearest ancestor on the categorical one.
struct mixed_posterior {
  tree_posterior leaves;   // x, the cutpoints, leaf() and the priors
  std::vector<int> level;  // each observation's level
  int K;
  std::map<std::tuple<unsigned, int, unsigned, unsigned>, std::vector<double>>
      memo;

  unsigned all_levels() const { return (1u << K) - 1; }
  unsigned root_cands() const {
    return leaves.candidates(leaves.cuts.front(), leaves.cuts.back());
  }

  // A rule of the node and the states of its children: their observations,
  // cutpoint candidates and open levels.
  struct split {
    unsigned key;  // a cutpoint's index, or 100 + the left levels' mask
    double prob;   // the rule prior's probability of the rule at the node
    unsigned lmask, lcands, lopen, rcands, ropen;
  };

  std::vector<split> splits(unsigned mask, unsigned cands, unsigned open) {
    std::vector<split> out;
    int n_cands = 0;
    for (std::size_t j = 0; j < leaves.cuts.size(); ++j)
      n_cands += cands >> j & 1u;
    for (std::size_t j = 0; j < leaves.cuts.size(); ++j) {
      if (!(cands >> j & 1u)) continue;
      const double c = leaves.cuts[j];
      unsigned lmask = 0;
      for (std::size_t i = 0; i < leaves.x.size(); ++i)
        if ((mask >> i & 1u) && leaves.x[i] < c) lmask |= 1u << i;
      out.push_back({unsigned(j), 0.5 / n_cands, lmask,
                     leaves.child_candidates(c, true), open,
                     leaves.child_candidates(c, false), open});
    }
    const unsigned levels = __builtin_popcount(open) >= 2 ? open : all_levels();
    const double n_rules = std::ldexp(1.0, __builtin_popcount(levels)) - 2;
    for (unsigned l = (levels - 1) & levels; l != 0; l = (l - 1) & levels) {
      unsigned lmask = 0;
      for (std::size_t i = 0; i < level.size(); ++i)
        if ((mask >> i & 1u) && (l >> level[i] & 1u)) lmask |= 1u << i;
      out.push_back({100 + l, 0.5 / n_rules, lmask, root_cands(), l,
                     root_cands(), levels & ~l});
    }
    return out;
  }

  std::vector<double> weights(unsigned mask, int d, unsigned cands,
                              unsigned open) {
    const auto key = std::make_tuple(mask, d, cands, open);
    auto found = memo.find(key);
    if (found != memo.end()) return found->second;
    const double ps = leaves.alpha / std::pow(1.0 + d, leaves.beta);
    std::vector<double> w(tree_posterior::max_leaves + 1, 0.0);
    w[1] = (1 - ps) * leaves.leaf(mask);
    if (d < leaves.max_depth) {
      for (const split& sp : splits(mask, cands, open)) {
        const auto wl = weights(mask & sp.lmask, d + 1, sp.lcands, sp.lopen);
        const auto wr = weights(mask & ~sp.lmask, d + 1, sp.rcands, sp.ropen);
        for (int a = 1; a <= tree_posterior::max_leaves; ++a)
          for (int b = 1; a + b <= tree_posterior::max_leaves; ++b)
            w[a + b] += ps * sp.prob * wl[a] * wr[b];
      }
    }
    memo[key] = w;
    return w;
  }

  unsigned units() const { return (1u << level.size()) - 1; }

  std::vector<double> leaf_count_probs() {
    memo.clear();
    std::vector<double> w = weights(units(), 0, root_cands(), all_levels());
    double total = 0;
    for (double v : w) total += v;
    for (double& v : w) v /= total;
    return w;
  }

  // The probability of each root rule, by key, and of each pair of the
  // root's rule and its left child's rule (key * 1000 + the child's key, the
  // child's key 999 when it is a leaf).
  std::map<unsigned, double> root_rule_probs(bool with_left_child) {
    double total = 0;
    for (double v : weights(units(), 0, root_cands(), all_levels())) total += v;
    const double ps = leaves.alpha;
    const double ps1 = leaves.alpha / std::pow(2.0, leaves.beta);
    std::map<unsigned, double> out;
    for (const split& sp : splits(units(), root_cands(), all_levels())) {
      const unsigned lm = sp.lmask;
      const auto wr = weights(units() & ~lm, 1, sp.rcands, sp.ropen);
      if (!with_left_child) {
        out[sp.key] = ps * sp.prob *
                      pair_mass(weights(lm, 1, sp.lcands, sp.lopen), wr) /
                      total;
        continue;
      }
      std::vector<double> leaf_left(tree_posterior::max_leaves + 1, 0.0);
      leaf_left[1] = (1 - ps1) * leaves.leaf(lm);
      out[sp.key * 1000 + 999] =
          ps * sp.prob * pair_mass(leaf_left, wr) / total;
      for (const split& c : splits(lm, sp.lcands, sp.lopen)) {
        const auto wll = weights(lm & c.lmask, 2, c.lcands, c.lopen);
        const auto wlr = weights(lm & ~c.lmask, 2, c.rcands, c.ropen);
        std::vector<double> wl(tree_posterior::max_leaves + 1, 0.0);
        for (int a = 1; a <= tree_posterior::max_leaves; ++a)
          for (int b = 1; a + b <= tree_posterior::max_leaves; ++b)
            wl[a + b] += ps1 * c.prob * wll[a] * wlr[b];
        out[sp.key * 1000 + c.key] += ps * sp.prob * pair_mass(wl, wr) / total;
      }
    }
    return out;
  }
};

// The six observations with a level each (four levels) and five cutpoints,
// three of which a node may take without a parent on the continuous input.
mixed_posterior six_on_two_inputs() {
  tree_posterior leaves = six_observations({});
  leaves.cuts = {-0.6, -0.3, 0.0, 0.3, 0.6};
  leaves.max_depth = 7;
  return {leaves, {2, 0, 3, 1, 0, 3}, 4, {}};
}

// A rule's key as mixed_posterior gives it.
unsigned rule_key(const tree& n, const std::vector<double>& cuts) {
  if (n.rule.is_cat) {
    unsigned l = 0;
    for (int level : n.rule.l_vals) l |= 1u << level;
    return 100 + l;
  }
  return static_cast<unsigned>(std::find(cuts.begin(), cuts.end(), n.rule.c) -
                               cuts.begin());
}

// Shares over 200,000 updates after 1,000 of one tree on the two inputs:
// leaf counts, root rules, and root rules with the left child's.
struct mixed_run {
  std::vector<double> freq;
  std::map<unsigned, double> root, root_left;
  double swaps_accepted = 0;
};

mixed_run run_mixed_updates(const mixed_posterior& exact, double prob_bd,
                            double prob_swap, unsigned seed) {
  data_set d;
  d.n_control = 6;
  d.p_cont_mu = 1;
  d.p_cat_mu = 1;
  d.x_cont_mu = exact.leaves.x;
  d.x_cat_mu = exact.level;
  d.rp = exact.leaves.r;
  d.z.assign(6, 0);
  const std::vector<double>& cuts = exact.leaves.cuts;
  ensemble e(1, {exact.K}, {std::set<double>(cuts.begin(), cuts.end())});
  e.tp.prob_bd = prob_bd;
  e.tp.prob_swap = prob_swap;
  e.tp.tau = exact.leaves.tau;
  e.tp.mu0 = exact.leaves.mu0;
  e.tp.alpha = exact.leaves.alpha;
  e.tp.beta = exact.leaves.beta;
  move_tally tally;
  sampler_workspace ws;
  ws.tally = &tally;
  const ensemble_side s = mu_side(d.info());
  tree t;
  suff_stat_map ss;
  tree_traversal(ss, t, s);
  RNG gen;
  set_seed(seed);
  Rcpp::RNGScope scope;
  const int n_iter = 200000, burn = 1000;
  mixed_run out;
  out.freq.assign(tree_posterior::max_leaves + 1, 0.0);
  for (int it = 0; it < burn + n_iter; ++it) {
    refit_tree(t, ss, exact.leaves.sigma, d.info(), e.info(), gen, s, ws);
    if (it < burn) continue;
    out.freq[t.get_nbots()] += 1.0 / n_iter;
    if (!t.l) continue;
    const unsigned key = rule_key(t, cuts);
    out.root[key] += 1.0 / n_iter;
    const unsigned left = t.l->l ? rule_key(*t.l, cuts) : 999;
    out.root_left[key * 1000 + left] += 1.0 / n_iter;
  }
  if (tally.proposed[3] > 0) out.swaps_accepted = tally.accepted[3];
  return out;
}

// Describes the first way in which an ensemble's maps or counters disagree
// with its trees; empty when they agree.
std::string check_ensemble(std::vector<tree>& trees,
                           std::vector<suff_stat_map>& maps, ensemble& e,
                           side s, data_set& d) {
  const data_info& di = d.info();
  const int p_cont = s == side::mu ? di.p_cont_mu : di.p_cont_tau;
  const int p_cat = s == side::mu ? di.p_cat_mu : di.p_cat_tau;
  const int n_obs = s == side::mu ? di.n : di.n_treat;
  int rules = 0, rc_rules = 0, rc_vars = 0;
  std::vector<int> var_count(e.var_count.size(), 0);
  for (std::size_t m = 0; m < trees.size(); ++m) {
    std::vector<tree*> nodes;
    trees[m].get_nodes(nodes);
    for (tree* n : nodes) {
      if (!n->l) continue;
      ++rules;
      if (n->rule.is_aa) {
        ++var_count.at(n->rule.v_aa);
      } else if (n->rule.is_cat) {
        ++var_count.at(p_cont + n->rule.v_cat);
      } else {
        ++rc_rules;
        rc_vars += static_cast<int>(n->rule.rc_weight.size());
      }
    }
    std::vector<int> keys;
    std::vector<int> leaf_of(n_obs, -1);
    for (const auto& entry : maps[m]) {
      keys.push_back(entry.first);
      for (int i : entry.second) {
        if (i < 0 || i >= n_obs || leaf_of[i] != -1)
          return "observation listed twice or out of range";
        leaf_of[i] = entry.first;
      }
    }
    std::vector<int> leaves = leaf_ids(trees[m]);
    std::sort(leaves.begin(), leaves.end());
    if (keys != leaves) return "map keys are not the tree's leaves";
    for (int i = 0; i < n_obs; ++i) {
      const double* xc = s == side::mu ? di.x_cont_mu : di.x_cont_tau;
      const int* xk = s == side::mu ? di.x_cat_mu : di.x_cat_tau;
      tree* leaf = trees[m].get_bn(xc + i * p_cont, xk + i * p_cat);
      if (leaf_of[i] != leaf->get_nid())
        return "observation listed in the wrong leaf";
    }
  }
  if (rules != e.rule_count) return "rule_count";
  if (var_count != e.var_count) return "var_count";
  if (rc_rules != e.rc_rule_count || rc_vars != e.rc_var_count)
    return "rc counters";
  return "";
}

// What 300 sweeps of random moves over three trees of each ensemble did.
struct move_counts {
  int grown = 0, pruned = 0, changed = 0;
  bool categorical_seen = false, combination_seen = false;
};

// Runs the sweeps on mixed inputs (two continuous, one of them on listed
// cutpoints, and a categorical input for the mu trees; one of each for the
// tau trees), with a prob_bd share of grow or prune proposals; after every
// update the maps and counters must follow the trees.
std::map<side, move_counts> random_moves(double prob_bd) {
  data_set d;
  d.n_control = 18;
  d.n_treat = 12;
  d.p_cont_mu = 2;
  d.p_cat_mu = 1;
  d.p_cont_tau = 1;
  d.p_cat_tau = 1;
  d.x_cont_mu = r_numbers("set.seed(5); round(runif(60, -1, 1), 2)");
  for (double v : r_numbers("sample.int(4, 30, replace = TRUE) - 1"))
    d.x_cat_mu.push_back(int(v));
  d.x_cont_tau = r_numbers("round(runif(12, -1, 1), 2)");
  for (double v : r_numbers("sample.int(3, 12, replace = TRUE) - 1"))
    d.x_cat_tau.push_back(int(v));
  d.z.assign(30, 1);
  for (int i = 0; i < 18; ++i) d.z[i] = 0;
  for (int i = 0; i < 30; ++i)
    d.rp.push_back(d.x_cont_mu[2 * i] > 0 ? 1.5 : -1.0);

  ensemble mu(2, {4}, {{}, {-0.6, -0.2, 0.2, 0.6}});
  mu.tp.rc_split =
      true;  // with random combinations, to keep their counters too
  mu.prob_rc = 0.25;
  mu.theta_rc = 0.7;
  mu.tp.tau = 0.5;
  ensemble tau(1, {3});
  tau.tp.tau = 0.5;
  mu.tp.prob_bd = prob_bd;
  tau.tp.prob_bd = prob_bd;

  std::map<side, move_counts> out;
  RNG gen;
  set_seed(17);
  Rcpp::RNGScope scope;
  for (side s : {side::mu, side::tau}) {
    SCOPED_TRACE(name(s));
    ensemble& e = s == side::mu ? mu : tau;
    move_counts& c = out[s];
    std::vector<tree> trees(3);
    std::vector<suff_stat_map> maps(3);
    for (int m = 0; m < 3; ++m) traverse(s, maps[m], trees[m], d.info());
    for (int sweep = 0; sweep < 300; ++sweep) {
      for (int m = 0; m < 3; ++m) {
        const int size = trees[m].get_treesize();
        const bool accept = update_tree(trees[m], maps[m], 0.7, d.info(),
                                        e.info(), gen, on(s, d.info()));
        const int change = trees[m].get_treesize() - size;
        if (!accept && change != 0) ADD_FAILURE() << "rejected, yet changed";
        c.grown += change > 0;
        c.pruned += change < 0;
        c.changed += accept && change == 0;
        c.categorical_seen |= e.var_count.back() > 0;
        c.combination_seen |= e.rc_rule_count > 0;
        const std::string problem = check_ensemble(trees, maps, e, s, d);
        if (!problem.empty()) {
          ADD_FAILURE() << problem << " at sweep " << sweep << " tree " << m;
          return out;
        }
      }
    }
  }
  return out;
}

}  // namespace

TEST(Moves, SwapMovesKeepTheExactTreePosterior) {
  // A swap trades the rules of a split node and its split parent; on two
  // inputs the exchanged rules change the cutpoint ranges and open levels of
  // the rules below them, and its ratio carries their rule priors. Alone
  // with grow and prune, and beside change moves, with the data and under a
  // flat likelihood: leaf counts, root rules, and root rules with the left
  // child's rule, against the exact posterior. Mutants caught: the ratio
  // without its rule priors (still refusing a rule where the prior gives it
  // none) moves root rules by up to 0.03 (0.151 against 0.183); without the
  // old leaves' likelihood by up to 0.007; with the swapped pair's rule
  // priors only, not those of the rules below them, by 0.005-0.006 on the
  // leaf counts (0.437 against 0.442 two leaves): the rules below a pair
  // seldom change their range in trees of six observations, so that mutant
  // shows near the bands.
  for (double sigma : {1.0, 1e4}) {
    mixed_posterior exact = six_on_two_inputs();
    exact.leaves.sigma = sigma;
    const auto p = exact.leaf_count_probs();
    exact.leaves.max_depth += 1;
    const auto p_deeper = exact.leaf_count_probs();
    for (int k = 1; k <= tree_posterior::max_leaves; ++k) {
      ASSERT_NEAR(p[k], p_deeper[k], 1e-4)
          << "enumeration not deep enough at " << k;
    }
    const auto root = exact.root_rule_probs(false);
    const auto root_left = exact.root_rule_probs(true);
    for (auto [prob_bd, prob_swap] :
         {std::pair<double, double>{0.5, 0.5}, {0.5, 0.25}}) {
      SCOPED_TRACE("sigma " + std::to_string(sigma) + ", prob_bd " +
                   std::to_string(prob_bd) + ", prob_swap " +
                   std::to_string(prob_swap));
      const mixed_run run = run_mixed_updates(exact, prob_bd, prob_swap, 31);
      EXPECT_GT(run.swaps_accepted, 1000);
      expect_leaf_counts(run.freq, p);
      expect_root_rules(run.root, root);
      expect_root_rules(run.root_left, root_left);
    }
  }
}

TEST(Moves, DrawnDepthPriorKeepsTheExactJointPosterior) {
  // Two trees, each on its own copy of the six observations, so that given
  // the depth prior they are independent and each has the one-tree
  // posterior; the depth prior is drawn from three (base, power) pairs,
  // uniform a priori, after every sweep. Pair k then has posterior
  // probability proportional to Z_k^2, Z_k the one-tree posterior's mass
  // under pair k, and each tree's leaf counts are the mixture over k of the
  // one-tree posteriors. With the data and under a flat likelihood (sigma
  // 1e4, where they are the prior's). Mutants caught (shares of the three
  // pairs with the data, against 0.221 / 0.329 / 0.450): the conditional
  // without the leaves' factor 0.030 / 0.108 / 0.862, without the splits'
  // 0.647 / 0.306 / 0.047, without the depth in p(d) 0.710 / 0.284 / 0.006,
  // counting the first tree's nodes only 0.273 and 0.394 for the first and
  // last.
  const std::vector<double> grid = {0.3, 1.5, 0.6, 1.5, 0.9, 1.0};
  for (double sigma : {1.0, 1e4}) {
    SCOPED_TRACE("sigma " + std::to_string(sigma));
    tree_posterior exact = six_observations({});
    exact.sigma = sigma;
    std::vector<double> pair_p(3), leaves_p(tree_posterior::max_leaves + 1);
    std::vector<std::vector<double>> by_pair;
    for (int k = 0; k < 3; ++k) {
      exact.alpha = grid[2 * k];
      exact.beta = grid[2 * k + 1];
      const double z = exact.mass();
      pair_p[k] = z * z;
      by_pair.push_back(exact.leaf_count_probs());
    }
    double total = 0;
    for (double v : pair_p) total += v;
    for (int k = 0; k < 3; ++k) {
      pair_p[k] /= total;
      for (int j = 1; j <= tree_posterior::max_leaves; ++j)
        leaves_p[j] += pair_p[k] * by_pair[k][j];
    }
    data_set d[2] = {one_input(side::mu, exact.x, exact.r),
                     one_input(side::mu, exact.x, exact.r)};
    ensemble e(1, {}, {{-0.5, 0.0, 0.5}});
    e.tp.tau = exact.tau;
    e.tp.mu0 = exact.mu0;
    e.tp.alpha = grid[0];
    e.tp.beta = grid[1];
    std::vector<tree> trees(2);
    std::vector<suff_stat_map> maps(2);
    for (int j = 0; j < 2; ++j)
      tree_traversal(maps[j], trees[j], mu_side(d[j].info()));
    RNG gen;
    set_seed(31);
    Rcpp::RNGScope scope;
    const int n_iter = 400000, burn = 1000;
    std::vector<double> pair_freq(3, 0.0);
    std::vector<double> freq(tree_posterior::max_leaves + 1, 0.0);
    for (int it = 0; it < burn + n_iter; ++it) {
      for (int j = 0; j < 2; ++j) {
        update_tree(trees[j], maps[j], exact.sigma, d[j].info(), e.info(), gen,
                    mu_side(d[j].info()));
      }
      update_depth_prior(trees, grid, e.tp, gen);
      if (it < burn) continue;
      int k = 0;
      while (grid[2 * k] != e.tp.alpha || grid[2 * k + 1] != e.tp.beta) ++k;
      pair_freq[k] += 1.0 / n_iter;
      freq[trees[0].get_nbots()] += 0.5 / n_iter;
      freq[trees[1].get_nbots()] += 0.5 / n_iter;
    }
    // The depth prior moves with the trees' sizes, so these chains mix more
    // slowly than one tree's: across seeds the shares scatter by about
    // 0.004 (pairs) and 0.003 (leaf counts), and the bands are four times
    // that.
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(pair_freq[k], pair_p[k], 0.016) << "pair " << k;
    expect_leaf_counts(freq, leaves_p, 0.012);
  }
}

TEST(Moves, TemperedCompanionKeepsTheChainsExactTreePosterior) {
  // One tree on the six observations at sigma 1, and a companion at
  // likelihood power b, whose tree updates see sigma / sqrt(b) (what weights
  // b do in a fit) and whose residuals carry sqrt(b). After every sweep the
  // two propose to exchange states. The chain must keep the exact posterior
  // and the companion the exact tempered one (the posterior at sigma /
  // sqrt(b)), which prefers fewer leaves: at b = 0.3 one leaf has
  // probability 0.187 against 0.114, so an exchange with the wrong ratio
  // shows in the chain's leaf counts. Mutants caught: the ratio without the
  // powers' difference, exp(l_b - l_a) (chain's one-leaf share 0.102); the
  // log likelihood without the residuals' power (0.218). An exchange must
  // also leave each state's residuals at its new power.
  const double power = 0.3;
  tree_posterior exact = six_observations({});
  const std::vector<double> p = exact.leaf_count_probs();
  tree_posterior tempered = exact;
  tempered.sigma = exact.sigma / std::sqrt(power);
  const std::vector<double> p_tempered = tempered.leaf_count_probs();
  ASSERT_GT(p_tempered[1] - p[1], 0.05);
  data_set d = one_input(side::mu, exact.x, exact.r);
  const ensemble_side s = mu_side(d.info());
  ensemble e(1, {}, {{-0.5, 0.0, 0.5}});
  e.tp.tau = exact.tau;
  e.tp.mu0 = exact.mu0;
  e.tp.alpha = exact.alpha;
  e.tp.beta = exact.beta;
  fit_model m[2];
  forest f[2];
  chain_position pos[2];
  const double powers[2] = {1.0, power};
  const double sigmas[2] = {exact.sigma, tempered.sigma};
  for (int k = 0; k < 2; ++k) {
    m[k].di.n = 6;
    m[k].residuals.assign(6, 0.0);
    m[k].likelihood_power = powers[k];
    pos[k].sigma = exact.sigma;
    f[k].mu_trees = std::vector<tree>(1);
    f[k].mu_ss = std::vector<suff_stat_map>(1);
    tree_traversal(f[k].mu_ss[0], f[k].mu_trees[0], s);
  }
  // A state's residuals: the data less its tree's fit, times sqrt(power).
  const auto held_residuals = [&](int k) {
    std::vector<double> out(6);
    for (const auto& leaf : f[k].mu_ss[0]) {
      const double v = f[k].mu_trees[0].get_ptr(leaf.first)->mu;
      for (int i : leaf.second)
        out[i] = std::sqrt(powers[k]) * (exact.r[i] - v);
    }
    return out;
  };
  RNG gen;
  set_seed(41);
  Rcpp::RNGScope scope;
  const int n_iter = 200000, burn = 1000;
  std::vector<std::vector<double>> freq(
      2, std::vector<double>(tree_posterior::max_leaves + 1, 0.0));
  double accepted = 0;
  for (int it = 0; it < burn + n_iter; ++it) {
    for (int k = 0; k < 2; ++k) {
      update_tree(f[k].mu_trees[0], f[k].mu_ss[0], sigmas[k], d.info(),
                  e.info(), gen, s);
      m[k].residuals = held_residuals(k);
    }
    if (accept_exchange(powers[0], state_loglik(m[0], pos[0].sigma), powers[1],
                        state_loglik(m[1], pos[1].sigma), gen)) {
      exchange_states(m[0], f[0], pos[0], m[1], f[1], pos[1]);
      accepted += 1;
      for (int k = 0; k < 2; ++k) {
        const std::vector<double> want = held_residuals(k);
        for (int i = 0; i < 6; ++i)
          ASSERT_NEAR(m[k].residuals[i], want[i], 1e-12) << "state " << k;
      }
    }
    if (it < burn) continue;
    for (int k = 0; k < 2; ++k)
      freq[k][f[k].mu_trees[0].get_nbots()] += 1.0 / n_iter;
  }
  // Exchanges happen often enough for the test to see a wrong ratio.
  EXPECT_GT(accepted / (burn + n_iter), 0.2);
  expect_leaf_counts(freq[0], p);
  expect_leaf_counts(freq[1], p_tempered);
}

TEST(Moves, CountersAndMapsFollowTheTreesThroughRandomMoves) {
  // Grow and prune only, then mostly changes among every kind of rule: the
  // changed leaves' lists and the rule counters (old rule out, new rule in)
  // must stay those of the trees.
  struct moves_case {
    double prob_bd;
    int min_grown_pruned;
    bool changes;
  };
  for (const moves_case& mc : {moves_case{1.0, 20, false}, {0.3, 10, true}}) {
    SCOPED_TRACE("prob_bd " + std::to_string(mc.prob_bd));
    for (auto& [s, c] : random_moves(mc.prob_bd)) {
      SCOPED_TRACE(name(s));
      EXPECT_GT(c.grown, mc.min_grown_pruned);
      EXPECT_GT(c.pruned, mc.min_grown_pruned);
      if (mc.changes) {
        EXPECT_GT(c.changed, 50);
      } else {
        EXPECT_EQ(c.changed, 0);
      }
      EXPECT_TRUE(c.categorical_seen);
      EXPECT_EQ(c.combination_seen, s == side::mu);
    }
  }
}

TEST(Moves, PruneUndoesGrowWithLeftThenRightOrder) {
  // Alternating inputs, so that a split interleaves the leaf's list.
  data_set d = one_input(side::mu, {-0.5, 0.5, -0.4, 0.4, -0.3, 0.3},
                         {0, 0, 0, 0, 0, 0});
  ensemble e(1, {});
  tree t;
  suff_stat_map ss;
  tree_traversal(ss, t, mu_side(d.info()));
  const suff_stat_map start = ss;
  RNG gen;
  set_seed(3);
  Rcpp::RNGScope scope;
  double sigma = 1.0;
  int accept = 0;
  for (int tries = 0; tries < 200 && !accept; ++tries)
    accept =
        grow_tree(t, ss, sigma, d.info(), e.info(), gen, mu_side(d.info()));
  ASSERT_EQ(accept, 1);
  ASSERT_EQ(t.get_treesize(), 3);
  const double c = t.rule.c;
  std::vector<int> left, right;
  for (int i = 0; i < 6; ++i) (d.x_cont_mu[i] < c ? left : right).push_back(i);
  EXPECT_EQ((suff_stat_map{{2, left}, {3, right}}), ss);
  EXPECT_EQ(e.rule_count, 1);
  EXPECT_EQ(e.var_count, std::vector<int>{1});

  accept = 0;
  for (int tries = 0; tries < 200 && !accept; ++tries)
    accept = prune_tree(t, ss, sigma, e.info(), gen, mu_side(d.info()));
  ASSERT_EQ(accept, 1);
  std::vector<int> merged = left;
  merged.insert(merged.end(), right.begin(), right.end());
  EXPECT_EQ((suff_stat_map{{1, merged}}), ss);
  EXPECT_EQ(t.get_treesize(), 1);
  EXPECT_EQ(e.rule_count, 0);
  EXPECT_EQ(e.var_count, std::vector<int>{0});
}

TEST(Moves, RefusesStateItCannotMoveFrom) {
  data_set d = one_input(side::mu, {0.1}, {0.0});
  ensemble e(1, {});
  struct guard_case {
    bool grow;
    suff_stat_map ss;
    const char* error;
  };
  const guard_case cases[] = {
      {true, {}, "[grow_tree]: sufficient stat map has no leaf to split"},
      {true,
       {{5, {0}}},
       "[grow_tree]: leaf of the suff stat map is not in the tree"},
      {true,
       {{1073741824, {0}}},
       "[grow_tree]: node id 1073741824 is too deep: its children's ids would "
       "not fit in 32 bits"},
      {false, {{1, {0}}}, "[prune_tree]: tree has no node to prune"},
  };
  for (auto c : cases) {
    tree t;
    RNG gen;
    Rcpp::RNGScope scope;
    EXPECT_EQ(error_message([&] {
                if (c.grow)
                  grow_tree(t, c.ss, 1.0, d.info(), e.info(), gen,
                            mu_side(d.info()));
                else prune_tree(t, c.ss, 1.0, e.info(), gen, mu_side(d.info()));
              }),
              c.error);
  }
}

TEST(Moves, AcceptedPruneOfARuleWithBothFlagsStops) {
  // No observations: the prune's ratio is -log_prior - log_prop, about -1.7.
  data_set d = one_input(side::mu, {}, {});
  ensemble e(1, {});
  e.rule_count = 1;
  e.var_count = {1};
  rule_t both = aa_rule(0, 0.0);
  both.is_cat = true;
  console_and_error out;
  // Only an accepted prune counts its rule, and so stops; a rejected one
  // returns.
  bool accepted = false;
  for (int seed = 1; seed <= 100 && !accepted; ++seed) {
    tree t;
    t.birth(1, both);
    suff_stat_map ss = {{2, {}}, {3, {}}};
    RNG gen;
    set_seed(seed);
    Rcpp::RNGScope scope;
    out = run_capturing([&] {
      EXPECT_FALSE(prune_tree(t, ss, 1.0, e.info(), gen, mu_side(d.info())));
    });
    accepted = out.error != "<no error>";
  }
  ASSERT_TRUE(accepted);
  // The tree dump that follows the diagnostic line cannot print such a rule
  // either, and stops first with its own message.
  EXPECT_EQ(out.console.rfind(
                "[prune_tree]: accepted a prune at nog node 1 but unable to "
                "figure out its rule type\ntree size:3\n",
                0),
            0u)
      << out.console;
  EXPECT_EQ(out.error, "[tree::print]: decision rule cannot be both "
                       "axis-aligned continuous rule and a "
                       "categorical rule!");
  EXPECT_EQ(e.rule_count, 1);
  EXPECT_EQ(e.var_count, std::vector<int>{1});
}
