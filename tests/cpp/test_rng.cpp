/*
 * Compares a random number facade with R's own generator: seed R, draw through the facade, seed
 * again, make the same draws in R code and compare bit for bit. The tests reach the facade through
 * draw_with_seed, which closes its generator scope on return, so that R code evaluated next goes
 * on from where the facade stopped. The uniform read at that point shows whether the right number
 * of draws was used. Other tests cover ties at running sums, bounds, and failures that must leave
 * the stream where it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "rng.h"

namespace {

using draws = std::vector<double>;

// Copies the bytes, so EXPECT_EQ compares representations: 0.0 and -0.0 differ here although ==
// calls them equal. memcpy is a defined way to do this, unlike reading a double through an integer
// pointer.
std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

draws as_draws(const arma::vec& v) { return draws(v.begin(), v.end()); }

// Seeds R, runs f on a fresh facade inside a scope that loads and stores R's
// generator state, and returns what f drew.
draws draw_with_seed(int seed, const std::function<draws(RNG&)>& f) {
  // The seed must be set before the scope opens, because the scope's constructor loads the state
  // left by set_seed. Its destructor stores the advanced state, which the next R call then picks
  // up.
  set_seed(seed);
  Rcpp::RNGScope scope;
  RNG rng;
  return f(rng);
}

double next_r_uniform() { return Rcpp::as<double>(r_eval("runif(1)")); }

// Compares the facade's draws with the same draws made by R code from the
// same seed, bit for bit, and then the next uniform of both streams: a draw
// too many or too few shifts that uniform.
void expect_same_stream(int seed, const std::function<draws(RNG&)>& f,
                        const std::string& r_code) {
  const draws got = draw_with_seed(seed, f);
  // Must come before the second set_seed, which discards the position that f left behind.
  const double got_next = next_r_uniform();
  set_seed(seed);
  const draws want = Rcpp::as<draws>(r_eval(r_code));
  const double want_next = next_r_uniform();
  // ASSERT, not EXPECT: the loop indexes want by got's length and would read past the end of a
  // shorter want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(bits(got[i]), bits(want[i]))
        << "draw " << i << ": " << got[i] << " vs " << want[i];
  }
  EXPECT_EQ(bits(got_next), bits(want_next)) << "stream out of step afterwards";
}

struct stream_case {
  const char* name;
  std::function<draws(RNG&)> draw;
  const char* r_code;
};

// R version of the lower-truncated standard normal sampler, draw for draw.
const char* lo_tsn_in_r =
    ".lo_tsn <- function(a) {\n"
    "  if (a < 0) { repeat { z <- rnorm(1); if (z >= a) return(z) } }\n"
    "  alpha <- (sqrt(a * a + 4) + a) * 0.5\n"
    "  repeat { e <- rexp(1, alpha); u <- runif(1); z <- a + e\n"
    "    if (u <= exp(-0.5 * (z - alpha) * (z - alpha))) return(z) }\n"
    "}";

draws repeat_draw(int times, const std::function<double()>& f) {
  draws out;
  for (int i = 0; i < times; ++i) out.push_back(f());
  return out;
}

}  // namespace

TEST(RNG, DrawsMatchRsOwnFunctions) {
  r_eval(lo_tsn_in_r);
  const stream_case cases[] = {
      {"uniform",
       [](RNG& r) {
         // Elements of a braced list are evaluated left to right, so the draws happen in the order
         // of the R code.
         return draws{r.uniform(-2.0, 3.0), r.uniform(0.0, 1.0)};
       },
       "c(runif(1, -2, 3), runif(1))"},
      {"exponential",
       [](RNG& r) {
         // The argument is a mean while rexp takes a rate: 4.0 matches rate 0.25, and 0.5 matches
         // rate 2.
         return draws{r.exponential(4.0), r.exponential(0.5)};
       },
       "c(rexp(1, 0.25), rexp(1, 2))"},
      {"log_uniform",
       [](RNG& r) {
         return draws{r.log_uniform(), r.log_uniform()};
       },
       "-rexp(2)"},
      {"normal",
       [](RNG& r) {
         return draws{r.normal(1.5, 2.0), r.normal(-3.0, 0.25)};
       },
       "c(rnorm(1, 1.5, 2), rnorm(1, -3, 0.25))"},
      {"gamma",
       [](RNG& r) {
         // The second argument is a scale applied after a unit-scale draw. The shapes lie on both
         // sides of 1, where R's rgamma switches algorithm.
         return draws{r.gamma(2.5, 3.0), r.gamma(0.4, 0.7)};
       },
       "c(rgamma(1, 2.5) * 3, rgamma(1, 0.4) * 0.7)"},
      {"beta, shape a first", [](RNG& r) { return draws{r.beta(2.0, 0.5)}; },
       "{x <- rgamma(1, 2); y <- rgamma(1, 0.5); x / (x + y)}"},
      {"chi_square",
       [](RNG& r) {
         return draws{r.chi_square(3.5), r.chi_square(1.0)};
       },
       "c(rchisq(1, 3.5), rchisq(1, 1))"},
      // Dyadic probabilities, so that R's extended-precision cumsum agrees
      // with a running sum in double.
      {"multinomial, reference form",
       [](RNG& r) {
         // The running sums are 0.125, 0.375, 0.75 and 1, so a uniform of 0.5 gives index 2. In R,
         // which(...)[1] counts from 1, hence the - 1.
         const std::vector<double> p{0.125, 0.25, 0.375, 0.25};
         return repeat_draw(6, [&] { return double(r.multinomial(4, p)); });
       },
       "sapply(1:6, function(i) which(runif(1) < cumsum(c(0.125, 0.25, 0.375, "
       "0.25)))[1] - 1)"},
      {"multinomial, pointer form",
       [](RNG& r) {
         std::vector<double> p{0.5, 0.25, 0.25};
         return repeat_draw(6, [&] { return double(r.multinomial(3, &p)); });
       },
       "sapply(1:6, function(i) which(runif(1) < cumsum(c(0.5, 0.25, "
       "0.25)))[1] - 1)"},
      {"lo_trunc_std_norm, negative bound",
       [](RNG& r) {
         return repeat_draw(20, [&] { return r.lo_trunc_std_norm(-0.5); });
       },
       "replicate(20, .lo_tsn(-0.5))"},
      {"lo_trunc_std_norm, bound 0",
       [](RNG& r) {
         return repeat_draw(20, [&] { return r.lo_trunc_std_norm(0.0); });
       },
       "replicate(20, .lo_tsn(0))"},
      {"lo_trunc_std_norm, positive bound",
       [](RNG& r) {
         // A bound of 0 or more goes through shifted exponentials: for 1.7 the rate is (sqrt(2.89
         // + 4) + 1.7) / 2, about 2.16, and an attempt takes one exponential and one uniform.
         return repeat_draw(20, [&] { return r.lo_trunc_std_norm(1.7); });
       },
       "replicate(20, .lo_tsn(1.7))"},
      {"lo_trunc_norm",
       [](RNG& r) {
         return repeat_draw(10, [&] { return r.lo_trunc_norm(0.5, 1.25); });
       },
       "replicate(10, 0.5 + .lo_tsn(1.25 - 0.5))"},
      {"hi_trunc_norm",
       [](RNG& r) {
         // An upper bound is handled by reflection: mean 2 and bound 1 give a standard lower bound
         // of 2 - 1 = 1, and 2 minus that draw is at most 1.
         return repeat_draw(10, [&] { return r.hi_trunc_norm(2.0, 1.0); });
       },
       "replicate(10, 2 - .lo_tsn(2 - 1))"},
      {"std_norm_vec", [](RNG& r) { return as_draws(r.std_norm_vec(5)); },
       "rnorm(5)"},
      // Column-major storage of a matrix drawn row by row.
      {"std_norm_mat",
       [](RNG& r) { return as_draws(arma::vectorise(r.std_norm_mat(2, 3))); },
       "as.vector(matrix(rnorm(6), 2, 3, byrow = TRUE))"},
      {"std_norm_mat with no rows or columns",
       [](RNG& r) {
         // Zero and negative dimensions both count as empty. A stray element would make the result
         // longer than numeric(0), and a stray draw would shift the next uniform.
         const arma::vec all = arma::join_cols(
             arma::join_cols(arma::vectorise(r.std_norm_mat(0, 3)),
                             arma::vectorise(r.std_norm_mat(2, 0))),
             arma::join_cols(arma::vectorise(r.std_norm_mat(-1, 2)),
                             r.std_norm_vec(0)));
         return as_draws(all);
       },
       "numeric(0)"},
      {"dirichlet",
       [](RNG& r) {
         // An entry left unwritten would still be -1. The R code adds the gammas with + because
         // sum() accumulates in extended precision and could differ in the last bit.
         std::vector<double> out(3, -1.0), conc{0.5, 2.0, 3.0};
         r.dirichlet(out, conc);
         return out;
       },
       "{g <- rgamma(3, c(0.5, 2, 3)); g / (g[1] + g[2] + g[3])}"},
      {"dirichlet, empty vectors",
       [](RNG& r) {
         std::vector<double> out, conc;
         r.dirichlet(out, conc);
         return out;
       },
       "numeric(0)"},
  };
  int seed = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_stream(seed++, c.draw, c.r_code);
  }
}

TEST(RNG, StdNormMatFillsRowByRow) {
  const draws m = draw_with_seed(5, [](RNG& r) {
    const arma::mat z = r.std_norm_mat(2, 3);
    EXPECT_EQ(z.n_rows, 2u);
    EXPECT_EQ(z.n_cols, 3u);
    return draws{z(0, 0), z(0, 1), z(0, 2), z(1, 0), z(1, 1), z(1, 2)};
  });
  set_seed(5);
  const draws want = Rcpp::as<draws>(r_eval("rnorm(6)"));
  for (int k = 0; k < 6; ++k)
    EXPECT_EQ(bits(m[k]), bits(want[k])) << "draw " << k;
}

// The uniform is peeked from R first, then probabilities are built around it
// to land exactly on, just above or past the running sums.
TEST(RNG, MultinomialBoundaries) {
  // Seeding with 21 again below makes this u the first uniform that multinomial draws.
  set_seed(21);
  const double u = next_r_uniform();
  struct mcase {
    const char* name;
    int n;
    std::vector<double> probs;
    int index;
  };
  // The comparison is strict: with {u, 1 - u} the first sum equals u and is passed over, giving 1,
  // while the next double above u is enough for 0. For {0, u, 1} the sums are 0, u and u + 1, so
  // the answer is 2. If no sum exceeds u, or there are no categories, the result is 0.
  const mcase cases[] = {
      {"sum equal to the uniform is not enough", 2, {u, 1.0 - u}, 1},
      {"sum just above the uniform", 2, {std::nextafter(u, 2.0), 0.5}, 0},
      {"sum just below the uniform", 3, {std::nextafter(u, 0.0), 0.0, 1.0}, 2},
      {"running sum reaching the uniform at index 1", 3, {0.0, u, 1.0}, 2},
      {"all probabilities below the uniform", 2, {u / 4, u / 4}, 0},
      {"no categories", 0, {0.5, 0.5}, 0},
      {"negative count", -3, {0.5, 0.5}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> probs = c.probs;
    int by_ref = -1, by_ptr = -1;
    draw_with_seed(21, [&](RNG& r) {
      by_ref = r.multinomial(c.n, c.probs);
      return draws{};
    });
    const double after_ref = next_r_uniform();
    draw_with_seed(21, [&](RNG& r) {
      by_ptr = r.multinomial(c.n, &probs);
      return draws{};
    });
    const double after_ptr = next_r_uniform();
    EXPECT_EQ(by_ref, c.index);
    EXPECT_EQ(by_ptr, c.index);
    set_seed(21);
    // Also for a count of 0 or below, the call has to use up one uniform, so R's next value is the
    // second of the seed.
    const double second = Rcpp::as<double>(r_eval("runif(2)[2]"));
    EXPECT_EQ(bits(after_ref), bits(second)) << "exactly one uniform drawn";
    EXPECT_EQ(bits(after_ptr), bits(second)) << "exactly one uniform drawn";
  }
}

TEST(RNG, MultinomialPointerFormChecksBounds) {
  set_seed(21);
  const double u = next_r_uniform();
  // The two sums reach only u / 2, so the search goes on to index 2, which a vector of length 2
  // doesn't have.
  std::vector<double> short_probs{u / 4, u / 4};
  EXPECT_THROW(draw_with_seed(21,
                              [&](RNG& r) {
                                return draws{
                                    double(r.multinomial(3, &short_probs))};
                              }),
               std::out_of_range);
  // Returning before the end of the vector reads nothing past it.
  std::vector<double> enough{1.0};
  EXPECT_EQ(draw_with_seed(21,
                           [&](RNG& r) {
                             return draws{double(r.multinomial(5, &enough))};
                           }),
            draws{0.0});
}

TEST(RNG, TruncatedNormalsRespectTheirBounds) {
  struct bound_case {
    const char* name;
    std::function<double(RNG&)> draw;
    double lo, hi;
  };
  const double inf = INFINITY;
  const bound_case cases[] = {
      {"lo_trunc_std_norm(-1)",
       [](RNG& r) { return r.lo_trunc_std_norm(-1.0); }, -1.0, inf},
      {"lo_trunc_std_norm(0)", [](RNG& r) { return r.lo_trunc_std_norm(0.0); },
       0.0, inf},
      {"lo_trunc_std_norm(2.5)",
       [](RNG& r) { return r.lo_trunc_std_norm(2.5); }, 2.5, inf},
      {"lo_trunc_norm(-1, 0.5)",
       [](RNG& r) { return r.lo_trunc_norm(-1.0, 0.5); }, 0.5, inf},
      {"hi_trunc_norm(2, 1)", [](RNG& r) { return r.hi_trunc_norm(2.0, 1.0); },
       -inf, 1.0},
      {"hi_trunc_norm(-1, 0)",
       [](RNG& r) { return r.hi_trunc_norm(-1.0, 0.0); }, -inf, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const draws z = draw_with_seed(31, [&](RNG& r) {
      return repeat_draw(500, [&] { return c.draw(r); });
    });
    for (double x : z) {
      EXPECT_GE(x, c.lo);
      EXPECT_LE(x, c.hi);
    }
  }
}

TEST(RNG, DirichletLengthMismatchStopsWithoutDrawing) {
  // The call must stop before it writes or draws: out keeps 7 and 8, and the next uniform is still
  // the first one of seed 41.
  std::vector<double> out{7.0, 8.0}, conc{1.0, 1.0, 1.0};
  std::string msg;
  draw_with_seed(41, [&](RNG& r) {
    msg = error_message([&] { r.dirichlet(out, conc); });
    return draws{};
  });
  const double next = next_r_uniform();
  EXPECT_EQ(msg, "[dirichlet]{ Concentration & theta must have same length!");
  EXPECT_EQ(out, (std::vector<double>{7.0, 8.0}));
  set_seed(41);
  EXPECT_EQ(bits(next), bits(next_r_uniform()));
}

TEST(RNG, MvnormalFailuresDrawNothing) {
  struct fail_case {
    const char* name;
    arma::vec m;
    arma::mat P;
    const char* console;
    const char* error;
  };
  // The 2 x 3 matrix has as many rows as m has elements, so only its column count is wrong. The
  // last matrix is symmetric with determinant 1 - 4 = -3, so it has no Cholesky factor.
  const fail_case cases[] = {
      {"vector shorter than matrix", arma::vec{1.0, 2.0},
       arma::mat(3, 3, arma::fill::eye),
       "m.size() = 2 P.nrow = 3 P.n_cols = 3\n",
       "[RNG::mvnormal]: m & P have incompatible dimensions!"},
      {"matrix not square", arma::vec{1.0, 2.0},
       arma::mat(2, 3, arma::fill::ones),
       "m.size() = 2 P.nrow = 2 P.n_cols = 3\n",
       "[RNG::mvnormal]: m & P have incompatible dimensions!"},
      {"not positive definite", arma::vec{1.0, 2.0},
       arma::mat{{1.0, 2.0}, {2.0, 1.0}}, "", "chol(): decomposition failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console_and_error out;
    draw_with_seed(51, [&](RNG& r) {
      out = run_capturing([&] { r.mvnormal(c.m, c.P); });
      return draws{};
    });
    const double next = next_r_uniform();
    EXPECT_EQ(out.console, c.console);
    EXPECT_EQ(out.error, c.error);
    set_seed(51);
    EXPECT_EQ(bits(next), bits(next_r_uniform()));
  }
}

TEST(RNG, MvnormalMatchesHandComputation) {
  // P = L L^T with L = [2 0; 1 sqrt(2)]; P^-1 = [3 -2; -2 4] / 8.
  const arma::mat P{{4.0, 2.0}, {2.0, 3.0}};
  // The expected mean is P^-1 m = (3 - 4, -2 + 8) / 8 = (-0.125, 0.75), not m itself.
  const arma::vec m{1.0, 2.0};
  const draws x =
      draw_with_seed(61, [&](RNG& r) { return as_draws(r.mvnormal(m, P)); });
  const double next = next_r_uniform();
  set_seed(61);
  const draws z = Rcpp::as<draws>(r_eval("rnorm(2)"));
  const double want_next = next_r_uniform();
  // Back-substitution with L^T: y2 = z2 / sqrt(2), y1 = (z1 - y2) / 2.
  const double y2 = z[1] / std::sqrt(2.0);
  // L^T is [2 1; 0 sqrt(2)], so its first row reads 2 y1 + y2 = z1 and needs y2 first.
  const double y1 = (z[0] - y2) / 2.0;
  ASSERT_EQ(x.size(), 2u);
  // A tolerance instead of bits(), since the hand formula may round differently from the library's
  // factorisation and solves.
  EXPECT_NEAR(x[0], -0.125 + y1, 1e-12);
  EXPECT_NEAR(x[1], 0.75 + y2, 1e-12);
  EXPECT_EQ(bits(next), bits(want_next)) << "exactly two normals drawn";
}
