// The adjacency-list graph partition against the dense-matrix oracle: the
// same sides, the same error and console text, and the same draws consumed,
// over random graphs, open levels, cut types and seeds, and over weights
// with many ties.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dense_partition.h"
#include "harness.h"
#include "rule.h"

namespace {

using levels = std::set<int>;

struct outcome {
  levels l;
  levels r;
  std::string console;
  std::string error;
  double next;  // R's next uniform afterwards: equal when as many were drawn
};

outcome run(int seed, const std::function<void(RNG&, levels&, levels&)>& f) {
  set_seed(seed);
  // Sides that a partition leaves alone keep these markers.
  outcome o{{-7}, {-8}, "", "", 0.0};
  const console_and_error out = run_capturing([&] {
    Rcpp::RNGScope scope;
    RNG gen;
    f(gen, o.l, o.r);
  });
  o.console = out.console;
  o.error = out.error;
  o.next = Rcpp::as<double>(r_eval("runif(1)"));
  return o;
}

void expect_same(const outcome& got, const outcome& want) {
  EXPECT_EQ(got.l, want.l);
  EXPECT_EQ(got.r, want.r);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.console, want.console);
  EXPECT_EQ(got.next, want.next);
}

struct random_graph {
  int K;
  std::vector<weighted_edge> edges;  // a > b, each pair once
  levels open;
};

// Graphs from nearly empty to complete, with a random subset of open levels
// (sometimes all, sometimes one or none). Weights are 0 here.
random_graph make_graph(std::mt19937& g) {
  random_graph out;
  out.K = std::uniform_int_distribution<int>(2, 24)(g);
  const double density = std::uniform_real_distribution<double>(0.05, 1.0)(g);
  std::bernoulli_distribution edge(density);
  for (int b = 0; b < out.K; ++b) {
    for (int a = b + 1; a < out.K; ++a) {
      if (edge(g)) out.edges.push_back({a, b, 0.0});
    }
  }
  const int mode = std::uniform_int_distribution<int>(0, 9)(g);
  const double keep = mode == 0 ? 1.0 : mode == 1 ? 0.1 : 0.3 + 0.07 * mode;
  std::bernoulli_distribution open(keep);
  for (int a = 0; a < out.K; ++a) {
    if (open(g)) out.open.insert(a);
  }
  return out;
}

// The support as callers may list it: edge positions below the diagonal in
// any order, some listed twice, mixed with positions on and above the
// diagonal, which are drawn for and dropped.
std::vector<unsigned> listed_positions(const random_graph& rg,
                                       std::mt19937& g) {
  const unsigned K = static_cast<unsigned>(rg.K);
  std::vector<unsigned> adj;
  for (const weighted_edge& e : rg.edges) adj.push_back(e.a + K * e.b);
  const int style = std::uniform_int_distribution<int>(0, 2)(g);
  if (style == 0) return adj;  // sorted, as the R layer lists them
  std::shuffle(adj.begin(), adj.end(), g);
  std::uniform_int_distribution<unsigned> any(0, K * K - 1);
  const std::size_t extra = adj.size() / 3 + 1;
  for (std::size_t k = 0; k < extra && !adj.empty(); ++k) {
    if (style == 2) adj.push_back(adj[any(g) % adj.size()]);  // repeat
    unsigned p = any(g);
    if (p % K > p / K) p = p / K + K * (p % K);  // mirror into the upper part
    adj.push_back(p);
  }
  std::shuffle(adj.begin(), adj.end(), g);
  return adj;
}

arma::mat dense_weights(int K, const std::vector<weighted_edge>& edges) {
  arma::mat W(K, K, arma::fill::zeros);
  for (const weighted_edge& e : edges) W(e.a, e.b) = W(e.b, e.a) = e.w;
  return W;
}

// Whether the oracle's spanning structure of the open levels has a cycle.
bool oracle_tree_has_cycle(const levels& open, const arma::mat& W) {
  const std::vector<int> lv(open.begin(), open.end());
  arma::uvec idx(lv.size());
  for (std::size_t k = 0; k < lv.size(); ++k) idx(k) = lv[k];
  arma::mat sub = W(idx, idx);
  std::vector<std::vector<int>> comps;
  dense::find_components(comps, sub);
  if (comps.size() != 1) return false;
  const arma::mat T = dense::boruvka(sub);
  return arma::accu(arma::trimatl(T)) > static_cast<double>(lv.size()) - 1.0;
}

}  // namespace

TEST(GraphOracle, DrawnWeightsOverRandomGraphsAndSupports) {
  std::mt19937 shapes(20261216);
  int connected = 0, disconnected = 0, failed = 0;
  for (int g = 0; g < 300; ++g) {
    const random_graph rg = make_graph(shapes);
    std::vector<unsigned> adj = listed_positions(rg, shapes);
    for (int cut_type = 0; cut_type <= 4; ++cut_type) {
      const int seed = 1 + g * 5 + cut_type;
      SCOPED_TRACE("graph " + std::to_string(g) + ", cut type " +
                   std::to_string(cut_type));
      const outcome want = run(seed, [&](RNG& gen, levels& l, levels& r) {
        levels v = rg.open;
        int K = rg.K, ct = cut_type;
        dense::graph_partition(v, l, r, adj, K, ct, gen);
      });
      const outcome got = run(seed, [&](RNG& gen, levels& l, levels& r) {
        levels v = rg.open;
        int K = rg.K, ct = cut_type;
        graph_partition(v, l, r, adj, K, ct, gen);
      });
      expect_same(got, want);
      if (want.error != "<no error>") {
        ++failed;
      } else if (want.l.size() + want.r.size() == rg.open.size()) {
        const bool one_piece = *want.l.begin() == *rg.open.begin();
        (one_piece ? connected : disconnected) += 1;
      }
    }
  }
  // The cases reached: connected and disconnected open levels, and errors
  // (one or no open level, the unknown cut type).
  EXPECT_GT(connected, 100);
  EXPECT_GT(disconnected, 100);
  EXPECT_GT(failed, 100);
}

