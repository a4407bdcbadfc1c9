// The whole kernel, every update of an iteration in its order, checked by
// successive-conditional simulation (Geweke 2004): after each iteration the
// outcomes are drawn afresh from the likelihood given the chain's state.
// That joint chain of (state, outcomes) keeps p(state) p(y | state) if and
// only if every update keeps its conditional, so the state's marginal must be
// the prior. The prior is known in closed form here: trees from the depth
// prior alone (continuous inputs can always split, so no tree is refused),
// rules uniform over inputs and cutpoints, leaves N(mu0, sd^2), sigma^2
// scaled inverse chi-square, and the other updates' priors as documented in
// updates.h. A mistake in any one update's conditional, or in the
// bookkeeping between updates, moves some of these marginals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "chain.h"
#include "fit_args.h"
#include "harness.h"
#include "model.h"
#include "rng.h"
#include "tree.h"

namespace {

// Leaf-count probabilities of one tree under the depth prior (base, power):
// a node at depth d is a leaf with probability 1 - p_d, else two subtrees
// one deeper. Entry k is P(k leaves), k < max_leaves; a node 41 levels
// down is taken as a leaf (its split probability is below 0.4% of the
// root's, and trees that deep have far more leaves than the tests count).
std::vector<double> prior_leaf_counts(double base, double power,
                                      int max_leaves = 12) {
  std::vector<double> below(max_leaves, 0.0);
  below[1] = 1.0;
  for (int d = 40; d >= 0; --d) {
    const double p = base / std::pow(1.0 + d, power);
    std::vector<double> here(max_leaves, 0.0);
    here[1] = 1.0 - p;
    for (int a = 1; a < max_leaves; ++a)
      for (int b = 1; a + b < max_leaves; ++b)
        here[a + b] += p * below[a] * below[b];
    below = here;
  }
  return below;
}

// A functional of the chain's state and its expectation under the prior.
struct functional {
  std::string name;
  double expected;
  std::function<double()> value;
};

// Batch means of each functional over the kept iterations; z is the
// distance of the mean from its prior expectation in standard errors.
struct batch_summary {
  std::vector<double> mean, z;
};

struct kernel_case {
  std::string name;
  // R code for the list form's settings beyond the data and the trees.
  std::string settings;
  double mu_depth[2];
  // The effect trees' depth bases, all with power tau_power; one base when
  // the depth prior is fixed.
  std::vector<double> tau_bases;
  double tau_power;
  bool adaptive_coding, mu_scale, leaf_sds;
  // Iterations per batch.
  int batch;
};

// Eight units, four controls then four treated (inputs by row, as the
// package passes them, and a 1 x 1 matrix for no categorical inputs); the
// prognostic trees see two inputs (uniform cutpoints on the first, five
// listed ones on the second), the effect trees the first.
const char* kData = R"(
  x1 <- c(-0.9, -0.4, 0.1, 0.8, -0.7, -0.2, 0.3, 0.9)
  x2 <- c(0.6, -0.8, 0.2, -0.3, 0.9, -0.1, -0.6, 0.4)
  cuts <- c(-0.6, -0.3, 0, 0.3, 0.6)
)";

std::string args_code(const kernel_case& k) {
  const std::string tau_rows = k.adaptive_coding ? "1:8" : "5:8";
  return std::string("local({") + kData +
         "  list(y = rep(0:1, 4), z = rep(0:1, each = 4),"
         "    x_cont_mu = rbind(x1, x2), x_cat_mu = matrix(0L, 1, 1),"
         "    x_cont_tau = rbind(x1[" +
         tau_rows +
         "]), x_cat_tau = matrix(0L, 1, 1),"
         "    unif_cuts_mu = c(TRUE, FALSE), unif_cuts_tau = TRUE,"
         "    cutpoints_mu = list(NULL, cuts), cutpoints_tau = list(NULL),"
         "    levels_mu = NULL, levels_tau = NULL, graph_mu = logical(0),"
         "    graph_tau = logical(0), cut_type = c(0L, 0L), edges_mu = NULL,"
         "    edges_tau = NULL, sparse = FALSE, a_u = 0.5, b_u = 1,"
         "    mu0 = c(0.3, -0.2), leaf_sd = c(0.5, 0.4), nu = 3,"
         "    n_trees_mu = 3L, n_trees_tau = 2L, n_draws = 1L, n_burn = 0L,"
         "    thin = 1L, verbose = FALSE, print_every = 100L, " +
         k.settings + ")})";
}

