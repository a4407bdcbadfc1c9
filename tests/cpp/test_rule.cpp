/*
 * Tests how splitting rules for a tree are proposed, from partitioning categorical levels on a
 * graph up to whole rules from draw_rule. Random results are checked by seeding R, running the
 * code through run_seeded, and rebuilding the answer from the same uniforms taken from R's stream.
 * run_seeded also counts the uniforms consumed, so the number and order of draws are part of what
 * the tests fix. The GraphBlocks tests exercise the dense reference functions one at a time, and
 * the DrawRule tests use proposal_fixture, which owns the data that the prior record points to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dense_partition.h"
#include "harness.h"
#include "rule.h"
#include "rule_builders.h"

namespace {

using levels = std::set<int>;
using edge_list = std::vector<std::pair<int, int>>;

// The first n uniforms of R's stream after set.seed(seed).
std::vector<double> r_uniforms(int seed, int n) {
  // Reseeds R, so the stream position left by earlier code is lost; read anything that depends on
  // it first.
  set_seed(seed);
  return Rcpp::as<std::vector<double>>(
      r_eval("runif(" + std::to_string(n) + ")"));
}

struct seeded_run {
  int draws;  // uniforms consumed, or -1 if the stream position was not found
  std::string console;
  std::string error;
};

// Runs f with R's generator seeded and finds how many uniforms it consumed by
// locating R's next uniform in the stream that R itself draws from the seed.
seeded_run run_seeded(int seed, const std::function<void(RNG&)>& f) {
  set_seed(seed);
  // The scope lives inside the captured call, so it closes even when f throws and hands the state
  // back to R before runif is evaluated below.
  const console_and_error out = run_capturing([&] {
    Rcpp::RNGScope scope;
    RNG gen;
    f(gen);
  });
  // If f used k uniforms, this is the value at zero-based position k of the seed's stream, so the
  // index found below is the count itself.
  const double next = Rcpp::as<double>(r_eval("runif(1)"));
  // Must be longer than the largest count expected in these tests, 1 + 1000 * 2 = 2001, whose next
  // uniform sits at index 2001.
  const std::vector<double> stream = r_uniforms(seed, 2100);
  int draws = -1;
  for (std::size_t k = 0; k < stream.size(); ++k) {
    if (stream[k] == next) {
      draws = static_cast<int>(k);
      break;
    }
  }
  return {draws, out.console, out.error};
}

// Column-major position of the edge {a, b} in the lower triangle of K x K.
unsigned lower_pos(int K, int a, int b) {
  // The levels may come in either order: with K = 4, {1, 2} and {2, 1} both mean row 2, column 1,
  // that is 2 + 4 * 1 = 6.
  return static_cast<unsigned>(std::max(a, b) + K * std::min(a, b));
}

std::vector<unsigned> adjacency(int K, const edge_list& edges) {
  std::vector<unsigned> adj;
  for (const auto& e : edges) adj.push_back(lower_pos(K, e.first, e.second));
  return adj;
}

arma::mat weighted(
    int n, const std::vector<std::pair<std::pair<int, int>, double>>& edges) {
  arma::mat W(n, n, arma::fill::zeros);
  for (const auto& e : edges) {
    W(e.first.first, e.first.second) = e.second;
    W(e.first.second, e.first.first) = e.second;
  }
  return W;
}

// Components of the subgraph that edges induce on vals.
std::vector<levels> components_within(const levels& vals,
                                      const edge_list& edges) {
  // Depth-first search with an explicit stack from each level not yet reached. vals is sorted, so
  // the components come out in order of their smallest level. Edges that leave vals are ignored,
  // so two levels joined only through an outside one count as separate.
  std::vector<levels> comps;
  levels seen;
  for (int start : vals) {
    if (seen.count(start)) continue;
    levels comp{start};
    std::vector<int> stack{start};
    while (!stack.empty()) {
      const int v = stack.back();
      stack.pop_back();
      for (const auto& e : edges) {
        for (int side = 0; side < 2; ++side) {
          const int a = side ? e.second : e.first;
          const int b = side ? e.first : e.second;
          if (a == v && vals.count(b) && !comp.count(b)) {
            comp.insert(b);
            stack.push_back(b);
          }
        }
      }
    }
    seen.insert(comp.begin(), comp.end());
    comps.push_back(comp);
  }
  return comps;
}

// Index that a categorical draw u picks from probs, strict comparison.
int pick(double u, const std::vector<double>& probs) {
  // With {0.25, 0.5, 0.25} a draw of 0.3 gives 1, and so does exactly 0.25. If rounding leaves the
  // total at or below u, the result falls back to 0, as in the generator's own categorical draw.
  double s = 0.0;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    s += probs[i];
    if (u < s) return static_cast<int>(i);
  }
  return 0;
}

void expect_two_sided(const levels& vals, const levels& l, const levels& r) {
  EXPECT_FALSE(l.empty());
  EXPECT_FALSE(r.empty());
  levels both;
  std::set_intersection(l.begin(), l.end(), r.begin(), r.end(),
                        std::inserter(both, both.begin()));
  EXPECT_TRUE(both.empty());
  levels all = l;
  all.insert(r.begin(), r.end());
  EXPECT_EQ(all, vals);
}

}  // namespace

// A path a-b-c-d is its own spanning tree, so which edge is cut follows from
// the edge weights (the first draws) and the cut draw alone.
TEST(GraphPartition, PathGraphCutRules) {
  struct path_case {
    const char* name;
    int K;
    std::vector<int> path;        // the four levels in path order
    edge_list extra_edges;        // listed after the path's edges
    std::vector<unsigned> upper;  // positions above the diagonal, listed last
  };
  // In the second case each extra edge has an end outside levels 2 to 5, so it uses up a weight
  // draw but can't enter the tree. In the third, 4, 9 and 14 are (0, 1), (1, 2) and (2, 3) of a 4
  // x 4 matrix, the mirror images of 1, 6 and 11.
  const path_case cases[] = {
      {"plain path", 4, {0, 1, 2, 3}, {}, {}},
      {"path inside a larger graph",
       7,
       {2, 3, 4, 5},
       {{0, 2}, {1, 5}, {0, 6}},
       {}},
      {"mirrored positions listed too", 4, {0, 1, 2, 3}, {}, {4, 9, 14}},
  };
  for (const auto& pc : cases) {
    edge_list edges;
    for (int i = 0; i < 3; ++i) edges.push_back({pc.path[i], pc.path[i + 1]});
    std::vector<unsigned> adj = adjacency(pc.K, edges);
    for (unsigned p : adjacency(pc.K, pc.extra_edges)) adj.push_back(p);
    adj.insert(adj.end(), pc.upper.begin(), pc.upper.end());
    const levels vals(pc.path.begin(), pc.path.end());
    const int n_adj = static_cast<int>(adj.size());

    for (int cut_type = 0; cut_type <= 3; ++cut_type) {
      std::set<int> edges_cut;
      for (int seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(std::string(pc.name) + ", cut type " +
                     std::to_string(cut_type) + ", seed " +
                     std::to_string(seed));
        const std::vector<double> u = r_uniforms(seed, n_adj + 1);
        // One weight is drawn per listed position, in list order. The path's edges are listed
        // first, so the first three uniforms are theirs whatever follows.
        const double w[3] = {u[0], u[1], u[2]};
        const double cut_u = u[n_adj];
        int edge = 0;
        if (cut_type == 0) {
          edge = pick(cut_u, {1.0 / 3, 1.0 / 3, 1.0 / 3});
        } else if (cut_type == 1) {
          const double s = w[0] + w[1] + w[2];
          // Type 1 picks an edge in proportion to its weight: weights 0.1, 0.3 and 0.1 give the
          // middle edge a chance of 0.6.
          edge = pick(cut_u, {w[0] / s, w[1] / s, w[2] / s});
        } else if (cut_type == 2) {
          // Cutting an end edge leaves sides of 1 and 3 levels, the middle edge 2 and 2. The
          // chance follows the smaller side, 1 : 2 : 1.
          edge = pick(cut_u, {0.25, 0.5, 0.25});
        } else {
          // Type 3 cuts the heaviest edge, so the weights settle it and no cut uniform is used.
          edge = static_cast<int>(std::max_element(w, w + 3) - w);
        }
        edges_cut.insert(edge);

        // The 99 and 98 are leftovers that the call has to clear.
        levels v = vals, l{99}, r{98};
        int K = pc.K, ct = cut_type;
        const seeded_run run = run_seeded(seed, [&](RNG& gen) {
          graph_partition(v, l, r, adj, K, ct, gen);
        });
        ASSERT_EQ(run.error, "<no error>");
        EXPECT_EQ(run.draws, n_adj + (cut_type == 3 ? 0 : 1));
        // The left side is the one with the path's first level, which is also the smallest.
        // Cutting edge 1 of 0-1-2-3 gives {0, 1} and {2, 3}.
        const levels want_l(pc.path.begin(), pc.path.begin() + edge + 1);
        const levels want_r(pc.path.begin() + edge + 1, pc.path.end());
        EXPECT_EQ(l, want_l);
        EXPECT_EQ(r, want_r);
      }
      if (cut_type < 3) {
        EXPECT_EQ(edges_cut.size(), 3u)
            << pc.name << ": seeds must reach every edge";
      }
    }
  }
}

TEST(GraphPartition, RandomGraphsGiveConnectedSides) {
  const int K = 9;
  int connected_seen = 0, disconnected_seen = 0;
  for (int seed = 1; seed <= 12; ++seed) {
    // The graph has its own generator, so building it doesn't move R's stream, where the draws are
    // counted.
    std::mt19937 shape(seed);
    std::bernoulli_distribution has_edge(0.35), is_open(0.7);
    edge_list edges;
    for (int a = 0; a < K; ++a) {
      for (int b = 0; b < a; ++b) {
        if (has_edge(shape)) edges.push_back({a, b});
      }
    }
    levels vals;
    for (int a = 0; a < K; ++a) {
      if (is_open(shape)) vals.insert(a);
    }
    // Fewer than two open levels can't be split. The counters checked at the end make sure that
    // connected and disconnected graphs both remain after these skips.
    if (vals.size() < 2 || edges.empty()) continue;
    std::vector<unsigned> adj = adjacency(K, edges);
    const std::vector<levels> comps = components_within(vals, edges);
    (comps.size() == 1 ? connected_seen : disconnected_seen) += 1;

    for (int cut_type = 0; cut_type <= 3; ++cut_type) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", cut type " +
                   std::to_string(cut_type));
      levels v = vals, l, r;
      int k = K, ct = cut_type;
      const seeded_run run = run_seeded(seed, [&](RNG& gen) {
        graph_partition(v, l, r, adj, k, ct, gen);
      });
      ASSERT_EQ(run.error, "<no error>");
      expect_two_sided(vals, l, r);
      if (comps.size() == 1) {
        // Removing one edge from a spanning tree leaves two connected pieces, so both sides have
        // to be connected, with the smallest level on the left.
        EXPECT_EQ(components_within(l, edges).size(), 1u);
        EXPECT_EQ(components_within(r, edges).size(), 1u);
        EXPECT_EQ(*l.begin(), *vals.begin());
        EXPECT_EQ(run.draws,
                  static_cast<int>(adj.size()) + (cut_type == 3 ? 0 : 1));
      } else {
        for (const levels& comp : comps) {
          // A disconnected subgraph is split by whole components, so the side of a component's
          // smallest level fixes the side of its other levels.
          const bool left = l.count(*comp.begin()) > 0;
          for (int a : comp) EXPECT_EQ(l.count(a) > 0, left) << "level " << a;
        }
      }
    }
  }
  EXPECT_GT(connected_seen, 0);
  EXPECT_GT(disconnected_seen, 0);
}

TEST(GraphPartition, DisconnectedLevelsFlipCoinsUntilBothSidesFill) {
  const int K = 6;
  // Levels 2 and 5 each have a neighbour, but not an open one, so the open subgraph consists of
  // two components of one level each.
  std::vector<unsigned> adj = adjacency(K, {{2, 3}, {4, 5}, {0, 1}});
  bool two_left_seen = false, five_left_seen = false, retry_seen = false;
  for (int seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Three weights for the listed edges, then room for 40 attempts of two coins, the first for
    // level 2 and the second for level 5.
    const std::vector<double> u = r_uniforms(seed, 3 + 2 * 40);
    int attempt = 0;
    // A value up to 0.5 sends a level left. Coins 0.3 and 0.4 put both levels on the left, so the
    // pair is dropped and the next two uniforms are tried; 0.3 and 0.8 end the loop with level 2
    // on the left.
    while ((u[3 + 2 * attempt] <= 0.5) == (u[4 + 2 * attempt] <= 0.5))
      ++attempt;
    const bool two_left = u[3 + 2 * attempt] <= 0.5;
    (two_left ? two_left_seen : five_left_seen) = true;
    retry_seen = retry_seen || attempt > 0;

    // No tree edge is cut here, so type 0, which otherwise takes a cut draw, and type 3, which
    // doesn't, must use the same uniforms.
    for (int cut_type : {0, 3}) {
      levels v{2, 5}, l, r;
      int k = K, ct = cut_type;
      const seeded_run run = run_seeded(seed, [&](RNG& gen) {
        graph_partition(v, l, r, adj, k, ct, gen);
      });
      ASSERT_EQ(run.error, "<no error>");
      // attempt counts the rejected pairs: success at the first try takes 3 + 2 = 5 draws, one
      // retry 7.
      EXPECT_EQ(run.draws, 3 + 2 * (attempt + 1));
      EXPECT_EQ(l, two_left ? levels{2} : levels{5});
      EXPECT_EQ(r, two_left ? levels{5} : levels{2});
    }
  }
  EXPECT_TRUE(two_left_seen && five_left_seen && retry_seen);
}

TEST(GraphPartition, TwoAdjacentLevelsSplitTheSameWayForEveryCutType) {
  // Of these edges only {2, 5} lies within the open levels, so the tree has a single edge and each
  // type has to cut it.
  std::vector<unsigned> adj = adjacency(6, {{0, 1}, {2, 5}, {3, 4}});
  for (int cut_type = 0; cut_type <= 3; ++cut_type) {
    levels v{2, 5}, l{0}, r{1};
    int K = 6, ct = cut_type;
    const seeded_run run = run_seeded(7, [&](RNG& gen) {
      graph_partition(v, l, r, adj, K, ct, gen);
    });
    EXPECT_EQ(run.error, "<no error>");
    EXPECT_EQ(l, levels{2}) << "cut type " << cut_type;
    EXPECT_EQ(r, levels{5}) << "cut type " << cut_type;
  }
}

TEST(GraphPartition, Failures) {
  struct failure_case {
    levels vals;
    std::vector<unsigned> adj;
    int K;
    int cut_type;
    const char* error;
    int draws;  // -1: not checked
  };
  const std::vector<unsigned> path = adjacency(4, {{0, 1}, {1, 2}, {2, 3}});
  // The weights are drawn before the levels and the cut type are checked, so those failures still
  // use 3 uniforms. Position 16 is one past the end of a 4 x 4 matrix, and levels 4 and -1 lie
  // outside 0 to 3.
  const failure_case cases[] = {
      {{2},
       path,
       4,
       0,
       "[graph_partition]: vals contains only one 1 value; cannot partition it "
       "further!",
       3},
      {{},
       path,
       4,
       0,
       "subgraph induced by current set of levels appears to have no connected "
       "components...",
       3},
      {{0, 1, 2},
       path,
       4,
       4,
       "[get_cut_edge]: don't know how to cut an edge from the MST!",
       3},
      {{0, 1, 2},
       path,
       4,
       -1,
       "[get_cut_edge]: don't know how to cut an edge from the MST!",
       3},
      {{0, 1}, {1, 16}, 4, 0, "Mat::operator(): index out of bounds", -1},
      {{0, 4}, path, 4, 0, "Mat::elem(): index out of bounds", -1},
      {{-1, 0}, path, 4, 0, "Mat::elem(): index out of bounds", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    levels v = c.vals, l, r;
    std::vector<unsigned> adj = c.adj;
    int K = c.K, ct = c.cut_type;
    const seeded_run run = run_seeded(3, [&](RNG& gen) {
      graph_partition(v, l, r, adj, K, ct, gen);
    });
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.console, "");
    if (c.draws >= 0) {
      EXPECT_EQ(run.draws, c.draws);
    }
  }
}

// The blocks of the dense oracle (dense_partition.h) that test_graph_oracle
// compares graph_partition against.
TEST(GraphBlocks, FindComponentsInDepthFirstOrder) {
  struct comp_case {
    const char* name;
    arma::mat A;
    std::vector<std::vector<int>> want;
  };
  // Vertices are listed as they are visited: in the second case 0 leads to 2 and then to 3, and 3
  // leads to 1, giving 0, 2, 3, 1. A vertex without edges, such as 3 in the first case, is a
  // component of its own.
  const comp_case cases[] = {
      {"isolated vertex between two pieces",
       weighted(6, {{{0, 2}, 0.5}, {{2, 1}, 0.5}, {{4, 5}, 0.5}}),
       {{0, 2, 1}, {3}, {4, 5}}},
      {"pre-order, not sorted",
       weighted(4, {{{0, 3}, 0.5}, {{3, 1}, 0.5}, {{0, 2}, 0.5}}),
       {{0, 2, 3, 1}}},
      {"1e-16 is no edge, 2e-16 and negative weights are",
       weighted(4, {{{0, 1}, 1e-16}, {{1, 2}, 2e-16}, {{2, 3}, -0.5}}),
       {{0}, {1, 2, 3}}},
      {"no vertices", arma::mat(0, 0), {}},
  };
  for (const auto& c : cases) {
    arma::mat A = c.A;
    // The leftover {7, 7} must not survive, not even for the graph without vertices, whose result
    // is empty.
    std::vector<std::vector<int>> comps{{7, 7}};
    dense::find_components(comps, A);
    EXPECT_EQ(comps, c.want) << c.name;
  }
}

TEST(GraphBlocks, LightestEdgeLeavingAComponent) {
  struct min_edge_case {
    const char* name;
    arma::mat W;
    std::vector<int> comp;
    std::pair<int, int> want;
    const char* error;
  };
  // A result is (vertex inside, vertex outside). In the first case 0.1 is lighter but joins 2 and
  // 3, both outside {0}, so (0, 2) at 0.2 wins. A 0 in the matrix means no edge and mustn't be
  // taken as the smallest weight.
  const min_edge_case cases[] = {
      {"lightest of two",
       weighted(4, {{{0, 1}, 0.7}, {{0, 2}, 0.2}, {{2, 3}, 0.1}}),
       {0},
       {0, 2},
       "<no error>"},
      // rows follow the component (1, 2), columns the rest (0, 3): (2, 0)
      // comes before (1, 3) column-major
      {"tie goes to the first position column-major",
       weighted(4, {{{2, 0}, 0.3}, {{1, 3}, 0.3}, {{1, 2}, 0.05}}),
       {2, 1},
       {2, 0},
       "<no error>"},
      {"a weight above 1 still beats a missing edge",
       weighted(4, {{{0, 3}, 2.5}}),
       {0},
       {0, 3},
       "<no error>"},
      {"component spans the graph",
       weighted(3, {{{0, 1}, 0.5}, {{1, 2}, 0.5}}),
       {0, 1, 2},
       {0, 0},
       "[add_min_weight_edge]: component already contains all n nodes!"},
      {"nothing leaves the component",
       weighted(4, {{{0, 1}, 0.5}, {{1, 2}, 0.5}}),
       {3},
       {0, 0},
       "tmpW contains all 0's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arma::mat W = c.W;
    std::vector<int> comp = c.comp;
    int n = static_cast<int>(W.n_rows);
    std::pair<int, int> got{-1, -1};
    EXPECT_EQ(error_message(
                  [&] { got = dense::find_min_edge_weight(comp, n, W); }),
              c.error);
    if (std::string(c.error) == "<no error>") {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(GraphBlocks, BoruvkaBuildsTheMinimumSpanningTree) {
  struct mst_case {
    const char* name;
    arma::mat W;
    edge_list want;
  };
  // In the first case the vertices choose the weights 0.1, 0.1, 0.2 and 0.3, which already joins
  // all four. In the second, one pass gives the pairs 0-1, 2-3 and 4-5; then the first two pairs
  // both choose the edge of weight 0.6, which must count once, and 4-5 adds 0.7.
  const mst_case cases[] = {
      {"one pass",
       weighted(4, {{{0, 1}, 0.1},
                    {{0, 2}, 0.5},
                    {{0, 3}, 0.9},
                    {{1, 2}, 0.2},
                    {{1, 3}, 0.8},
                    {{2, 3}, 0.3}}),
       {{0, 1}, {1, 2}, {2, 3}}},
      {"two passes, one edge chosen from both sides",
       weighted(6, {{{0, 1}, 0.1},
                    {{2, 3}, 0.15},
                    {{4, 5}, 0.12},
                    {{1, 2}, 0.6},
                    {{3, 4}, 0.7},
                    {{0, 5}, 0.9},
                    {{1, 4}, 0.8}}),
       {{0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}}},
      {"single vertex", arma::mat(1, 1, arma::fill::zeros), {}},
  };
  for (const auto& c : cases) {
    arma::mat W = c.W;
    // The tree comes back as a symmetric matrix of ones, not of weights, so exact equality can be
    // asked for.
    arma::mat want(W.n_rows, W.n_cols, arma::fill::zeros);
    for (const auto& e : c.want)
      want(e.first, e.second) = want(e.second, e.first) = 1.0;
    std::string console;
    arma::mat T;
    console = capture_console([&] { T = dense::boruvka(W); });
    EXPECT_TRUE(arma::approx_equal(T, want, "absdiff", 0.0)) << c.name << "\n"
                                                             << T;
    EXPECT_EQ(console, "") << c.name;
  }
  // Once each pair is joined, no edge leaves either piece, so a spanning tree can't be completed.
  arma::mat split = weighted(4, {{{0, 1}, 0.5}, {{2, 3}, 0.5}});
  EXPECT_EQ(error_message([&] { dense::boruvka(split); }),
            "W is not connected!");
}

TEST(GraphBlocks, CutEdgeDrawsAndFailures) {
  // Tree 0-1, 1-2, 1-3 in a 4 x 4 lower triangle.
  arma::mat star(4, 4, arma::fill::zeros);
  // The column-major positions are 1 for (1, 0), 6 for (2, 1) and 7 for (3, 1), and find returns
  // them in that order.
  star(1, 0) = star(2, 1) = star(3, 1) = 1.0;
  arma::mat star_w = star;
  star_w(1, 0) = 0.2;
  star_w(2, 1) = 0.9;
  star_w(3, 1) = 0.4;
  const arma::uvec star_ids = arma::find(star);

  // The star's edges all leave one vertex alone, so cut type 2 is uniform.
  for (int seed = 1; seed <= 6; ++seed) {
    const double u = r_uniforms(seed, 1)[0];
    unsigned got = 0;
    int ct = 2;
    const seeded_run run = run_seeded(seed, [&](RNG& gen) {
      got = dense::get_cut_edge(star, star_w, star_ids, ct, gen);
    });
    EXPECT_EQ(run.draws, 1);
    EXPECT_EQ(got, star_ids(pick(u, {1.0 / 3, 1.0 / 3, 1.0 / 3})));
  }

  // Type 3 takes the largest weight, 0.9 at (2, 1), which is position 2 + 4 * 1 = 6, and needs no
  // uniform.
  int heaviest = 3;
  unsigned got = 0;
  const seeded_run run = run_seeded(2, [&](RNG& gen) {
    got = dense::get_cut_edge(star, star_w, star_ids, heaviest, gen);
  });
  EXPECT_EQ(run.draws, 0);
  EXPECT_EQ(got, 6u);  // (2, 1)

  // An edge id that is not in the tree.
  arma::uvec bad_ids = star_ids;
  // Position 2 is (2, 0), which is zero in star.
  bad_ids(1) = 2;
  int ct = 2;
  const seeded_run bad = run_seeded(2, [&](RNG& gen) {
    dense::get_cut_edge(star, star_w, bad_ids, ct, gen);
  });
  EXPECT_EQ(bad.error, "trying to delete an edge not in the MST!");

  // Not a tree: 0 hangs off the cycle 1-2-3. Removing a cycle edge separates
  // nothing, so only the pendant edge can be chosen.
  arma::mat cyclic(4, 4, arma::fill::zeros);
  // The positions are 1, 6, 7 and 11. Whatever the seed, the choice has to be 1, the edge (1, 0).
  cyclic(1, 0) = cyclic(2, 1) = cyclic(3, 1) = cyclic(3, 2) = 1.0;
  for (int seed = 1; seed <= 4; ++seed) {
    unsigned cut = 0;
    const seeded_run r = run_seeded(seed, [&](RNG& gen) {
      cut = dense::get_cut_edge(cyclic, cyclic, arma::find(cyclic), ct, gen);
    });
    EXPECT_EQ(r.error, "<no error>");
    EXPECT_EQ(cut, 1u);
  }
}

namespace {

// Two continuous inputs (0: uniform cutpoints, 1: cutpoints from a set) and
// two categorical ones (0: four levels on a path graph, 1: three levels, no
// graph). theta picks one input unless a test changes it.
struct proposal_fixture {
  int p_cont = 2;
  int p_cat = 2;
  // Continuous inputs come first, so categorical input k has its probability at index p_cont + k.
  std::vector<double> theta{1.0, 0.0, 0.0, 0.0};
  std::vector<int> K{4, 3};
  std::vector<std::set<int>> cat_levels{{0, 1, 2, 3}, {0, 1, 2}};
  std::vector<std::vector<unsigned>> adj{adjacency(4, {{0, 1}, {1, 2}, {2, 3}}),
                                         {}};
  std::vector<int> unif_cuts{1, 0};
  std::vector<std::set<double>> cutpoints{{}, {0.1, 0.2, 0.3, 0.4}};
  std::vector<int> graph_split{0, 0};
  double prob_rc = 0.0;
  double theta_rc = 0.5;
  // Holds pointers into this same object. In a copied fixture they still lead to the original's
  // vectors until wire runs on the copy.
  tree_prior_info pi;
  data_info di;
  tree t;

  proposal_fixture() {
    pi.graph_cut_type = 2;
    wire();
  }

  // Points the record at the vectors again, after a test has replaced them.
  void wire() {
    pi.theta = &theta;
    pi.K = &K;
    pi.cat_levels = &cat_levels;
    pi.adj_support = &adj;
    // data() points into the vector's storage, which an assignment or a resize may move, so this
    // address can go stale. The address of a vector object, such as &theta, stays good.
    pi.unif_cuts = unif_cuts.data();
    pi.cutpoints = &cutpoints;
    pi.graph_split = graph_split.data();
  }

  // A probability of 1 makes the input certain while its uniform is still consumed. input counts
  // over both kinds, so 2 is the first categorical one; at() throws for an index past the end.
  void choose(int input) {
    std::fill(theta.begin(), theta.end(), 0.0);
    theta.at(input) = 1.0;
  }

  void use_rc(double prob, double theta_in) {
    pi.rc_split = true;
    prob_rc = prob;
    theta_rc = theta_in;
    pi.prob_rc = &prob_rc;
    pi.theta_rc = &theta_rc;
  }

  seeded_run propose(int seed, int nid, rule_t& rule) {
    wire();
    return run_seeded(seed, [&](RNG& gen) {
      draw_rule(rule, t, nid, di, pi, gen, p_cont, p_cat);
    });
  }
};

// A rule with every field set, to show that proposals start from a cleared one.
rule_t dirty_rule() {
  rule_t r = cat_rule(1, {5}, {6});
  r.is_aa = true;
  r.v_aa = 3;
  r.c = 9.0;
  r.rc_weight[0] = 0.5;
  return r;
}

double r_number(const std::string& code) {
  return Rcpp::as<double>(r_eval(code));
}

}  // namespace

TEST(DrawRule, AxisAlignedCutpoints) {
  struct cut_case {
    const char* name;
    bool has_parent;
    rule_t parent;
    int nid;
    int input;
    // R code for the cutpoint, run after set.seed and the two draws that
    // choose the kind and the input
    const char* want;
  };
  // Node 2 is the left child of node 1 and node 3 the right. Right of 1.5 leaves nothing below 1,
  // so the range goes back to (-1, 1). In a set the draw picks by index: from {0.2, 0.3}, u = 0.7
  // gives floor(1.4) + 1 = 2, that is 0.3. Left of 0.3 only 0.2 lies strictly inside, yet a
  // uniform is consumed, hence runif(1) * 0 + 0.2.
  const cut_case cases[] = {
      {"root: (-1, 1)", false, {}, 1, 0, "runif(1, -1, 1)"},
      {"left of 0.3", true, aa_rule(0, 0.3), 2, 0, "runif(1, -1, 0.3)"},
      {"right of 0.3", true, aa_rule(0, 0.3), 3, 0, "runif(1, 0.3, 1)"},
      {"parent splits another input", true, aa_rule(1, 0.3), 2, 0,
       "runif(1, -1, 1)"},
      {"parent is categorical", true, cat_rule(0, {0}, {1, 2, 3}), 2, 0,
       "runif(1, -1, 1)"},
      {"empty range resets to (-1, 1)", true, aa_rule(0, 1.5), 3, 0,
       "runif(1, -1, 1)"},
      {"set, root: ends excluded",
       false,
       {},
       1,
       1,
       "c(0.2, 0.3)[floor(2 * runif(1)) + 1]"},
      {"set, left of 0.3", true, aa_rule(1, 0.3), 2, 1, "runif(1) * 0 + 0.2"},
      {"set, nothing strictly inside (0.1, 0.2): whole set", true,
       aa_rule(1, 0.2), 2, 1, "c(0.1, 0.2, 0.3, 0.4)[floor(4 * runif(1)) + 1]"},
      {"set, right of the largest: range reset", true, aa_rule(1, 0.4), 3, 1,
       "c(0.2, 0.3)[floor(2 * runif(1)) + 1]"},
  };
  for (const auto& c : cases) {
    for (int seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      proposal_fixture f;
      f.choose(c.input);
      if (c.has_parent) f.t.birth(1, c.parent);
      rule_t rule = dirty_rule();
      const seeded_run run = f.propose(seed, c.nid, rule);
      ASSERT_EQ(run.error, "<no error>");
      // Kind, input and cutpoint take one uniform each, even with a single candidate.
      EXPECT_EQ(run.draws, 3);
      set_seed(seed);
      const double want = r_number(std::string("runif(2); ") + c.want);
      EXPECT_TRUE(rule.is_aa);
      EXPECT_FALSE(rule.is_cat);
      EXPECT_EQ(rule.v_aa, c.input);
      EXPECT_EQ(rule.c, want);
      EXPECT_TRUE(rule.rc_weight.empty() && rule.l_vals.empty() &&
                  rule.r_vals.empty());
      EXPECT_EQ(rule.v_cat, 0);
    }
  }
}

TEST(DrawRule, CutpointBoundOutsideTheSetStops) {
  struct bound_case {
    int nid;
    const char* console;
  };
  // The parent's cutpoint 0.25 isn't in the set. It is the upper bound for the left child and the
  // lower bound for the right one, while the other bound is an end of the set, so one of the two
  // counts is 0. The stop comes before the cutpoint draw, with 2 uniforms used.
  const bound_case cases[] = {
      {2, "[grow tree]: attempting to select a cutpoint from given set\n"
          "  lower bound is: 0.1 count in set is 1\n"
          "  upper bound is: 0.25 count in set is 0\n"},
      {3, "[grow tree]: attempting to select a cutpoint from given set\n"
          "  lower bound is: 0.25 count in set is 0\n"
          "  upper bound is: 0.4 count in set is 1\n"},
  };
  for (const auto& c : cases) {
    proposal_fixture f;
    f.choose(1);
    f.t.birth(1, aa_rule(1, 0.25));
    rule_t rule;
    const seeded_run run = f.propose(5, c.nid, rule);
    EXPECT_EQ(run.console, c.console);
    EXPECT_EQ(run.error, "we should never have a c that is outside the "
                         "pre-defined set of cutpoints!");
    EXPECT_EQ(run.draws, 2);
  }
}

TEST(DrawRule, CategoricalRandomSubsets) {
  struct subset_case {
    const char* name;
    bool has_parent;
    rule_t parent;
    int nid;
    int graph_split_0;
    int graph_split_1;  // categorical input 1 has no graph
    int input;          // categorical input
    levels used;        // levels the proposal must split
  };
  // Left of {0, 2} | {1} two levels are still open. Right of it there is only level 1, which can't
  // be split, so the proposal goes back to all three. In the last two rows a flag of 1 without
  // edges, or a flag of 2 with edges, gives plain random subsets.
  const subset_case cases[] = {
      {"root", false, {}, 1, 0, 0, 1, {0, 1, 2}},
      {"left of a split on the input",
       true,
       cat_rule(1, {0, 2}, {1}),
       2,
       0,
       0,
       1,
       {0, 2}},
      {"one open level: all levels",
       true,
       cat_rule(1, {0, 2}, {1}),
       3,
       0,
       0,
       1,
       {0, 1, 2}},
      {"parent splits the other input",
       true,
       cat_rule(0, {0}, {1, 2, 3}),
       2,
       0,
       0,
       1,
       {0, 1, 2}},
      {"graph flag but no graph", false, {}, 1, 0, 1, 1, {0, 1, 2}},
      {"graph flag other than 1", false, {}, 1, 2, 0, 0, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    for (int seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      proposal_fixture f;
      f.choose(f.p_cont + c.input);
      f.graph_split = {c.graph_split_0, c.graph_split_1};
      if (c.has_parent) f.t.birth(1, c.parent);
      rule_t rule = dirty_rule();
      const seeded_run run = f.propose(seed, c.nid, rule);
      ASSERT_EQ(run.error, "<no error>");

      const std::vector<double> u = r_uniforms(seed, 2 + 40 * 4);
      levels want_l, want_r;
      int next = 2;
      // Replays the coins, one per level in ascending order, with values up to 0.5 going left. A
      // round that leaves a side empty is dropped whole, so with {0, 2} the next round starts two
      // uniforms later.
      while (want_l.empty() || want_r.empty()) {
        want_l.clear();
        want_r.clear();
        for (int level : c.used)
          (u[next++] <= 0.5 ? want_l : want_r).insert(level);
      }
      EXPECT_EQ(run.draws, next);
      EXPECT_TRUE(rule.is_cat);
      EXPECT_FALSE(rule.is_aa);
      EXPECT_EQ(rule.v_cat, c.input);
      EXPECT_EQ(rule.l_vals, want_l);
      EXPECT_EQ(rule.r_vals, want_r);
      EXPECT_TRUE(rule.rc_weight.empty());
      EXPECT_EQ(rule.c, 0.0);
    }
  }
}

TEST(DrawRule, GraphSplitUsesTheGraphPartitionOfTheOpenLevels) {
  struct graph_case {
    bool has_parent;
    int nid;
    levels open;
  };
  const graph_case cases[] = {
      {false, 1, {0, 1, 2, 3}},
      {true, 3, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    for (int seed = 1; seed <= 5; ++seed) {
      proposal_fixture f;
      f.choose(2);
      f.graph_split = {1, 0};
      if (c.has_parent) f.t.birth(1, cat_rule(0, {0}, {1, 2, 3}));
      rule_t rule = dirty_rule();
      const seeded_run run = f.propose(seed, c.nid, rule);
      ASSERT_EQ(run.error, "<no error>");
      // Kind and input, one weight for each of the three listed edges, and the cut. Right of {0}
      // the edge 0-1 can't be used, but it still takes its weight draw.
      EXPECT_EQ(run.draws, 2 + 3 + 1);

      // The same partition, made directly after the proposal's first two draws.
      levels v = c.open, want_l, want_r;
      int K = 4, ct = 2;
      set_seed(seed);
      // Skips the draws for kind and input. The scope below must open after this, because it loads
      // the state when constructed.
      r_eval("runif(2)");
      {
        Rcpp::RNGScope scope;
        RNG gen;
        graph_partition(v, want_l, want_r, f.adj[0], K, ct, gen);
      }
      EXPECT_TRUE(rule.is_cat && !rule.is_aa);
      EXPECT_EQ(rule.v_cat, 0);
      EXPECT_EQ(rule.l_vals, want_l);
      EXPECT_EQ(rule.r_vals, want_r);
      expect_two_sided(c.open, rule.l_vals, rule.r_vals);
    }
  }
}

TEST(DrawRule, RandomCombinations) {
  // R's sum() accumulates in extended precision; Reduce adds as the library
  // does.
  r_eval(
      "rc_expect <- function(p, theta_rc) {"
      "  runif(1); n <- 1;"
      "  for (a in 1:1000) {"
      "    w <- numeric(0); j_in <- integer(0);"
      "    for (j in seq_len(p) - 1L) {"
      "      n <- n + 1;"
      "      if (runif(1) < theta_rc) {"
      "        w <- c(w, runif(1, -1, 1)); j_in <- c(j_in, j); n <- n + 1 } };"
      "    if (length(w) >= 2) {"
      "      s <- Reduce(`+`, abs(w), 0);"
      "      return(c(n + 1, runif(1, -1, 1) * s, j_in, w)) } };"
      "  NULL }");
  struct rc_case {
    int p_cont;
    double theta_rc;
  };
  // With theta_rc = 1 two inputs enter at once: one uniform for the kind, two per input for entry
  // and weight, and one for the cutpoint, 1 + 4 + 1 = 6. With 0.5 or 0.3 an attempt may gather
  // fewer than two inputs and is then repeated from the first input.
  const rc_case cases[] = {{2, 1.0}, {4, 0.5}, {3, 0.3}};
  for (const auto& c : cases) {
    for (int seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE("p_cont " + std::to_string(c.p_cont) + ", seed " +
                   std::to_string(seed));
      proposal_fixture f;
      f.p_cont = c.p_cont;
      f.theta.assign(c.p_cont + f.p_cat, 0.0);
      f.unif_cuts.assign(c.p_cont, 1);
      f.use_rc(1.0, c.theta_rc);
      rule_t rule = dirty_rule();
      const seeded_run run = f.propose(seed, 1, rule);
      ASSERT_EQ(run.error, "<no error>");

      // want: draw count, cutpoint, the inputs that entered, their weights
      set_seed(seed);
      const std::vector<double> want = Rcpp::as<std::vector<double>>(
          r_eval("rc_expect(" + std::to_string(c.p_cont) + ", " +
                 std::to_string(c.theta_rc) + ")"));
      EXPECT_EQ(run.draws, static_cast<int>(want[0]));
      // want holds two numbers, then k inputs, then k weights: a length of 8 means k = 3, with
      // inputs at 2 to 4 and weights at 5 to 7.
      const std::size_t k = (want.size() - 2) / 2;
      std::map<int, double> want_w;
      for (std::size_t i = 0; i < k; ++i)
        want_w[static_cast<int>(want[2 + i])] = want[2 + k + i];
      EXPECT_FALSE(rule.is_aa);
      EXPECT_FALSE(rule.is_cat);
      EXPECT_EQ(rule.rc_weight, want_w);
      // The cutpoint is uniform on (-s, s), where s is the sum of the absolute weights, the
      // largest size the weighted sum can reach for inputs in [-1, 1].
      EXPECT_EQ(rule.c, want[1]);
      EXPECT_TRUE(rule.l_vals.empty() && rule.r_vals.empty());
      EXPECT_EQ(rule.v_aa, 0);
      EXPECT_EQ(rule.v_cat, 0);
    }
  }
}

TEST(DrawRule, KindChoiceAndItsFailures) {
  const std::string rc_failed = "[propose_rule]: failed to generate a valid "
                                "random combination rule in 1000 attempts!";
  struct kind_case {
    const char* name;
    int p_cont;
    double prob_rc;
    double theta_rc;
    const char* error;
    int draws;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In the first two rows an attempt takes 2 uniforms: two failed entry draws, or an entry and a
  // weight for the single input, which isn't enough because a combination needs two. Without
  // continuous inputs only the kind is drawn. NaN compares false with any number, so no kind is
  // chosen.
  const kind_case cases[] = {
      {"no input ever enters", 2, 1.0, 0.0, rc_failed.c_str(), 1 + 1000 * 2},
      {"one continuous input", 1, 1.0, 1.0, rc_failed.c_str(), 1 + 1000 * 2},
      {"no continuous input", 0, 1.0, 1.0, rc_failed.c_str(), 1},
      {"NaN probability", 2, nan, 0.5,
       "[draw_rule]: unable to draw a rule. check values of rc_split & prob_rc",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proposal_fixture f;
    f.p_cont = c.p_cont;
    f.theta.assign(c.p_cont + f.p_cat, 0.0);
    f.theta.back() = 1.0;
    f.use_rc(c.prob_rc, c.theta_rc);
    rule_t rule;
    const seeded_run run = f.propose(11, 1, rule);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.draws, c.draws);
  }

  // u0 is drawn whether or not combinations are on, so prob_rc 0 proposes the
  // same ordinary rules as rc_split off.
  for (int seed = 1; seed <= 5; ++seed) {
    proposal_fixture off, zero;
    off.theta = zero.theta = {0.25, 0.25, 0.25, 0.25};
    zero.use_rc(0.0, 0.5);
    rule_t a, b;
    const seeded_run ra = off.propose(seed, 1, a);
    const seeded_run rb = zero.propose(seed, 1, b);
    EXPECT_EQ(ra.draws, rb.draws);
    EXPECT_EQ(a.is_aa, b.is_aa);
    EXPECT_EQ(a.is_cat, b.is_cat);
    EXPECT_EQ(a.v_aa, b.v_aa);
    EXPECT_EQ(a.c, b.c);
    EXPECT_EQ(a.v_cat, b.v_cat);
    EXPECT_EQ(a.l_vals, b.l_vals);
    EXPECT_EQ(a.r_vals, b.r_vals);
  }
}

TEST(DrawRule, BadMetadataAndLeafStop) {
  struct bad_case {
    const char* name;
    int input;
    std::function<void(proposal_fixture&)> spoil;
    bool out_of_range;
    const char* error;  // when not a standard out-of-range error
  };
  // Input 3 is categorical input 1, so cutting cat_levels down to one set removes its entry and
  // keeps that of input 2.
  const bad_case cases[] = {
      {"no cutpoint sets", 1, [](proposal_fixture& f) { f.cutpoints.clear(); },
       true, ""},
      {"empty cutpoint set", 1,
       [](proposal_fixture& f) { f.cutpoints[1].clear(); }, false,
       "[draw_rule]: continuous input 1 has no cutpoints to choose from!"},
      {"no level sets", 3, [](proposal_fixture& f) { f.cat_levels.resize(1); },
       true, ""},
      {"graph flag without graphs", 2,
       [](proposal_fixture& f) {
         f.graph_split[0] = 1;
         f.adj.clear();
       },
       true, ""},
      {"no level counts", 2,
       [](proposal_fixture& f) {
         f.graph_split[0] = 1;
         f.K.clear();
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proposal_fixture f;
    f.choose(c.input);
    c.spoil(f);
    f.wire();
    rule_t rule;
    int nid = 1;
    set_seed(1);
    Rcpp::RNGScope scope;
    RNG gen;
    // The type of the exception matters here, so draw_rule is called directly; run_seeded would
    // keep only the message.
    if (c.out_of_range) {
      EXPECT_THROW(draw_rule(rule, f.t, nid, f.di, f.pi, gen, f.p_cont,
                             f.p_cat),
                   std::out_of_range);
    } else {
      EXPECT_EQ(error_message([&] {
                  draw_rule(rule, f.t, nid, f.di, f.pi, gen, f.p_cont, f.p_cat);
                }),
                c.error);
    }
  }

  proposal_fixture f;
  rule_t rule;
  // A new tree has just the root, node 1. The node is looked up before anything is drawn, so the
  // stream doesn't move.
  const seeded_run run = f.propose(1, 5, rule);
  EXPECT_EQ(run.error, "[draw_rule]: no node with id 5 in the tree!");
  EXPECT_EQ(run.draws, 0);
}

// Mixed proposals at leaves of a small tree: exactly one kind comes out, and
// a categorical rule splits the levels that the leaf uses.
TEST(DrawRule, EverySuccessfulProposalIsOneValidKind) {
  int kinds_seen[3] = {0, 0, 0};
  for (int seed = 1; seed <= 40; ++seed) {
    proposal_fixture f;
    f.theta = {0.2, 0.2, 0.3, 0.3};
    f.graph_split = {1, 0};
    f.pi.graph_cut_type = seed % 4;
    f.use_rc(0.2, 0.7);
    // The root has to be split first, since that creates nodes 2 and 3; their splits then give
    // leaves 4, 5 and 6, 7.
    f.t.birth(1, cat_rule(0, {0, 1}, {2, 3}));
    f.t.birth(3, aa_rule(1, 0.3));
    f.t.birth(2, cat_rule(1, {1}, {0, 2}));
    const int leaves[] = {4, 5, 6, 7};
    const int nid = leaves[seed % 4];
    rule_t rule = dirty_rule();
    const seeded_run run = f.propose(seed, nid, rule);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_EQ(run.error, "<no error>");

    const bool aa = rule.is_aa && !rule.is_cat;
    const bool cat = rule.is_cat && !rule.is_aa;
    // A combination rule sets neither flag. With both set, none of the three would hold and the
    // assertion below would stop the test.
    const bool rc = !rule.is_aa && !rule.is_cat;
    ASSERT_TRUE(aa || cat || rc);
    if (aa) {
      ++kinds_seen[0];
      EXPECT_TRUE(rule.rc_weight.empty() && rule.l_vals.empty() &&
                  rule.r_vals.empty());
    } else if (cat) {
      ++kinds_seen[1];
      levels used = f.cat_levels.at(rule.v_cat);
      // Narrows used to the levels that reach this leaf. At leaf 4 input 1 has only {1} left,
      // which can't be split, so the next line goes back to all its levels, as the proposal does.
      f.t.get_ptr(nid)->get_rg_cat(rule.v_cat, used);
      if (used.size() < 2) used = f.cat_levels.at(rule.v_cat);
      expect_two_sided(used, rule.l_vals, rule.r_vals);
      EXPECT_TRUE(rule.rc_weight.empty());
    } else {
      ++kinds_seen[2];
      EXPECT_GE(rule.rc_weight.size(), 2u);
      EXPECT_TRUE(rule.l_vals.empty() && rule.r_vals.empty());
    }
  }
  // Without these checks a kind that never came up in the 40 seeds would leave its branch above
  // untested.
  EXPECT_GT(kinds_seen[0], 0);
  EXPECT_GT(kinds_seen[1], 0);
  EXPECT_GT(kinds_seen[2], 0);
}
