// The updates that are not tree moves, each against its closed-form
// conditional, computed in R from the same seed: the same draws in the same
// order give the same numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "model.h"
#include "rng.h"
#include "tree.h"
#include "updates.h"

namespace {

// A model of n units with treatment z and residuals r, and no inputs: what
// the updates read of it.
struct small_model {
  std::vector<int> z;
  fit_model m;
  small_model(std::vector<int> z_in, const std::vector<double>& r)
      : z(std::move(z_in)) {
    m.di.n = static_cast<int>(z.size());
    m.di.z = z.data();
    m.residuals = r;
    m.di.rp = m.residuals.data();
  }
};

// A tree of one leaf of value v over units 0..n-1.
void leaf_tree(tree& t, suff_stat_map& ss, int n, double v) {
  t.mu = v;
  std::vector<int> all(n);
  for (int i = 0; i < n; ++i) all[i] = i;
  ss = {{1, all}};
}

// A tree of two leaves: 2 holds units 0..k-1 with value v2, 3 the rest of
// 0..n-1 with value v3.
void split_tree(tree& t, suff_stat_map& ss, int n, int k, double v2,
                double v3) {
  rule_t rule;
  rule.v_aa = 0;
  rule.c = 0.0;
  t.birth(1, rule);
  t.get_ptr(2)->mu = v2;
  t.get_ptr(3)->mu = v3;
  std::vector<int> left, right;
  for (int i = 0; i < n; ++i) (i < k ? left : right).push_back(i);
  ss = {{2, left}, {3, right}};
}

std::string r_vector(const std::vector<double>& v) {
  std::string out = "c(";
  for (std::size_t i = 0; i < v.size(); ++i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v[i]);
    out += (i ? ", " : "") + std::string(buf);
  }
  return out + ")";
}

// R's sum() accumulates in long double; the updates add in double, one term
// after another, as add() does.
void define_add() { r_eval("add <- function(x) Reduce(`+`, x, 0)"); }

// The chain's place before the coding tests' update: sigma 0.8, b = (-0.4,
// 0.9), as kCodingInR's callers give them to R.
chain_position coding_position() {
  chain_position pos;
  pos.sigma = 0.8;
  pos.coding[0] = -0.4;
  pos.coding[1] = 0.9;
  return pos;
}

// Adaptive coding's draws in R: for j = 0 then 1, b_j given the other from
// its regression through the origin of r + b_j t on t over the units with
// z = j (precision sum t^2 / s2 + 2), the residuals taking the new b_j.
// Reads t, z, r, b and s2; leaves the new b and r.
const std::string kCodingInR =
    "for (j in 0:1) { u <- z == j; p <- add(t[u]^2) / s2 + 2; "
    "m <- add(t[u] * (r[u] + b[j + 1] * t[u])) / s2 / p; "
    "nb <- rnorm(1, m, sqrt(1 / p)); "
    "r[u] <- (r[u] + b[j + 1] * t[u]) - nb * t[u]; b[j + 1] <- nb }; ";

}  // namespace

TEST(Updates, SigmaIsItsScaledInverseChiSquare) {
  define_add();
  const std::vector<double> r = {0.3, -1.2, 0.7, 2.0, -0.4};
  small_model s({0, 1, 0, 1, 1}, r);
  RNG gen;
  set_seed(3);
  double sigma;
  {
    Rcpp::RNGScope scope;
    sigma = draw_sigma(s.m, 4.0, 0.6, gen);
  }
  const double next = r_numbers("runif(1)")[0];
  const auto want = r_numbers(
      "r <- " + r_vector(r) +
      "; set.seed(3); c(sqrt((4 * 0.6 + add(r^2)) / rchisq(1, 5 + 4)), "
      "runif(1))");
  EXPECT_DOUBLE_EQ(sigma, want[0]);
  EXPECT_EQ(next, want[1]);
  // A tempered companion's likelihood to the power 0.6 counts each
  // observation 0.6 times in the degrees of freedom; its residuals already
  // carry sqrt(0.6).
  s.m.likelihood_power = 0.6;
  set_seed(3);
  {
    Rcpp::RNGScope scope;
    sigma = draw_sigma(s.m, 4.0, 0.6, gen);
  }
  const double tempered = r_numbers(
      "set.seed(3); sqrt((4 * 0.6 + add(r^2)) / rchisq(1, 0.6 * 5 + 4))")[0];
  EXPECT_DOUBLE_EQ(sigma, tempered);
}