// Runs the joint chain for burn + n_batches * batch iterations from the
// planted trees and summarises the functionals over the kept ones.
batch_summary run_joint_chain(const fit_args& a, fit_model& m, forest& f,
                              chain_position& pos,
                              const std::vector<functional>& fs, int burn,
                              int n_batches, int batch, int seed) {
  interrupt_pacer pacer;
  plant_forest(a, m, f, pacer);
  chain_parts c{m, f, pos, ensembles()};
  start_chain(c, a, false);
  RNG gen;
  set_seed(seed);
  Rcpp::RNGScope scope;
  std::vector<double> y(a.y.begin(), a.y.end());
  // A probit fit reads its 0/1 outcomes from the arguments' vector.
  Rcpp::NumericVector outcomes = a.y;
  std::vector<double> unit_fit;
  const std::size_t nf = fs.size();
  std::vector<std::vector<double>> batches(nf, std::vector<double>(n_batches));
  for (int it = 0; it < burn + n_batches * batch; ++it) {
    update_chain(c, a, gen, pacer, unit_fit, nullptr, nullptr);
    // New outcomes given the state: the model's fit is y - residuals, or
    // for a probit fit latent - residuals, with new latent outcomes around
    // it whose signs (after the offset) are the new 0/1 outcomes.
    for (int i = 0; i < m.di.n; ++i) {
      if (a.probit) {
        const double fit = pos.latent[i] - m.residuals[i];
        const double e = gen.normal(0.0, 1.0);
        outcomes[i] = a.probit_offset + fit + e > 0 ? 1.0 : 0.0;
        pos.latent[i] = fit + e;
        m.residuals[i] = e;
        continue;
      }
      const double y_new = y[i] - m.residuals[i] + gen.normal(0.0, pos.sigma);
      m.residuals[i] += y_new - y[i];
      y[i] = y_new;
    }
    if (it < burn) continue;
    const int b = (it - burn) / batch;
    for (std::size_t j = 0; j < nf; ++j) batches[j][b] += fs[j].value() / batch;
  }
  batch_summary out;
  for (std::size_t j = 0; j < nf; ++j) {
    double mean = 0.0, ss = 0.0;
    for (double v : batches[j]) mean += v / n_batches;
    for (double v : batches[j]) ss += (v - mean) * (v - mean);
    const double se = std::sqrt(ss / (n_batches - 1) / n_batches);
    out.mean.push_back(mean);
    out.z.push_back((mean - fs[j].expected) / se);
  }
  return out;
}

