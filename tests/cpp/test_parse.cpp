/*
 * Checks how R inputs become data sizes, cutpoint sets, level sets and edge lists, and how bad
 * inputs are refused. The lists and flags are built by evaluating R code, so the parsers see real
 * R vectors with their own types and NA values. Failing calls go through run_capturing, and both
 * the console text and the error message must match exactly, down to a missing line end. The last
 * test reuses the same output vectors, because a parser has to replace what an earlier call left
 * in them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "parse.h"

namespace {

// Filled by linear index, which in R's storage runs down each column. A matrix with no rows or no
// columns has size 0 and skips the loop.
Rcpp::NumericMatrix num_matrix(int rows, int cols) {
  Rcpp::NumericMatrix m(rows, cols);
  for (int i = 0; i < m.size(); ++i) m[i] = i * 0.1;
  return m;
}

Rcpp::IntegerMatrix int_matrix(int rows, int cols) {
  Rcpp::IntegerMatrix m(rows, cols);
  for (int i = 0; i < m.size(); ++i) m[i] = i % 3;
  return m;
}

// Matrices hold one input per row and one observation per column, so 3 x 10 means p_cont = 3 and n
// = 10. The -1 entries in failing cases are fillers that are not compared.
struct training_case {
  int cont_rows, cont_cols, cat_rows, cat_cols;
  int n, p_cont, p_cat;
  const char* console;
  const char* error;
};

}  // namespace

TEST(ParseTrainingData, SizesAndFailures) {
  // A 1 x 1 matrix means that this kind of input is absent: {3, 10, 1, 1} gives p_cat = 0. A 10 x
  // 1 matrix is still data, ten inputs seen once. A matrix with a zero dimension does not count as
  // absent, so {0, 0, 3, 10} fails although the categorical part is filled.
  const training_case cases[] = {
      {3, 10, 1, 1, 10, 3, 0, "", "<no error>"},
      {1, 10, 1, 1, 10, 1, 0, "", "<no error>"},
      {1, 1, 3, 10, 10, 0, 3, "", "<no error>"},
      {2, 7, 4, 7, 7, 2, 4, "", "<no error>"},
      {1, 1, 1, 10, 10, 0, 1, "", "<no error>"},
      {10, 1, 1, 1, 1, 10, 0, "", "<no error>"},
      {1, 1, 1, 1, -1, -1, -1, "", "no training data provided!"},
      {0, 0, 3, 10, -1, -1, -1, "", "no training data provided!"},
      {3, 10, 0, 5, -1, -1, -1, "", "no training data provided!"},
      {0, 0, 0, 0, -1, -1, -1, "", "no training data provided!"},
      {2, 7, 4, 6, -1, -1, -1,
       "X_cat_train has 6 rows but X_cont_train has 7 rows\n",
       "matrices for continuous and categorical inputs must have same number "
       "of rows!"},
  };
  for (const auto& c : cases) {
    // Starting from -1, which no successful case expects, shows that a result of 0 was really
    // written.
    int n = -1, p_cont = -1, p_cat = -1;
    auto X_cont = num_matrix(c.cont_rows, c.cont_cols);
    auto X_cat = int_matrix(c.cat_rows, c.cat_cols);
    auto out = run_capturing(
        [&] { parse_training_data(n, p_cont, p_cat, X_cont, X_cat); });
    SCOPED_TRACE(testing::Message()
                 << c.cont_rows << "x" << c.cont_cols << " and " << c.cat_rows
                 << "x" << c.cat_cols);
    EXPECT_EQ(out.console, c.console);
    EXPECT_EQ(out.error, c.error);
    if (std::string(c.error) == "<no error>") {
      EXPECT_EQ(n, c.n);
      EXPECT_EQ(p_cont, c.p_cont);
      EXPECT_EQ(p_cat, c.p_cat);
    }
  }
}

namespace {

Rcpp::List r_list(const std::string& code) { return Rcpp::List(r_eval(code)); }

// A LogicalVector keeps NA apart from TRUE and FALSE, which the tests on skipped inputs rely on.
Rcpp::LogicalVector r_flags(const std::string& code) {
  return Rcpp::LogicalVector(r_eval(code));
}

// The calls hold references to the output vectors of the test that builds them, so they must run
// before that test returns.
struct failure_case {
  const char* name;
  std::function<void()> call;
  const char* console;
  const char* error;
};

}  // namespace

TEST(ParseLists, FailuresPrintAndStop) {
  // These outputs are shared by the cases below and may keep values from an earlier one; only the
  // console text and the error are compared.
  std::vector<std::set<double>> cutpoints;
  std::vector<std::set<int>> levels;
  std::vector<int> K;
  std::vector<std::vector<unsigned int>> adj;
  const failure_case cases[] = {
      {"cutpoint list too short",
       [&] {
         // The flags have the right length here, so the list length is the only mismatch.
         parse_cutpoints(cutpoints, 2, r_list("list(c(0.1, 0.2))"),
                         r_flags("c(FALSE, FALSE)"));
       },
       "p_cont = 2  cutpoints_list.size() = 1\n",
       "cutpoints_list needs to have length p_cont!"},
      {"cutpoint list too long",
       [&] {
         parse_cutpoints(cutpoints, 0, r_list("list(1:2)"),
                         r_flags("logical(0)"));
       },
       "p_cont = 0  cutpoints_list.size() = 1\n",
       "cutpoints_list needs to have length p_cont!"},
      {"one cutpoint for the second input",
       [&] {
         // The first input passes with two cutpoints. The second has index 1 in C++ and is
         // reported as column 2, as R counts.
         parse_cutpoints(cutpoints, 2, r_list("list(c(0.1, 0.2), 0.5)"),
                         r_flags("c(FALSE, FALSE)"));
       },
       "Only 1 cutpoints supplied for variable X_cont[,2]\n",
       "[parse_cutpoints]: Not enough cutpoints supplied!"},
      {"no cutpoints",
       [&] {
         parse_cutpoints(cutpoints, 1, r_list("list(numeric(0))"),
                         r_flags("FALSE"));
       },
       "Only 0 cutpoints supplied for variable X_cont[,1]\n",
       "[parse_cutpoints]: Not enough cutpoints supplied!"},
      {"uniform flags shorter than the inputs",
       [&] {
         // Here the list is right and the flags are short. Nothing is printed, since the counts
         // are part of the error itself.
         parse_cutpoints(cutpoints, 2, r_list("list(c(0.1, 0.2), c(0.3, 0.4))"),
                         r_flags("FALSE"));
       },
       "",
       "unif_cuts must have one entry per continuous input: got 1 for 2 "
       "inputs"},
      {"no uniform flags at all",
       [&] {
         parse_cutpoints(cutpoints, 1, r_list("list(c(0.1, 0.2))"),
                         r_flags("logical(0)"));
       },
       "",
       "unif_cuts must have one entry per continuous input: got 0 for 1 "
       "inputs"},
      {"level list too short, no line end",
       [&] { parse_cat_levels(levels, K, 2, r_list("list(0:1)")); },
       "p_cat = 2cat_levels_list.size() = 1",
       "cat_levels_list must have size equal to p_cat!"},
      {"adjacency list too long",
       [&] {
         parse_cat_adj(adj, 1, r_list("list(1:2, 1:2)"),
                       r_flags("c(TRUE, TRUE)"));
       },
       "p_cat = 1adj_levels_list.size() = 2\n",
       "adj_levels_list must have size equal to p_cat!"},
      {"graph flags shorter than the inputs",
       [&] {
         // The FALSE flag lets the first input through; reading the flag at index 1 for the second
         // then raises Rcpp's own bounds error.
         parse_cat_adj(adj, 2, r_list("list(1:2, 1:2)"), r_flags("FALSE"));
       },
       "", "Index out of bounds: [index=1; extent=1]."},
      {"single edge on a graph-split input",
       [&] {
         // Only the second input is split on its graph, so its single edge is the one refused,
         // again with a number counted from 1.
         parse_cat_adj(adj, 2, r_list("list(1:2, 3L)"),
                       r_flags("c(FALSE, TRUE)"));
       },
       "Only one edge detected in graph for X_cat[,2]!\n"
       "Consider setting graph_split[2] to FALSE or check the corresponding "
       "adjacency matrix\n",
       "At least 2 edges are needed to use graphical splits!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run_capturing(c.call);
    EXPECT_EQ(out.console, c.console);
    EXPECT_EQ(out.error, c.error);
  }
}

// Five flags are given for four inputs: a surplus flag is accepted, while too few raise an error.
TEST(ParseCutpoints, SortedDeduplicatedAndUniformInputsSkipped) {
  std::vector<std::set<double>> cutpoints;
  // The second input's single value and the third's text are never looked at:
  // their flags (TRUE, NA) mean uniform cutpoints. Integers are coerced.
  parse_cutpoints(cutpoints, 4,
                  r_list("list(c(0.5, 0.1, 0.5), 0.5, 'x', c(3L, 1L, 2L))"),
                  r_flags("c(FALSE, TRUE, NA, FALSE, FALSE)"));
  // Skipped inputs still take up an empty set, so positions keep matching the columns.
  const std::vector<std::set<double>> want{{0.1, 0.5}, {}, {}, {1.0, 2.0, 3.0}};
  EXPECT_EQ(cutpoints, want);
}

TEST(ParseCatLevels, SetsAndLengths) {
  std::vector<std::set<int>> levels;
  std::vector<int> K;
  // K is the length of the vector as given, duplicates included.
  parse_cat_levels(levels, K, 3,
                   r_list("list(c(0L, 1L, 1L, 2L), integer(0), c(2, 0))"));
  // The doubles c(2, 0) are coerced to integers and come out in set order. The empty vector gives
  // an empty set and K = 0.
  EXPECT_EQ(levels, (std::vector<std::set<int>>{{0, 1, 2}, {}, {0, 2}}));
  EXPECT_EQ(K, (std::vector<int>{4, 0, 2}));
}

TEST(ParseCatAdj, OnlyGraphSplitInputsKeepTheirEdges) {
  std::vector<std::vector<unsigned int>> adj;
  // FALSE and NA ignore the vector, even a single edge; TRUE keeps the edges
  // in the given order, and accepts an empty vector.
  parse_cat_adj(adj, 4, r_list("list(7L, c(5L, 1L, 3L), integer(0), 2L)"),
                r_flags("c(FALSE, TRUE, TRUE, NA)"));
  // The edges stay in a vector, so 5, 1, 3 is neither sorted nor deduplicated.
  EXPECT_EQ(adj,
            (std::vector<std::vector<unsigned int>>{{}, {5, 1, 3}, {}, {}}));

  // adj still holds four entries from the call above, so this also shows that p_cat = 0 empties
  // it.
  const auto out = run_capturing(
      [&] { parse_cat_adj(adj, 0, Rcpp::List(), r_flags("logical(0)")); });
  EXPECT_EQ(out.error, "<no error>");
  EXPECT_TRUE(adj.empty());
}

TEST(ParseLists, SecondCallReplacesFirst) {
  std::vector<std::set<double>> cutpoints;
  parse_cutpoints(cutpoints, 2, r_list("list(c(0.1, 0.2), c(0.3, 0.4))"),
                  r_flags("c(FALSE, FALSE)"));
  // Going from two inputs to one shows that the old second entry is dropped and the first is not
  // merged with the new values.
  parse_cutpoints(cutpoints, 1, r_list("list(c(0.7, 0.9))"), r_flags("FALSE"));
  EXPECT_EQ(cutpoints, (std::vector<std::set<double>>{{0.7, 0.9}}));
  parse_cutpoints(cutpoints, 1, r_list("list(c(0.7, 0.9))"), r_flags("TRUE"));
  // The inner braces are one empty set: the vector must have length 1, not 0.
  EXPECT_EQ(cutpoints, (std::vector<std::set<double>>{{}}));

  std::vector<std::set<int>> levels;
  std::vector<int> K;
  parse_cat_levels(levels, K, 2, r_list("list(0:3, 0:1)"));
  // K becomes 1, the number of levels listed, although the only level is 5.
  parse_cat_levels(levels, K, 1, r_list("list(5L)"));
  EXPECT_EQ(levels, (std::vector<std::set<int>>{{5}}));
  EXPECT_EQ(K, (std::vector<int>{1}));

  std::vector<std::vector<unsigned int>> adj;
  parse_cat_adj(adj, 2, r_list("list(1:2, 4:5)"), r_flags("c(TRUE, TRUE)"));
  parse_cat_adj(adj, 1, r_list("list(c(3L, 6L))"), r_flags("TRUE"));
  EXPECT_EQ(adj, (std::vector<std::vector<unsigned int>>{{3, 6}}));
  // Turning the flag off must also clear the edges stored by the previous call.
  parse_cat_adj(adj, 1, r_list("list(c(3L, 6L))"), r_flags("FALSE"));
  EXPECT_EQ(adj, (std::vector<std::vector<unsigned int>>{{}}));
}