TEST(Updates, LeafSdIsItsInverseGammaGivenEveryLeaf) {
  define_add();
  std::vector<tree> trees(2);
  std::vector<suff_stat_map> maps(2);
  leaf_tree(trees[0], maps[0], 4, 0.5);
  split_tree(trees[1], maps[1], 4, 2, -0.25, 1.5);
  RNG gen;
  set_seed(5);
  double sd;
  {
    Rcpp::RNGScope scope;
    sd = draw_leaf_sd(trees, 0.1, 3.0, 0.2, gen);
  }
  // Three leaves; S sums their squared distances from the mean 0.1.
  const auto want = r_numbers(
      "v <- c(0.5, -0.25, 1.5); set.seed(5); "
      "1 / sqrt(rgamma(1, 3 + 3 / 2) * (1 / (0.2 + add((v - 0.1)^2) / 2)))");
  EXPECT_DOUBLE_EQ(sd, want[0]);
}

TEST(Updates, CodingDrawsB0ThenB1FromTheirRegressionsThroughTheOrigin) {
  define_add();
  const std::vector<int> z = {0, 1, 1, 0, 1, 0};
  const std::vector<double> r = {0.4, -0.3, 1.1, -0.8, 0.2, 0.5};
  small_model s(z, r);
  s.m.basis.assign(z.size(), 0.0);
  forest f;
  f.tau_trees = std::vector<tree>(2);
  f.tau_ss.resize(2);
  leaf_tree(f.tau_trees[0], f.tau_ss[0], 6, 0.3);
  split_tree(f.tau_trees[1], f.tau_ss[1], 6, 3, 0.5, -0.7);
  chain_position pos = coding_position();
  RNG gen;
  std::vector<double> work;
  set_seed(9);
  {
    Rcpp::RNGScope scope;
    update_coding(s.m, f, pos, gen, work);
  }
  const double next = r_numbers("runif(1)")[0];
  // t = 0.3 + (0.5 for units 0-2, -0.7 for 3-5); for j = 0 then 1, given the
  // other: precision sum_{z=j} t^2 / s^2 + 2, mean sum t (r + b_j t) / s^2 /
  // precision; the residuals then hold r + b_j t - b_new t.
  r_eval("t <- 0.3 + rep(c(0.5, -0.7), each = 3); z <- c(0, 1, 1, 0, 1, 0); "
         "r <- " +
         r_vector(r) + "; b <- c(-0.4, 0.9); s2 <- 0.8^2; set.seed(9); " +
         kCodingInR + "after <- runif(1)");
  const auto b = r_numbers("b");
  const auto r_new = r_numbers("r");
  EXPECT_DOUBLE_EQ(pos.coding[0], b[0]);
  EXPECT_DOUBLE_EQ(pos.coding[1], b[1]);
  for (std::size_t i = 0; i < z.size(); ++i) {
    EXPECT_DOUBLE_EQ(s.m.residuals[i], r_new[i]) << i;
    EXPECT_EQ(s.m.basis[i], pos.coding[z[i]]) << i;
  }
  EXPECT_EQ(next, r_numbers("after")[0]);
}

TEST(Updates, ObservationWeightsEnterSigmaAndTheCodingAsSqrtW) {
  // Under weights w the residuals carry sqrt(w): sigma's sum of squares is
  // then the weighted one and its degrees of freedom count the units of
  // positive weight; the coding's regressions take sqrt(w) t as their
  // regressor, and the basis is b_z sqrt(w).
  define_add();
  const std::vector<int> z = {0, 1, 1, 0, 1, 0};
  const std::vector<double> r = {0.4, -0.3, 1.1, -0.8, 0.2, 0.5};
  const std::vector<double> w = {0.25, 4.0, 1.0, 0.0, 2.0, 0.5};
  small_model s(z, r);
  for (double wi : w) s.m.root_weights.push_back(std::sqrt(wi));
  s.m.n_informative = 5;
  s.m.di.root_weights = s.m.root_weights.data();
  s.m.basis.assign(z.size(), 0.0);
  forest f;
  f.tau_trees = std::vector<tree>(1);
  f.tau_ss.resize(1);
  split_tree(f.tau_trees[0], f.tau_ss[0], 6, 3, 0.5, -0.7);
  chain_position pos = coding_position();
  RNG gen;
  std::vector<double> work;
  set_seed(4);
  double sigma;
  {
    Rcpp::RNGScope scope;
    update_coding(s.m, f, pos, gen, work);
    sigma = draw_sigma(s.m, 3.0, 0.5, gen);
  }
  r_eval("w <- " + r_vector(w) +
         "; t <- sqrt(w) * rep(c(0.5, -0.7), each = 3); "
         "z <- c(0, 1, 1, 0, 1, 0); r <- " +
         r_vector(r) + "; b <- c(-0.4, 0.9); s2 <- 0.8^2; set.seed(4); " +
         kCodingInR + "sigma <- sqrt((3 * 0.5 + add(r^2)) / rchisq(1, 5 + 3))");
  const auto b = r_numbers("b");
  EXPECT_DOUBLE_EQ(pos.coding[0], b[0]);
  EXPECT_DOUBLE_EQ(pos.coding[1], b[1]);
  const auto r_new = r_numbers("r");
  for (std::size_t i = 0; i < z.size(); ++i) {
    EXPECT_DOUBLE_EQ(s.m.residuals[i], r_new[i]) << i;
    EXPECT_EQ(s.m.basis[i], pos.coding[z[i]] * std::sqrt(w[i])) << i;
  }
  EXPECT_DOUBLE_EQ(sigma, r_numbers("sigma")[0]);
}