// The prior's functionals of the case's state.
std::vector<functional> prior_functionals(const kernel_case& k,
                                          const fit_args& a, fit_model& m,
                                          forest& f, chain_position& pos) {
  std::vector<functional> fs;
  const auto share = [](bool b) { return b ? 1.0 : 0.0; };
  // sigma^2 = nu lambda / chi^2_nu below its prior quartiles (a probit
  // fit's is 1).
  for (double p : {0.25, 0.5, 0.75}) {
    if (a.probit) break;
    const double q = a.nu * a.lambda / R::qchisq(1 - p, a.nu, 1, 0);
    fs.push_back(
        {"sigma^2 below its " + std::to_string(p) + " quantile", p,
         [&pos, q, share] { return share(pos.sigma * pos.sigma <= q); }});
  }
  // Each ensemble: leaf counts, the root's rule, the leaves' values in leaf
  // sds from the prior mean, and a sampled leaf variance's quartiles.
  for (int e = 0; e < 2; ++e) {
    const bool is_mu = e == 0;
    const std::string ens = is_mu ? "mu" : "tau";
    std::vector<tree>* trees = is_mu ? &f.mu_trees : &f.tau_trees;
    const tree_prior_info* tp = is_mu ? &m.mu_pi : &m.tau_pi;
    std::vector<double> counts(12, 0.0);
    double p_root = 0.0;
    if (is_mu) {
      counts = prior_leaf_counts(k.mu_depth[0], k.mu_depth[1]);
      p_root = k.mu_depth[0];
    } else {
      for (double base : k.tau_bases) {
        const std::vector<double> one = prior_leaf_counts(base, k.tau_power);
        for (int j = 1; j < 12; ++j)
          counts[j] += one[j] / static_cast<double>(k.tau_bases.size());
        p_root += base / static_cast<double>(k.tau_bases.size());
      }
    }
    const auto mean_over_trees = [trees](std::function<double(tree&)> g) {
      return [trees, g] {
        double s = 0.0;
        for (tree& t : *trees) s += g(t);
        return s / static_cast<double>(trees->size());
      };
    };
    for (int leaves = 1; leaves <= 3; ++leaves) {
      fs.push_back({ens + " trees with " + std::to_string(leaves) + " leaves",
                    counts[leaves], mean_over_trees([leaves](tree& t) {
                      return t.get_nbots() == leaves ? 1.0 : 0.0;
                    })});
    }
    // The root's cutpoint: uniform over [-1, 1] on the first input; on the
    // mu trees' second input one of the three listed cuts strictly inside
    // the outer two.
    fs.push_back({ens + " root split below 0 on the first input",
                  p_root * (is_mu ? 0.5 : 1.0) * 0.5,
                  mean_over_trees([](tree& t) {
                    return t.l && t.rule.v_aa == 0 && t.rule.c < 0 ? 1.0 : 0.0;
                  })});
    if (is_mu) {
      // Root and left child both on the second input, the child at -0.3:
      // the child draws from the cuts inside its range, (-0.6, c) for a
      // root at c, or from all five when none is inside.
      const std::vector<double> cuts = {-0.6, -0.3, 0.0, 0.3, 0.6};
      const double p_child = k.mu_depth[0] / std::pow(2.0, k.mu_depth[1]);
      double child = 0.0;
      for (double c : {-0.3, 0.0, 0.3}) {
        int inside = 0;
        for (double v : cuts) inside += v > -0.6 && v < c;
        const double p_at = inside == 0 ? 1.0 / 5.0 : 1.0 / inside;
        child += p_root * 0.5 / 3.0 * p_child * 0.5 * p_at;
      }
      fs.push_back(
          {"mu root and left child on the second input, the child at -0.3",
           child, mean_over_trees([](tree& t) {
             return t.l && t.rule.v_aa == 1 && t.l->l && t.l->rule.v_aa == 1 &&
                            t.l->rule.c == -0.3
                        ? 1.0
                        : 0.0;
           })});
      fs.push_back({"mu root split at -0.3 on the second input",
                    p_root * 0.5 / 3.0, mean_over_trees([](tree& t) {
                      return t.l && t.rule.v_aa == 1 && t.rule.c == -0.3 ? 1.0
                                                                         : 0.0;
                    })});
    }
    const auto leaf_z = [tp](tree& t) {
      std::vector<tree*> bots;
      t.get_bots(bots);
      return (bots.front()->mu - tp->mu0) / tp->tau;
    };
    fs.push_back({ens + " first leaf, mean", 0.0, mean_over_trees(leaf_z)});
    fs.push_back({ens + " first leaf, mean square", 1.0,
                  mean_over_trees([leaf_z](tree& t) {
                    const double v = leaf_z(t);
                    return v * v;
                  })});
    fs.push_back({ens + " first leaf below the mean by 0.674 sd", 0.25,
                  mean_over_trees([leaf_z](tree& t) {
                    return leaf_z(t) < -0.6744897501960817 ? 1.0 : 0.0;
                  })});
    if (k.leaf_sds) {
      const double shape = a.leaf_var_prior[2 * e];
      const double scale = a.leaf_var_prior[2 * e + 1];
      for (double p : {0.25, 0.75}) {
        const double q = scale / R::qgamma(1 - p, shape, 1.0, 1, 0);
        fs.push_back(
            {ens + " leaf variance below its " + std::to_string(p) +
                 " quantile",
             p, [tp, q, share] { return share(tp->tau * tp->tau <= q); }});
      }
    }
  }
  if (k.tau_bases.size() > 1) {
    for (std::size_t j = 0; j + 1 < k.tau_bases.size(); ++j) {
      const double base = k.tau_bases[j];
      fs.push_back(
          {"tau depth base " + std::to_string(base),
           1.0 / static_cast<double>(k.tau_bases.size()),
           [&m, base, share] { return share(m.tau_pi.alpha == base); }});
    }
  }
  if (k.adaptive_coding) {
    // b_0, b_1 independent N(0, 1/2).
    for (int j = 0; j < 2; ++j) {
      const std::string b = "b_" + std::to_string(j);
      fs.push_back({b + ", mean", 0.0, [&pos, j] { return pos.coding[j]; }});
      fs.push_back({b + ", mean square", 0.5,
                    [&pos, j] { return pos.coding[j] * pos.coding[j]; }});
    }
    fs.push_back(
        {"b_0 b_1", 0.0, [&pos] { return pos.coding[0] * pos.coding[1]; }});
  }
  if (k.mu_scale) {
    // eta standard Cauchy, gamma chi-square on one degree of freedom.
    fs.push_back({"eta below 0", 0.5,
                  [&pos, share] { return share(pos.mu_scale[0] < 0); }});
    fs.push_back({"|eta| below 1", 0.5, [&pos, share] {
                    return share(std::fabs(pos.mu_scale[0]) < 1);
                  }});
    for (double p : {0.25, 0.75}) {
      const double q = R::qchisq(p, 1.0, 1, 0);
      fs.push_back({"gamma below its " + std::to_string(p) + " quantile", p,
                    [&pos, q, share] { return share(pos.mu_scale[1] <= q); }});
    }
  }
  return fs;
}

