#include <gtest/gtest.h>

#include "harness.h"
#include "parse.h"

namespace {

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

struct training_case {
  int cont_rows, cont_cols, cat_rows, cat_cols;
  int n, p_cont, p_cat;
  const char* console;
  const char* error;
};

}  // namespace

TEST(ParseTrainingData, SizesAndFailures) {
  const training_case cases[] = {
      {3, 10, 1, 1, 10, 3, 0, "", "<no error>"},
      {1, 10, 1, 1, 10, 1, 0, "", "<no error>"},
      {1, 1, 3, 10, 10, 0, 3, "", "<no error>"},
      {2, 7, 4, 7, 7, 2, 4, "", "<no error>"},
      {1, 1, 1, 1, -1, -1, -1, "", "no training data provided!"},
      {0, 0, 3, 10, -1, -1, -1, "", "no training data provided!"},
      {2, 7, 4, 6, -1, -1, -1, "X_cat_train has 6 rows but X_cont_train has 7 rows\n",
       "matrices for continuous and categorical inputs must have same number of rows!"},
  };
  for (const auto& c : cases) {
    int n = -1, p_cont = -1, p_cat = -1;
    auto X_cont = num_matrix(c.cont_rows, c.cont_cols);
    auto X_cat = int_matrix(c.cat_rows, c.cat_cols);
    auto out = run_capturing([&] { parse_training_data(n, p_cont, p_cat, X_cont, X_cat); });
    SCOPED_TRACE(c.error);
    EXPECT_EQ(out.console, c.console);
    EXPECT_EQ(out.error, c.error);
    if (std::string(c.error) == "<no error>") {
      EXPECT_EQ(n, c.n);
      EXPECT_EQ(p_cont, c.p_cont);
      EXPECT_EQ(p_cat, c.p_cat);
    }
  }
}