TEST(Updates, PrognosticScaleDrawsEtaThenItsPrecision) {
  define_add();
  const std::vector<double> r = {0.4, -0.3, 1.1, -0.8, 0.2};
  small_model s({0, 1, 1, 0, 1}, r);
  s.m.mu_basis.assign(5, 1.0);
  forest f;
  f.mu_trees = std::vector<tree>(2);
  f.mu_ss.resize(2);
  split_tree(f.mu_trees[0], f.mu_ss[0], 5, 2, 1.2, -0.4);
  leaf_tree(f.mu_trees[1], f.mu_ss[1], 5, 0.1);
  chain_position pos;
  pos.sigma = 0.7;
  pos.mu_scale[0] = 1.3;
  pos.mu_scale[1] = 0.6;
  RNG gen;
  std::vector<double> work;
  set_seed(21);
  {
    Rcpp::RNGScope scope;
    update_mu_scale(s.m, f, pos, gen, work);
  }
  const double next = r_numbers("runif(1)")[0];
  // eta | rest: precision sum f^2 / s^2 + gamma, mean sum f (r + eta f) /
  // s^2 / precision; then gamma | eta ~ Gamma(1, rate (1 + eta^2) / 2).
  r_eval("fx <- c(1.2, 1.2, -0.4, -0.4, -0.4) + 0.1; r <- " + r_vector(r) +
         "; s2 <- 0.7^2; set.seed(21); p <- add(fx^2) / s2 + 0.6; "
         "m <- add(fx * (r + 1.3 * fx)) / s2 / p; eta <- rnorm(1, m, sqrt(1 / "
         "p)); r <- (r + 1.3 * fx) - eta * fx; "
         "g <- rgamma(1, 1) * (2 / (1 + eta^2)); after <- runif(1)");
  EXPECT_DOUBLE_EQ(pos.mu_scale[0], r_numbers("eta")[0]);
  EXPECT_DOUBLE_EQ(pos.mu_scale[1], r_numbers("g")[0]);
  const auto r_new = r_numbers("r");
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(s.m.residuals[i], r_new[i]) << i;
    EXPECT_EQ(s.m.mu_basis[i], pos.mu_scale[0]) << i;
  }
  EXPECT_EQ(next, r_numbers("after")[0]);
}