const std::vector<kernel_case>& kernel_cases() {
  static const std::vector<kernel_case> cases = {
      {"grow and prune, plain coding, fixed depth priors",
       "lambda = 0.5, depth_prior = c(0.95, 2, 0.5, 1.5)",
       {0.95, 2.0},
       {0.5},
       1.5,
       false,
       false,
       false,
       4000},
      {"adaptive coding and a drawn effect depth (the defaults of 0.10.0)",
       "lambda = 0.5, depth_prior = c(0.95, 2, 0.25, 2),"
       " adaptive_coding = TRUE, depth_grid_tau = c(0.1, 2, 0.4, 2, 0.8, 2)",
       {0.95, 2.0},
       {0.1, 0.4, 0.8},
       2.0,
       true,
       false,
       false,
       4000},
      {"every move and update but the prognostic scale",
       "lambda = 0.5, depth_prior = c(0.95, 2, 0.25, 2),"
       " adaptive_coding = TRUE,"
       " leaf_var_prior = c(3, 0.5, 3, 0.3), prob_bd = 0.5, prob_swap = 0.2,"
       " leaf_shift = TRUE, depth_grid_tau = c(0.1, 2, 0.4, 2, 0.8, 2)",
       {0.95, 2.0},
       {0.1, 0.4, 0.8},
       2.0,
       true,
       false,
       true,
       4000},
      // Apart, and on noisy outcomes: the likelihood sees only eta times
      // the trees' fit, and when the outcomes pin that product down the
      // joint chain creeps along the ridge for thousands of iterations
      // (measured: at lambda 0.5 the batch means of eta and gamma spread
      // 1.6 times their standard error even in batches of 10,000).
      {"the prognostic scale, on noisy outcomes",
       "lambda = 100, depth_prior = c(0.95, 2, 0.5, 1.5), mu_scale = TRUE",
       {0.95, 2.0},
       {0.5},
       1.5,
       false,
       true,
       false,
       10000},
      // A 0/1 outcome: the latent outcomes' update first, sigma fixed at 1.
      {"a probit fit with change and swap moves",
       "lambda = 1, depth_prior = c(0.95, 2, 0.5, 1.5), probit = TRUE,"
       " probit_offset = 0.3, prob_bd = 0.5, prob_swap = 0.2",
       {0.95, 2.0},
       {0.5},
       1.5,
       false,
       false,
       false,
       4000},
  };
  return cases;
}

}  // namespace

TEST(Kernel, SuccessiveConditionalsKeepThePrior) {
  // 50 batches of 4,000 iterations (10,000 for the prognostic scale) after
  // 2,000; a functional fails beyond 5 standard errors. Over 48 seeds the
  // 5,472 z values of this kernel had root mean square 1.04, and none was
  // beyond 4 (largest 3.96). Mutants caught, each with one factor dropped
  // (largest |z|): sigma's prior scale nu lambda (every functional), the
  // coding's prior precision (309), the change move's old leaves (8.5), the
  // leaf shift's prior precision (434), the depth prior's leaf factors
  // (395), eta's prior precision (3977), the swap's rule priors (11.5), the
  // 1/2 of the leaf variance's shape (1372), the birth's count of prunable
  // nodes in its proposal ratio (56), the probit offset in the latent
  // outcomes' truncation (73).
  for (const kernel_case& k : kernel_cases()) {
    SCOPED_TRACE(k.name);
    const Rcpp::List list(r_eval(args_code(k)));
    const fit_args a = args_from_list(list);
    fit_model m;
    read_model(a, m);
    forest f;
    chain_position pos;
    const std::vector<functional> fs = prior_functionals(k, a, m, f, pos);
    const batch_summary s =
        run_joint_chain(a, m, f, pos, fs, 2000, 50, k.batch, 2027);
    for (std::size_t j = 0; j < fs.size(); ++j) {
      EXPECT_LT(std::fabs(s.z[j]), 5.0)
          << fs[j].name << ": " << s.mean[j] << " against " << fs[j].expected;
    }
  }
}
