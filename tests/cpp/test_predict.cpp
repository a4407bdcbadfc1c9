/*
 * Checks that predictions and averages computed from stored tree strings equal those of a plain
 * reference path. make_case grows random trees, writes them as strings and draws inputs to go with
 * them; reference_fits reads the same strings back and fits each draw with the ensemble functions.
 * The tests then run the routines under test on the same data and compare values exactly, along
 * with the console text, including what is printed for observations that no rule can route. Both
 * tests start from the same seed, so they see the same cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "predict.h"
#include "rule_builders.h"
#include "sampler.h"
#include "satt.h"
#include "tree.h"
#include "tree_strings.h"
#include "weighted_satt.h"

namespace {

// Random stored ensembles and inputs for comparing the reading routines with
// the observation-by-observation ensemble fit, which routes each observation
// through every tree in turn and reports what it cannot route.
struct reading_case {
  const char* name;
  int p_cont;  // 0: the routines get no continuous inputs
  std::vector<int> K;
  bool aa, cat, rc;        // rule kinds the trees use
  bool level_gaps;         // some levels in neither set, some in both
  double nan_share;        // share of continuous inputs that are NaN
  double odd_level_share;  // share of levels outside 0..K-1 (or NA)
  bool fails;              // some observation cannot be routed
  // With one tree per draw, a failure that some tree shape misses is not
  // covered by another tree of the draw.
  int n_draws;
  int n_trees;
};

constexpr int n_obs = 300;  // more than one block of observations

// Comparing bit patterns lets a NaN match an identical NaN and tells 0.0 from -0.0, neither of
// which == does.
std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Picks one of the rule kinds that the case allows and the inputs can support, then draws its
// parameters from gen, so a seed fixes the whole tree.
rule_t random_rule(const reading_case& c, std::mt19937& gen) {
  std::vector<int> kinds;
  if (c.aa && c.p_cont > 0) kinds.push_back(0);
  if (c.cat) kinds.push_back(1);
  if (c.rc && c.p_cont > 0) kinds.push_back(2);
  // With no continuous inputs, continuous rules still appear in the trees.
  if (kinds.empty() || (c.p_cont == 0 && c.aa && gen() % 3 == 0)) {
    // With p_cont = 0 this rule asks for an input that is not there, which is what makes
    // observations unroutable in that case.
    return aa_rule(0, 0.1);
  }
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const int p_cont = c.p_cont;
  const int p_cat = static_cast<int>(c.K.size());
  switch (kinds[gen() % kinds.size()]) {
    case 0:
      return aa_rule(static_cast<int>(gen() % p_cont), unit(gen));
    case 1: {
      const int v = static_cast<int>(gen() % p_cat);
      std::set<int> left, right;
      for (int level = 0; level < c.K[v]; ++level) {
        // Without gaps draw is 0 or 1, so each level lands in exactly one set. With gaps, 0 and 1
        // pick a side, 2 to 7 toss a coin, 8 leaves the level out and 9 puts it in both: about 4
        // in 10 go left only and 4 in 10 right only.
        const unsigned draw = gen() % (c.level_gaps ? 10 : 2);
        // 8: in neither set, 9: in both
        if (draw == 0 || draw == 9) left.insert(level);
        if (draw == 1 || draw == 9) right.insert(level);
        if (draw >= 2 && draw < 8) (gen() % 2 ? left : right).insert(level);
      }
      return cat_rule(v, left, right);
    }
    default: {
      const int a = static_cast<int>(gen() % p_cont);
      const int b = static_cast<int>(gen() % p_cont);
      // When a and b are equal the map keeps just the first weight, so the rule uses a single
      // input.
      return rc_rule({{a, unit(gen)}, {b, unit(gen)}}, 0.3 * unit(gen));
    }
  }
}

// Node ids follow the heap scheme: the root is 1 and node nid has children 2 * nid and 2 * nid +
// 1.
void grow(tree& t, int nid, int depth, const reading_case& c,
          std::mt19937& gen) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // The chance of a split falls with depth: 0.8 at the root, 0.8 / 1.5 = 0.53 one level down, 0.4
  // at the next. About one tree in five is a lone root, and no leaf lies deeper than level 5.
  if (depth >= 5 || u(gen) > 0.8 / (1.0 + 0.5 * depth)) return;
  t.birth(nid, random_rule(c, gen));
  grow(t, 2 * nid, depth + 1, c, gen);
  grow(t, 2 * nid + 1, depth + 1, c, gen);
}

// strings and draws hold the same trees, once for the reference and once as the R list that the
// routines take.
struct case_data {
  std::vector<std::vector<std::string>> strings;  // per draw
  Rcpp::List draws;
  Rcpp::NumericMatrix x_cont;
  Rcpp::IntegerMatrix x_cat;
  Rcpp::List levels;
  std::vector<int> K;
};

case_data make_case(const reading_case& c, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  case_data d;
  d.K = c.K;
  tree_prior_info tree_pi;
  // The prior info only points at d.K, so d.K has to stay in place while trees are written.
  tree_pi.K = &d.K;
  set_str_conversion conversion;
  for (int draw = 0; draw < c.n_draws; ++draw) {
    std::vector<std::string> strings;
    for (int m = 0; m < c.n_trees; ++m) {
      tree t;
      grow(t, 1, 0, c, gen);
      std::vector<tree*> leaves;
      t.get_bots(leaves);
      for (tree* leaf : leaves) leaf->mu = normal(gen) / 3.0;
      strings.push_back(write_tree(t, tree_pi, conversion));
    }
    d.draws.push_back(Rcpp::wrap(strings));
    d.strings.push_back(strings);
  }
  // Without continuous inputs the routines get a 1 x 1 matrix, which marks them as absent; its one
  // cell is still filled below.
  d.x_cont = c.p_cont > 0 ? Rcpp::NumericMatrix(c.p_cont, n_obs)
                          : Rcpp::NumericMatrix(1, 1);
  for (double& x : d.x_cont) {
    // Values lie between -1.2 and 1.2, a little wider than the cutpoints drawn from -1 to 1, so
    // both sides of a rule are reached.
    x = 2.4 * u(gen) - 1.2;
    if (c.p_cont > 0 && u(gen) < c.nan_share) {
      // NA_REAL is also a NaN but with its own bit pattern, so both forms are tried.
      x = gen() % 2 ? std::numeric_limits<double>::quiet_NaN() : NA_REAL;
    }
    // Infinite inputs route like any number.
    if (u(gen) < 0.01) x = (gen() % 2 ? 1 : -1) * R_PosInf;
  }
  const int p_cat = static_cast<int>(c.K.size());
  d.x_cat = Rcpp::IntegerMatrix(p_cat, n_obs);
  for (int i = 0; i < n_obs; ++i) {
    for (int v = 0; v < p_cat; ++v) {
      int level = static_cast<int>(gen() % c.K[v]);
      if (u(gen) < c.odd_level_share) {
        // One below the range, the first level past it, one further out, and NA, which R stores as
        // the smallest int.
        const int odd[] = {-1, c.K[v], c.K[v] + 5, NA_INTEGER};
        level = odd[gen() % 4];
      }
      d.x_cat(v, i) = level;
    }
  }
  for (int k : c.K) {
    Rcpp::IntegerVector levels(k);
    for (int level = 0; level < k; ++level) levels[level] = level;
    d.levels.push_back(levels);
  }
  return d;
}

// The fits of every draw by the observation-by-observation path, and the
// console lines that a reading routine prints with print_every = 1.
struct reference {
  std::vector<std::vector<double>> fits;
  std::string console;
};

// Builds the expected console text in printing order: the header, then for each draw its iteration
// line followed by whatever the fit reports. The fits are left unscaled; each test applies its own
// shift and scale.
reference reference_fits(case_data& d, const reading_case& c, bool is_tau) {
  reference ref;
  const int p_cont = c.p_cont;
  const int p_cat = static_cast<int>(c.K.size());
  ref.console = "nd = " + std::to_string(c.n_draws) +
                " M = " + std::to_string(c.n_trees) +
                " n = " + std::to_string(n_obs) +
                " p_cont = " + std::to_string(p_cont) +
                " p_cat = " + std::to_string(p_cat) + "\n";
  data_info di =
      one_side_data(n_obs, is_tau, p_cont > 0 ? d.x_cont.begin() : nullptr,
                    p_cont, d.x_cat.begin(), p_cat);
  tree_prior_info tree_pi;
  tree_pi.K = &d.K;
  set_str_conversion conversion;
  for (int draw = 0; draw < c.n_draws; ++draw) {
    ref.console += "  Iteration: " + std::to_string(draw) + " of " +
                   std::to_string(c.n_draws) + "\n";
    std::vector<tree> trees(c.n_trees);
    for (int m = 0; m < c.n_trees; ++m) {
      // The trees are read back from the strings rather than kept from make_case, so rounding in
      // the text affects both sides alike.
      read_tree(trees[m], d.strings[draw][m], tree_pi, conversion);
    }
    std::vector<double> fit(n_obs, 0.0);
    ref.console += capture_console([&] {
      if (is_tau) {
        fit_ensemble_tau(fit, trees, di);
      } else {
        fit_ensemble_mu(fit, trees, di);
      }
    });
    ref.fits.push_back(fit);
  }
  return ref;
}

const std::vector<reading_case>& reading_cases() {
  // Fields are given by position. The first case has 3 continuous inputs, categorical inputs with
  // 4 and 9 levels, continuous and categorical rules only, no gaps, NaN or odd levels, no failure
  // expected, and 3 draws of 14 trees.
  static const std::vector<reading_case> cases = {
      {"continuous and categorical rules",
       3,
       {4, 9},
       true,
       true,
       false,
       false,
       0.0,
       0.0,
       false,
       3,
       14},
      {"random combinations among them",
       3,
       {5},
       true,
       true,
       true,
       false,
       0.0,
       0.0,
       false,
       3,
       14},
      {"NaN inputs",
       3,
       {4, 6},
       true,
       true,
       true,
       false,
       0.01,
       0.0,
       true,
       3,
       14},
      {"NaN inputs, one tree per draw",
       3,
       {4, 6},
       true,
       true,
       true,
       false,
       0.01,
       0.0,
       true,
       40,
       1},
      {"levels in neither or both sets",
       2,
       {7, 3},
       true,
       true,
       false,
       true,
       0.0,
       0.0,
       true,
       40,
       1},
      {"levels the inputs do not have",
       2,
       {6},
       true,
       true,
       false,
       false,
       0.0,
       0.02,
       true,
       40,
       1},
      {"no continuous inputs given",
       0,
       {5, 4},
       true,
       true,
       false,
       false,
       0.0,
       0.0,
       true,
       20,
       1},
      {"levels too far apart for a table",
       2,
       {70000},
       true,
       true,
       false,
       false,
       0.0,
       0.0,
       false,
       3,
       6},
  };
  return cases;
}

}  // namespace

TEST(ReadStoredTrees, PredictionMatchesTheObservationByObservationFit) {
  unsigned seed = 11;
  for (const reading_case& c : reading_cases()) {
    case_data d = make_case(c, seed++);
    for (bool is_tau : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (is_tau ? ", tau" : ", mu"));
      const reference ref = reference_fits(d, c, is_tau);
      // Checks the case itself: routing failures must show up in the reference exactly when the
      // table says so, or the comparison would not cover them.
      EXPECT_EQ(ref.console.find("[get_bn]") != std::string::npos, c.fails);
      arma::mat result;
      const console_and_error out = run_capturing([&] {
        // 0.25 is the shift and 1.5 the scale. A fit of 2.0 is expected as 3.25 for mu but as 3.0
        // for tau, where the shift is left out.
        result = predict_kestrum(d.draws, d.x_cont, d.x_cat, is_tau, 0.25, 1.5,
                                 Rcpp::List(d.levels), true, 1);
      });
      EXPECT_EQ(out.error, "<no error>");
      EXPECT_EQ(out.console, ref.console);
      // The size checks end the test on failure, since the loops below index by the expected size.
      ASSERT_EQ(result.n_rows, static_cast<arma::uword>(c.n_draws));
      ASSERT_EQ(result.n_cols, static_cast<arma::uword>(n_obs));
      int mismatches = 0;
      for (int draw = 0; draw < c.n_draws; ++draw) {
        for (int i = 0; i < n_obs; ++i) {
          double expected = ref.fits[draw][i] * 1.5;
          if (!is_tau) expected += 0.25;
          // Mismatches are counted so that a broken routine gives one failure, not one per
          // observation.
          mismatches += bits(result(draw, i)) != bits(expected);
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

TEST(ReadStoredTrees, AveragesMatchTheObservationByObservationFit) {
  unsigned seed = 11;
  for (const reading_case& c : reading_cases()) {
    case_data d = make_case(c, seed++);
    SCOPED_TRACE(c.name);
    const reference ref = reference_fits(d, c, true);
    Rcpp::NumericVector weights(n_obs);
    // The weights cycle through 0.5, 0.75, up to 2.0 and do not sum to 1, so a missing division by
    // their total would show.
    for (int i = 0; i < n_obs; ++i) weights[i] = 0.5 + (i % 7) * 0.25;
    bool any_nan = false;
    arma::vec plain(c.n_draws), weighted(c.n_draws);
    double W = 0.0;
    for (int i = 0; i < n_obs; ++i) W += weights[i];
    for (int draw = 0; draw < c.n_draws; ++draw) {
      double a = 0.0, aw = 0.0;
      for (int i = 0; i < n_obs; ++i) {
        a += ref.fits[draw][i];
        aw += ref.fits[draw][i] * weights[i];
      }
      // The order of operations matters because the means are compared exactly: sum in observation
      // order, divide, then scale.
      plain[draw] = a / n_obs * 2.0;
      weighted[draw] = aw / W * 2.0;
      // The weights are positive, so a NaN in the plain sum also makes the weighted sum NaN, and
      // one flag serves both routines.
      any_nan |= std::isnan(a);
    }
    Rcpp::List satt, weighted_satt;
    const console_and_error out = run_capturing([&] {
      satt = compute_SATT(d.draws, d.x_cont, d.x_cat, true, 0.0, 2.0,
                          Rcpp::NumericVector::create(0.5),
                          Rcpp::List(d.levels), true, 1);
    });
    const console_and_error out_w = run_capturing([&] {
      weighted_satt =
          compute_weighted_SATT(d.draws, d.x_cont, d.x_cat, weights, true, 0.0,
                                2.0, Rcpp::NumericVector::create(0.5),
                                Rcpp::List(d.levels), true, 1);
    });
    EXPECT_EQ(out.console, ref.console);
    EXPECT_EQ(out_w.console, ref.console);
    // A NaN average in a single draw is enough to make the quantile step stop. The console text is
    // compared in either case, as the draws are reported before that step.
    if (any_nan) {
      EXPECT_EQ(out.error, "quantile(): detected NaN");
      EXPECT_EQ(out_w.error, "quantile(): detected NaN");
    } else {
      EXPECT_EQ(out.error, "<no error>");
      EXPECT_EQ(out_w.error, "<no error>");
      EXPECT_EQ(Rcpp::as<double>(satt["mean"]), arma::mean(plain));
      EXPECT_EQ(Rcpp::as<double>(weighted_satt["mean"]), arma::mean(weighted));
    }
  }
}