namespace {

// Two prognostic and two effect trees of fixed shapes (a single leaf and a
// split each) over six units, three controls then three treated, with
// outcome y. With the shapes fixed, the leaf values have a normal posterior,
// which shift_leaves() must leave as it is.
struct shift_case {
  std::vector<int> z = {0, 0, 0, 1, 1, 1};
  std::vector<double> y = {0.9, -0.2, 1.4, 2.1, 1.2, 2.8};
  // Per unit: weight in the mu side, and in the tau side (0 where the tau
  // side does not hold the unit).
  std::vector<double> w_mu, w_tau;
  std::vector<double> basis, mu_basis, root_weights;
  bool all_units_tau = false;
  double sigma = 0.9, s_mu = 0.5, s_tau = 0.4, m_mu = 0.1, m_tau = -0.2;
};

// Each leaf in order (mu trees, then tau trees; within a tree by id) as a
// column of units and weights: the design X of y = X theta + e.
arma::mat shift_design(forest& f, const shift_case& c) {
  const int n = static_cast<int>(c.z.size());
  std::vector<arma::vec> cols;
  auto add = [&](std::vector<suff_stat_map>& maps, bool tau) {
    for (const suff_stat_map& ss : maps) {
      for (const auto& leaf : ss) {
        arma::vec col(n, arma::fill::zeros);
        for (int k : leaf.second) {
          const int i = tau && !c.all_units_tau ? 3 + k : k;
          col[i] = tau ? c.w_tau[i] : c.w_mu[i];
        }
        cols.push_back(col);
      }
    }
  };
  add(f.mu_ss, false);
  add(f.tau_ss, true);
  arma::mat X(n, cols.size());
  for (std::size_t j = 0; j < cols.size(); ++j) X.col(j) = cols[j];
  return X;
}

std::vector<tree*> shift_leaves_of(forest& f) {
  std::vector<tree*> out;
  for (tree& t : f.mu_trees) t.get_bots(out);
  for (tree& t : f.tau_trees) t.get_bots(out);
  return out;
}

// Draws 20,000 leaf vectors from their exact posterior, applies one shift to
// each and compares the shifted draws' moments with the exact ones: the sum
// of the mu leaves, of the tau leaves, their covariance, and one leaf. The
// residuals after the shift must be the outcome less the new fit.
void expect_shift_keeps_posterior(shift_case& c) {
  const int n = static_cast<int>(c.z.size());
  data_info di;
  di.n = n;
  di.n_control = 3;
  di.n_treat = 3;
  di.z = c.z.data();
  di.mu_basis = c.mu_basis.empty() ? nullptr : c.mu_basis.data();
  di.basis = c.basis.empty() ? nullptr : c.basis.data();
  di.root_weights = c.root_weights.empty() ? nullptr : c.root_weights.data();
  std::vector<double> r(n);
  di.rp = r.data();
  const ensemble_side mu = mu_side(di);
  const ensemble_side tau = tau_side(di);
  const int n_tau = c.all_units_tau ? n : 3;
  forest f;
  f.mu_trees = std::vector<tree>(2);
  f.mu_ss.resize(2);
  f.tau_trees = std::vector<tree>(2);
  f.tau_ss.resize(2);
  leaf_tree(f.mu_trees[0], f.mu_ss[0], n, 0.0);
  split_tree(f.mu_trees[1], f.mu_ss[1], n, 2, 0.0, 0.0);
  leaf_tree(f.tau_trees[0], f.tau_ss[0], n_tau, 0.0);
  split_tree(f.tau_trees[1], f.tau_ss[1], n_tau, 1, 0.0, 0.0);
  tree_prior_info mu_pi, tau_pi;
  mu_pi.tau = c.s_mu;
  mu_pi.mu0 = c.m_mu;
  tau_pi.tau = c.s_tau;
  tau_pi.mu0 = c.m_tau;

  const arma::mat X = shift_design(f, c);
  const arma::uword k = X.n_cols;
  const arma::uword k_mu = 3;  // leaves of the mu trees
  arma::vec prior_prec(k), prior_mean(k);
  for (arma::uword j = 0; j < k; ++j) {
    const bool is_mu = j < k_mu;
    const double s = is_mu ? c.s_mu : c.s_tau;
    prior_prec[j] = 1 / (s * s);
    prior_mean[j] = is_mu ? c.m_mu : c.m_tau;
  }
  const arma::vec y(c.y);
  const double s2 = c.sigma * c.sigma;
  const arma::mat Q = X.t() * X / s2 + arma::diagmat(prior_prec);
  const arma::mat V = arma::inv_sympd(Q);
  const arma::vec m = V * (X.t() * y / s2 + prior_prec % prior_mean);
  const arma::mat L = arma::chol(V, "lower");
  arma::mat C(k, 3, arma::fill::zeros);  // sum of mu leaves, of tau, leaf 0
  C(arma::span(0, k_mu - 1), 0).fill(1.0);
  C(arma::span(k_mu, k - 1), 1).fill(1.0);
  C(0, 2) = 1.0;
  const arma::vec want_mean = C.t() * m;
  const arma::mat want_cov = C.t() * V * C;

  std::mt19937 engine(11);
  std::normal_distribution<double> normal;
  const int reps = 20000;
  arma::mat stats(reps, 3);
  RNG gen;
  set_seed(31);
  Rcpp::RNGScope scope;
  const std::vector<tree*> leaves = shift_leaves_of(f);
  for (int rep = 0; rep < reps; ++rep) {
    arma::vec e(k);
    for (arma::uword j = 0; j < k; ++j) e[j] = normal(engine);
    const arma::vec theta = m + L * e;
    for (arma::uword j = 0; j < k; ++j) leaves[j]->mu = theta[j];
    const arma::vec fit = X * theta;
    for (int i = 0; i < n; ++i) r[i] = c.y[i] - fit[i];
    shift_leaves(f, mu, tau, mu_pi, tau_pi, c.sigma, gen);
    arma::vec after(k);
    for (arma::uword j = 0; j < k; ++j) after[j] = leaves[j]->mu;
    const arma::vec fit_after = X * after;
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(r[i], c.y[i] - fit_after[i], 1e-10) << "residual " << i;
    }
    stats.row(rep) = (C.t() * after).t();
  }
  const arma::rowvec got_mean = arma::mean(stats);
  const arma::mat got_cov = arma::cov(stats);
  // Five Monte Carlo standard errors.
  for (int j = 0; j < 3; ++j) {
    const double sd = std::sqrt(want_cov(j, j));
    EXPECT_NEAR(got_mean[j], want_mean[j], 5 * sd / std::sqrt(reps)) << j;
    EXPECT_NEAR(got_cov(j, j), want_cov(j, j),
                5 * want_cov(j, j) * std::sqrt(2.0 / reps))
        << j;
  }
  const double sd01 = std::sqrt(want_cov(0, 0) * want_cov(1, 1));
  EXPECT_NEAR(got_cov(0, 1), want_cov(0, 1), 5 * sd01 / std::sqrt(reps));
}

}  // namespace