TEST(GraphOracle, TiedWeightsGivenDirectly) {
  std::mt19937 shapes(7);
  int cyclic = 0, runs = 0;
  for (int g = 0; g < 400; ++g) {
    random_graph rg = make_graph(shapes);
    if (rg.open.size() < 2) continue;
    // Two or three distinct weights: most choices in Boruvka are ties.
    const int n_weights = std::uniform_int_distribution<int>(1, 3)(shapes);
    std::uniform_int_distribution<int> pick(1, n_weights);
    for (weighted_edge& e : rg.edges) e.w = 0.25 * pick(shapes);
    const arma::mat W = dense_weights(rg.K, rg.edges);
    cyclic += oracle_tree_has_cycle(rg.open, W);
    for (int cut_type = 0; cut_type <= 3; ++cut_type) {
      SCOPED_TRACE("graph " + std::to_string(g) + ", cut type " +
                   std::to_string(cut_type));
      const int seed = 100 + g * 4 + cut_type;
      const outcome want = run(seed, [&](RNG& gen, levels& l, levels& r) {
        dense::partition_with_weights(rg.open, W, l, r, cut_type, gen);
      });
      const outcome got = run(seed, [&](RNG& gen, levels& l, levels& r) {
        partition_levels(rg.open, rg.edges, rg.K, cut_type, gen, l, r);
      });
      expect_same(got, want);
      ++runs;
    }
  }
  EXPECT_GT(runs, 800);
  // Ties that make Boruvka close a cycle were among the cases.
  EXPECT_GT(cyclic, 0);
}

// The first pass pairs 0-5, 1-3 and 2-4 (and hangs 6 on 0) by their light
// edges. In the second, each pair leaves by a different one of three equal
// edges, taking the lowest outside level: {0, 5, 6} by 5-1, {1, 3} by 3-2,
// {2, 4} by 4-0. The result closes the cycle 0-5-1-3-2-4-0, so only the
// pendant edge 6-0 separates anything: cut type 2 always takes it, the other
// types mostly cut a cycle edge and stop.
TEST(GraphOracle, EqualWeightsClosingACycle) {
  const std::vector<weighted_edge> edges{{4, 0, 0.5}, {5, 0, 0.1}, {6, 0, 0.05},
                                         {3, 1, 0.1}, {5, 1, 0.5}, {3, 2, 0.5},
                                         {4, 2, 0.1}};
  const levels open{0, 1, 2, 3, 4, 5, 6};
  const arma::mat W = dense_weights(7, edges);
  ASSERT_TRUE(oracle_tree_has_cycle(open, W));
  int split = 0;
  for (int cut_type = 0; cut_type <= 3; ++cut_type) {
    for (int seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE("cut type " + std::to_string(cut_type) + ", seed " +
                   std::to_string(seed));
      const outcome want = run(seed, [&](RNG& gen, levels& l, levels& r) {
        dense::partition_with_weights(open, W, l, r, cut_type, gen);
      });
      const outcome got = run(seed, [&](RNG& gen, levels& l, levels& r) {
        partition_levels(open, edges, 7, cut_type, gen, l, r);
      });
      expect_same(got, want);
      if (want.error == "<no error>") {
        EXPECT_EQ(want.r, levels{6});
        ++split;
      }
    }
  }
  EXPECT_GE(split, 40);
}

TEST(GraphOracle, WeightsFollowTheListedPositions) {
  // K = 4: position 1 is (1, 0), 4 its mirror (0, 1), 5 the diagonal (1, 1),
  // 14 is (2, 3) above the diagonal and 11 its mirror (3, 2).
  const std::vector<unsigned> adj{11, 4, 1, 5, 14, 11, 6};
  set_seed(5);
  const std::vector<double> u =
      Rcpp::as<std::vector<double>>(r_eval("runif(7)"));
  set_seed(5);
  std::vector<weighted_edge> got;
  {
    Rcpp::RNGScope scope;
    RNG gen;
    got = draw_edge_weights(adj, 4, gen);
  }
  // (1, 0) from position 1, (2, 1) from 6, (3, 2) from the second 11.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].a, 1);
  EXPECT_EQ(got[0].b, 0);
  EXPECT_EQ(got[0].w, u[2]);
  EXPECT_EQ(got[1].a, 2);
  EXPECT_EQ(got[1].b, 1);
  EXPECT_EQ(got[1].w, u[6]);
  EXPECT_EQ(got[2].a, 3);
  EXPECT_EQ(got[2].b, 2);
  EXPECT_EQ(got[2].w, u[5]);
  // Seven draws, no more.
  const double next = Rcpp::as<double>(r_eval("runif(1)"));
  EXPECT_EQ(next, Rcpp::as<double>(r_eval("set.seed(5); runif(8)[8]")));
}