TEST(Updates, LeafShiftKeepsTheLeavesPosterior) {
  // An ensemble shift moves the fit by the number of its trees times each
  // unit's weight; the prognostic and effect shifts are drawn jointly. Cases:
  // unit weights; observation weights sqrt(w) in both sides with a scaled
  // prognostic fit; adaptive coding (the tau trees see every unit, weighted
  // by b_z). Mutants caught: the precision without the leaves' prior puts
  // the variance of the mu leaves' sum at 1.56 against 0.30; the design
  // without the number of trees leaves residuals that are not the outcome
  // less the fit (0.506 against 0.503 after one shift); no coupling of the
  // two shifts puts the sums' covariance at 0.004 against -0.095 (unit
  // weights) and 0.026 against -0.026 (adaptive coding).
  {
    SCOPED_TRACE("unit weights");
    shift_case c;
    c.w_mu.assign(6, 1.0);
    c.w_tau = {0, 0, 0, 1, 1, 1};
    expect_shift_keeps_posterior(c);
  }
  {
    SCOPED_TRACE("weighted, scaled prognostic fit");
    shift_case c;
    c.root_weights = {1.2, 0.7, 1.0, 0.5, 1.4, 0.9};
    c.mu_basis.resize(6);
    for (int i = 0; i < 6; ++i) c.mu_basis[i] = 1.3 * c.root_weights[i];
    c.w_mu = c.mu_basis;
    c.w_tau = c.root_weights;
    for (int i = 0; i < 3; ++i) c.w_tau[i] = 0.0;
    expect_shift_keeps_posterior(c);
  }
  {
    SCOPED_TRACE("adaptive coding");
    shift_case c;
    c.w_mu.assign(6, 1.0);
    c.all_units_tau = true;
    c.basis = {-0.4, -0.4, -0.4, 0.9, 0.9, 0.9};
    c.w_tau = c.basis;
    expect_shift_keeps_posterior(c);
  }
}

TEST(Updates, LatentOutcomesTakeTheSignOfTheirOutcome) {
  // Each latent u - offset = f + r keeps the trees' fit f = latent - residual
  // and draws r from a standard normal truncated to give u the sign of y.
  const std::vector<double> f = {0.5, -1.0, 2.0, 0.0, -0.3, 1.2};
  const Rcpp::NumericVector y = {1, 0, 0, 1, 1, 0};
  const double offset = -0.4;
  small_model s({0, 0, 0, 0, 0, 0}, std::vector<double>(6, 0.25));
  std::vector<double> latent(6);
  for (int i = 0; i < 6; ++i) latent[i] = f[i] + 0.25;
  RNG gen;
  set_seed(2);
  for (int rep = 0; rep < 50; ++rep) {
    Rcpp::RNGScope scope;
    draw_latent(s.m, y, latent, offset, gen);
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(latent[i] - s.m.residuals[i], f[i], 1e-12) << i;
      const double u = offset + latent[i];
      EXPECT_EQ(u > 0.0, y[i] > 0.5) << "unit " << i << " u " << u;
    }
  }
}

TEST(SplittingProbabilities, ThetaAndUFollowTheirDrawsInOrder) {
  std::vector<double> theta = {0.2, 0.3, 0.5};
  double u = 0.3, a_u = 0.5, b_u = 1.0;
  std::vector<int> var_count = {3, 0};
  int p = 2;
  RNG gen;
  auto out = run_capturing([&] {
    set_seed(8);
    Rcpp::RNGScope scope;
    update_theta_u(theta, u, var_count, p, a_u, b_u, gen);
  });
  EXPECT_EQ(out.console, "theta has size 3  p = 2\n");
  EXPECT_EQ(out.error, "theta must have size p!");
  const double next = r_numbers("runif(1)")[0];
  EXPECT_EQ(next, r_numbers("set.seed(8); runif(1)")[0]);
  EXPECT_EQ((std::vector<double>{0.2, 0.3, 0.5}), theta);
  p = 3;
  EXPECT_EQ(error_message(
                [&] { update_theta_u(theta, u, var_count, p, a_u, b_u, gen); }),
            "var_count must have size p!");

  r_eval(
      "theta_u_draws <- function(seed, u, vc, a, b) { set.seed(seed); p <- "
      "length(vc); "
      "c0 <- u / (1 - u); g <- numeric(p); for (j in 1:p) g[j] <- rgamma(1, "
      "vc[j] + c0); "
      "theta <- g / sum(g); S <- sum(log(theta)); x <- rgamma(1, a); y <- "
      "rgamma(1, b); "
      "un <- x / (x + y); cn <- un / (1 - un); "
      "L <- function(x) lgamma(p * x) - p * lgamma(x) + x * S; lu <- -rexp(1); "
      "c(theta, if (lu <= L(cn) - L(c0)) un else u, runif(1)) }");
  var_count = {3, 0, 1};
  int kept = 0, moved = 0;
  for (int seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    theta.assign(3, 1.0 / 3);
    u = 0.3;
    set_seed(seed);
    {
      Rcpp::RNGScope scope;
      update_theta_u(theta, u, var_count, p, a_u, b_u, gen);
    }
    const double next = r_numbers("runif(1)")[0];
    const auto want = r_numbers("theta_u_draws(" + std::to_string(seed) +
                                ", 0.3, c(3, 0, 1), 0.5, 1)");
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(theta[j], want[j]);
    EXPECT_NEAR(theta[0] + theta[1] + theta[2], 1.0, 1e-15);
    EXPECT_DOUBLE_EQ(u, want[3]);
    EXPECT_EQ(next, want[4]);
    (u == 0.3 ? kept : moved) += 1;
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(moved, 0);
}

TEST(SplittingProbabilities, ThetaRcFollowsItsDrawsInOrder) {
  r_eval(
      "theta_rc_draws <- function(seed, th, vc, rc, a, b, p) { set.seed(seed); "
      "x <- rgamma(1, vc + a); y <- rgamma(1, p * rc + b - vc); t <- x / (x + "
      "y); "
      "g <- function(x) 1 - (1 - x)^p - p * x * (1 - x)^(p - 1); lu <- "
      "-rexp(1); "
      "c(if (lu < log(g(th)) - log(g(t))) t else th, runif(1)) }");
  int rc_var_count = 5, rc_rule_count = 2, p_cont = 4;
  double a_rc = 1.0, b_rc = 2.0;
  RNG gen;
  int kept = 0, moved = 0;
  for (int seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    double theta_rc = 0.3;
    set_seed(seed);
    {
      Rcpp::RNGScope scope;
      update_theta_rc(theta_rc, rc_var_count, rc_rule_count, a_rc, b_rc, p_cont,
                      gen);
    }
    const double next = r_numbers("runif(1)")[0];
    const auto want = r_numbers("theta_rc_draws(" + std::to_string(seed) +
                                ", 0.3, 5, 2, 1, 2, 4)");
    EXPECT_DOUBLE_EQ(theta_rc, want[0]);
    EXPECT_EQ(next, want[1]);
    (theta_rc == 0.3 ? kept : moved) += 1;
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(moved, 0);
}
