/*
 * Turns the named list an R caller passes into one fit_args record and holds the checks applied to
 * such a record. args_from_list() converts the required elements first, then read_options()
 * overwrites the defaults of those optional elements that are present. Limits that concern an
 * option alone are mostly tested while it is read, whereas the check_ functions run on values
 * already converted and may need the number of observations or several settings together. A
 * failure ends in Rcpp::stop(), which throws, so a partly filled record is never returned.
 * check_outcomes() and check_chain_settings() take argument names from the table behind names, so
 * a message speaks the language of the entry that was called.
 */
#include "fit_args.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

// Filled by position, so the strings must stay in the order of the fields of arg_names: two
// swapped entries would still compile and make messages blame the wrong argument. The extern
// declaration in the header gives this const object external linkage.
const arg_names routine_arg_names = {"Y_train",
                                     "Z_train",
                                     "X_cat_",
                                     "unif_cuts_",
                                     "cat_levels_list_",
                                     "adj_levels_list_",
                                     "graph_split_",
                                     "mu0",
                                     "tau",
                                     "M_mu",
                                     "M_tau",
                                     "nd",
                                     "burn",
                                     "thin",
                                     "print_every",
                                     true};

// The args$ prefix is part of each name, so messages point into the caller's list. Names ending in
// an underscore are completed by side_name(): "args$levels_" with "tau" gives "args$levels_tau".
const arg_names list_arg_names = {
    "args$y",       "args$z",          "args$x_cat_",      "args$unif_cuts_",
    "args$levels_", "args$edges_",     "args$graph_",      "args$mu0",
    "args$leaf_sd", "args$n_trees_mu", "args$n_trees_tau", "args$n_draws",
    "args$n_burn",  "args$thin",       "args$print_every", false};

std::string side_name(const char* prefix, const std::string& side) {
  return prefix + side;
}

// Returns the first element whose name matches exactly. A null pointer means absent, which differs
// from an element that is present and holds R's NULL: that one comes back as R_NilValue, a
// non-null pointer, so callers that treat both alike must also test Rf_isNull(). The result is
// still owned by the list.
SEXP find_element(const Rcpp::List& list, const char* name) {
  if (Rf_isNull(list.names())) return nullptr;
  const Rcpp::CharacterVector names = list.names();
  for (R_xlen_t k = 0; k < names.size(); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return list[k];
  }
  return nullptr;
}

// Indexes 0 and 2 are the shapes of the mu and tau priors; the scales at 1 and 3 don't matter
// here, because a shape of 0 alone means fixed.
bool leaf_sd_sampled(const fit_args& a) {
  return a.leaf_var_prior[0] > 0.0 || a.leaf_var_prior[2] > 0.0;
}

void check_outcomes(const fit_args& a, int n) {
  const std::string y = a.names->y;
  if (a.y.size() != n) {
    Rcpp::stop("Number of observations in " + y +
               " does not match number of rows in training design matrices");
  }
  // The size test above must come first, so that a wrong length is reported as such. Element
  // numbers in the message count from 1, as in R.
  for (R_xlen_t i = 0; i < a.y.size(); ++i) {
    if (!std::isfinite(a.y[i])) {
      // NA in a double vector is a special NaN, which to_string() would print as a plain nan, so
      // ISNA() picks it out and the message can tell a missing value from a computed NaN or an
      // infinity.
      Rcpp::stop(y + " must be finite: element " + std::to_string(i + 1) +
                 " is " + (ISNA(a.y[i]) ? "NA" : std::to_string(a.y[i])));
    }
  }
}

void check_binary(const Rcpp::NumericVector& y) {
  for (R_xlen_t i = 0; i < y.size(); ++i) {
    // Exact comparison is intended, as 0 and 1 are represented exactly. NaN and NA differ from
    // both and are therefore rejected as well.
    if (y[i] != 0.0 && y[i] != 1.0) {
      Rcpp::stop("a probit fit needs a 0/1 outcome: element " +
                 std::to_string(i + 1) + " of y is " + std::to_string(y[i]));
    }
  }
}

void check_obs_weights(const fit_args& a, int n) {
  // An empty vector stands for no weights in fit_args and fails this test for any n above 0, so
  // the function applies only when weights were given.
  if (a.obs_weights.size() != n) {
    Rcpp::stop("args$obs_weights must have one value per observation: got " +
               std::to_string(a.obs_weights.size()) +
               " for n_train = " + std::to_string(n));
  }
  double total = 0.0;
  for (R_xlen_t i = 0; i < a.obs_weights.size(); ++i) {
    const double w = a.obs_weights[i];
    // Single weights of 0 are accepted; the total below rejects only the case where every one is
    // 0. The finiteness test also keeps NaN out of the total, where it would make the comparison
    // with 0 false.
    if (!std::isfinite(w) || w < 0.0) {
      Rcpp::stop("args$obs_weights must be finite and non-negative: element " +
                 std::to_string(i + 1) + " is " +
                 (ISNA(w) ? "NA" : std::to_string(w)));
    }
    total += w;
  }
  if (total <= 0.0) Rcpp::stop("args$obs_weights must not all be 0");
  if (a.probit) {
    Rcpp::stop("a probit fit takes no observation weights: its noise has "
               "variance 1");
  }
}

// Lower bounds are tested before the iteration count is formed, so the count is built from n_draws
// and thin of at least 1 and a burn-in of at least 0. R's integer NA is the smallest int and fails
// these bounds too.
int check_chain_settings(const fit_args& a) {
  const arg_names& n = *a.names;
  if (a.n_draws < 1) {
    Rcpp::stop(std::string(n.n_draws) + " must be at least 1: got " +
               std::to_string(a.n_draws));
  }
  if (a.n_burn < 0) {
    Rcpp::stop(std::string(n.n_burn) + " must not be negative: got " +
               std::to_string(a.n_burn));
  }
  if (a.thin < 1) {
    Rcpp::stop(std::string(n.thin) + " must be at least 1: got " +
               std::to_string(a.thin));
  }
  // Thinning gaps lie only between kept draws, hence n_draws - 1 of them and one final iteration.
  // With n_burn = 100, n_draws = 50 and thin = 2 this is 100 + 49 * 2 + 1 = 199. The casts make
  // the arithmetic 64-bit, since the product of two ints can overflow before it is compared with
  // INT_MAX.
  const long long iterations = static_cast<long long>(a.n_burn) +
                               static_cast<long long>(a.n_draws - 1) * a.thin +
                               1;
  if (iterations > INT_MAX) {
    Rcpp::stop(std::string(n.n_burn) + " + (" + n.n_draws + " - 1) * " +
               n.thin + " + 1 = " + std::to_string(iterations) +
               " iterations exceeds the largest integer");
  }
  if (a.pack_draws < 0) {
    Rcpp::stop("args$pack_draws must not be negative: got " +
               std::to_string(a.pack_draws));
  }
  if (a.probit && !std::isfinite(a.probit_offset)) {
    Rcpp::stop("args$probit_offset must be finite");
  }
  // The comparison with INT_MAX above guarantees that this narrowing keeps the value.
  return static_cast<int>(iterations);
}

namespace {

// One element converted as the 32-argument call converts its argument, a
// failed conversion named by the element.
template <typename T>
T convert(SEXP x, const char* name) {
  // Rcpp's conversion errors don't say which argument was at fault, so the message is rethrown
  // with the element's name in front.
  try {
    return Rcpp::as<T>(x);
  } catch (const std::exception& e) {
    Rcpp::stop(std::string("args$") + name + ": " + e.what());
  }
}

// TRUE or FALSE, nothing else.
bool flag(SEXP x, const char* name) {
  const Rcpp::LogicalVector v = convert<Rcpp::LogicalVector>(x, name);
  // The length is tested first, so v[0] is not read from an empty vector. NA has to be excluded by
  // hand because R stores logicals as ints and NA is a third value.
  if (v.size() != 1 || v[0] == NA_LOGICAL) {
    Rcpp::stop(std::string("args$") + name + " must be TRUE or FALSE");
  }
  return v[0] == 1;
}

// A setting of two numbers per ensemble, mu's then tau's.
Rcpp::NumericVector four_values(SEXP x, const char* name, const char* what) {
  const Rcpp::NumericVector v = convert<Rcpp::NumericVector>(x, name);
  if (v.size() != 4) {
    Rcpp::stop(std::string("args$") + name + " must hold four values (" + what +
               " of the mu, then the tau ensemble): got " +
               std::to_string(v.size()));
  }
  return v;
}

// Takes the pairs at k = 0 (mu) and k = 2 (tau). The values 0, NA, 3, 0.5 pass: mu's leaf sd stays
// fixed and its scale is ignored, while tau gets shape 3 and scale 0.5. A positive shape with a
// scale of 0 is refused.
void read_leaf_var_prior(SEXP x, fit_args& a) {
  const Rcpp::NumericVector v =
      four_values(x, "leaf_var_prior", "shape and scale");
  for (int k = 0; k < 4; k += 2) {
    const bool fixed = v[k] == 0.0;
    const bool ok = std::isfinite(v[k]) && v[k] >= 0.0 &&
                    (fixed || (std::isfinite(v[k + 1]) && v[k + 1] > 0.0));
    if (!ok) {
      Rcpp::stop("args$leaf_var_prior[" + std::to_string(k + 1) + ":" +
                 std::to_string(k + 2) +
                 "] must be a shape of 0 (leaf sd fixed), or a positive "
                 "shape and a positive scale: got " +
                 std::to_string(v[k]) + ", " + std::to_string(v[k + 1]));
    }
    a.leaf_var_prior[k] = v[k];
    a.leaf_var_prior[k + 1] = v[k + 1];
  }
}

void read_depth_prior(SEXP x, fit_args& a) {
  const Rcpp::NumericVector d = four_values(x, "depth_prior", "base and power");
  for (int k = 0; k < 4; ++k) {
    const bool base = k % 2 == 0;
    // Even positions are bases, limited to [0, 1), and odd ones are powers without an upper limit.
    // Unlike in read_depth_grid(), a base of exactly 0 is accepted here.
    if (!std::isfinite(d[k]) || d[k] < 0.0 || (base && d[k] >= 1.0)) {
      Rcpp::stop(std::string("args$depth_prior[") + std::to_string(k + 1) +
                 "] must be " +
                 (base ? "at least 0 and below 1" : "finite and at least 0") +
                 ": got " + std::to_string(d[k]));
    }
    a.depth_prior[k] = d[k];
  }
}

// (base, power) pairs: at least two, every base above 0 and below 1 (a base
// of 0 would give a tree that has split no mass), every power finite and
// at least 0.
void read_depth_grid(SEXP x, fit_args& a) {
  const Rcpp::NumericVector g =
      convert<Rcpp::NumericVector>(x, "depth_grid_tau");
  // An empty grid leaves depth_grid_tau empty, which keeps the depth prior fixed, so it is not an
  // error.
  if (g.size() == 0) return;
  if (g.size() < 4 || g.size() % 2 != 0) {
    Rcpp::stop("args$depth_grid_tau must hold (base, power) pairs, at least "
               "two: got " +
               std::to_string(g.size()) + " values");
  }
  for (R_xlen_t k = 0; k < g.size(); ++k) {
    const bool base = k % 2 == 0;
    if (!std::isfinite(g[k]) || g[k] < 0.0 ||
        (base && (g[k] <= 0.0 || g[k] >= 1.0))) {
      Rcpp::stop(std::string("args$depth_grid_tau[") + std::to_string(k + 1) +
                 "] must be " +
                 (base ? "above 0 and below 1" : "finite and at least 0") +
                 ": got " + std::to_string(g[k]));
    }
  }
  // Copied only after the whole grid has passed, into a std::vector that no longer depends on the
  // R object.
  a.depth_grid_tau.assign(g.begin(), g.end());
}

// The graphs of one ensemble as level pairs, which replace its edges.
void read_edge_pairs(const Rcpp::List& args, const std::string& side,
                     fit_args& a) {
  const std::string name = "edge_pairs_" + side;
  SEXP pairs = find_element(args, name.c_str());
  if (pairs == nullptr || Rf_isNull(pairs)) return;
  const bool mu = side == "mu";
  // Reads the edges fields, so args_from_list() must have set edges_mu and edges_tau before this
  // runs. A NULL edges element doesn't count as giving the graphs.
  if ((mu ? a.edges_mu : a.edges_tau).isNotNull()) {
    Rcpp::stop("args$edges_" + side + " and args$" + name +
               " give the same graphs twice: give one of them");
  }
  (mu ? a.edge_pairs_mu : a.edge_pairs_tau) = Rcpp::Nullable<Rcpp::List>(pairs);
}

// Each companion's power lies in (0, 1), below the one before it: a chain
// and its companions form a ladder from the posterior towards the prior.
void read_companion_powers(SEXP x, fit_args& a) {
  const Rcpp::NumericVector v =
      convert<Rcpp::NumericVector>(x, "companion_powers");
  double above = 1.0;
  for (R_xlen_t k = 0; k < v.size(); ++k) {
    // Written as a negated range so that NaN, for which every comparison is false, is rejected.
    // Starting from above = 1, the powers 0.5, 0.25 pass, while 0.5, 0.5 stop at element 2 because
    // the decrease must be strict.
    if (!(v[k] > 0.0 && v[k] < above)) {
      Rcpp::stop("args$companion_powers must decrease from below 1 to above "
                 "0: element " +
                 std::to_string(k + 1) + " is " + std::to_string(v[k]));
    }
    above = v[k];
  }
  a.companion_powers.assign(v.begin(), v.end());
}

// The elements beyond the routine's 32, each optional.
void read_options(const Rcpp::List& args, fit_args& a) {
  // The pattern used throughout: a null pointer skips the block and leaves the default from
  // fit_args in place. Where the condition also tests Rf_isNull(), an explicit NULL counts as
  // absent too.
  if (SEXP pack = find_element(args, "pack_draws")) {
    a.pack_draws = convert<int>(pack, "pack_draws");
  }
  if (SEXP probit = find_element(args, "probit")) {
    a.probit = convert<bool>(probit, "probit");
  }
  if (SEXP offset = find_element(args, "probit_offset")) {
    a.probit_offset = convert<double>(offset, "probit_offset");
  }
  // Stored without conversion or inspection; a NULL element means the same as none, a chain that
  // starts afresh.
  if (SEXP state = find_element(args, "state")) a.state = state;
  if (SEXP keep = find_element(args, "keep_state")) {
    a.keep_state = convert<bool>(keep, "keep_state");
  }
  if (SEXP prior = find_element(args, "leaf_var_prior")) {
    read_leaf_var_prior(prior, a);
  }
  if (SEXP coding = find_element(args, "adaptive_coding")) {
    a.adaptive_coding = flag(coding, "adaptive_coding");
  }
  if (SEXP scale = find_element(args, "mu_scale")) {
    a.mu_scale = flag(scale, "mu_scale");
  }
  if (SEXP w = find_element(args, "obs_weights"); w && !Rf_isNull(w)) {
    a.obs_weights = convert<Rcpp::NumericVector>(w, "obs_weights");
  }
  if (SEXP depth = find_element(args, "depth_prior")) {
    read_depth_prior(depth, a);
  }
  if (SEXP g = find_element(args, "groups"); g && !Rf_isNull(g)) {
    a.groups = convert<Rcpp::IntegerVector>(g, "groups");
  }
  if (SEXP slope = find_element(args, "group_slope")) {
    a.group_slope = flag(slope, "group_slope");
  }
  if (SEXP share = find_element(args, "prob_bd")) {
    a.prob_bd = convert<double>(share, "prob_bd");
    // Zero is excluded, so some proposals always grow or prune. The negated form also rejects NaN.
    if (!(a.prob_bd > 0.0 && a.prob_bd <= 1.0)) {
      Rcpp::stop("args$prob_bd must be above 0 and at most 1: got " +
                 std::to_string(a.prob_bd));
    }
  }
  if (SEXP share = find_element(args, "prob_swap")) {
    a.prob_swap = convert<double>(share, "prob_swap");
    // Needs the final prob_bd, so that element must be read first. With prob_bd left at 1, any
    // positive prob_swap breaks the sum; 0.6 and 0.3 pass and leave 0.1 for changing a rule.
    if (!(a.prob_swap >= 0.0 && a.prob_swap < 1.0 &&
          a.prob_bd + a.prob_swap <= 1.0)) {
      Rcpp::stop("args$prob_swap must be at least 0 and at most 1 - prob_bd: "
                 "got " +
                 std::to_string(a.prob_swap));
    }
  }
  if (SEXP shift = find_element(args, "leaf_shift")) {
    a.leaf_shift = flag(shift, "leaf_shift");
  }
  if (SEXP sweeps = find_element(args, "warm_start")) {
    a.warm_start = convert<int>(sweeps, "warm_start");
    if (a.warm_start < 0) {
      Rcpp::stop("args$warm_start must not be negative: got " +
                 std::to_string(a.warm_start));
    }
  }
  if (SEXP grid = find_element(args, "depth_grid_tau");
      grid && !Rf_isNull(grid)) {
    read_depth_grid(grid, a);
  }
  if (SEXP count = find_element(args, "count_moves")) {
    a.count_moves = flag(count, "count_moves");
  }
  if (SEXP powers = find_element(args, "companion_powers");
      powers && !Rf_isNull(powers)) {
    read_companion_powers(powers, a);
  }
  if (SEXP prior = find_element(args, "group_prior")) {
    const Rcpp::NumericVector v =
        convert<Rcpp::NumericVector>(prior, "group_prior");
    if (v.size() != 3) {
      Rcpp::stop("args$group_prior must hold three values (nu, then the "
                 "scales of the intercepts and the slopes): got " +
                 std::to_string(v.size()));
    }
    // Order is nu, the intercepts' scale, the slopes' scale; only the count is tested here.
    for (int k = 0; k < 3; ++k) a.group_prior[k] = v[k];
  }
}

}  // namespace

// Required elements are looked up with get(), which stops when one is missing, while an element
// holding NULL counts as present. Names not asked for are ignored without a message. The
// optional_list fields hold bare SEXPs that Nullable doesn't protect from garbage collection, so
// args must stay alive as long as the record is in use.
fit_args args_from_list(const Rcpp::List& args) {
  using Rcpp::IntegerMatrix;
  using Rcpp::IntegerVector;
  using Rcpp::LogicalVector;
  using Rcpp::NumericMatrix;
  using Rcpp::NumericVector;
  typedef Rcpp::Nullable<Rcpp::List> optional_list;
  if (Rf_isNull(args.names())) Rcpp::stop("args must be a named list");
  const auto get = [&](const char* name) {
    SEXP found = find_element(args, name);
    if (!found) {
      Rcpp::stop(std::string("args must hold an element named ") + name);
    }
    return found;
  };
  // Each element converted as its name says, in the order of the routine's
  // arguments.
  const auto as_is = [&](auto& field, const char* name) {
    // The field's own type selects the conversion, so changing a type in fit_args changes what is
    // accepted here. An Rcpp vector or matrix shares memory with the R object when the types
    // already match, so writing to such a field could alter the caller's data.
    field = convert<std::decay_t<decltype(field)>>(get(name), name);
  };
  // Fields without a default initializer, such as the tree counts, lambda and nu, are
  // indeterminate until assigned below, so each of them needs its line here.
  fit_args a;
  // Replaces the default, which is the routine's table. The pointer stays valid after the record
  // is returned because the table has static storage.
  a.names = &list_arg_names;
  as_is(a.y, "y");
  as_is(a.z, "z");
  as_is(a.x_cont_mu, "x_cont_mu");
  as_is(a.x_cat_mu, "x_cat_mu");
  as_is(a.x_cont_tau, "x_cont_tau");
  as_is(a.x_cat_tau, "x_cat_tau");
  as_is(a.unif_cuts_mu, "unif_cuts_mu");
  as_is(a.unif_cuts_tau, "unif_cuts_tau");
  a.cutpoints_mu = optional_list(get("cutpoints_mu"));
  a.cutpoints_tau = optional_list(get("cutpoints_tau"));
  a.levels_mu = optional_list(get("levels_mu"));
  a.levels_tau = optional_list(get("levels_tau"));
  as_is(a.graph_mu, "graph_mu");
  as_is(a.graph_tau, "graph_tau");
  const IntegerVector cut_type =
      convert<IntegerVector>(get("cut_type"), "cut_type");
  if (cut_type.size() != 2) {
    Rcpp::stop("args$cut_type must hold two values (mu and tau ensembles): "
               "got " +
               std::to_string(cut_type.size()));
  }
  a.cut_type_mu = cut_type[0];
  a.cut_type_tau = cut_type[1];
  a.edges_mu = optional_list(get("edges_mu"));
  a.edges_tau = optional_list(get("edges_tau"));
  // Runs after both edges fields are set, since giving a graph in both forms is an error.
  read_edge_pairs(args, "mu", a);
  read_edge_pairs(args, "tau", a);
  as_is(a.sparse, "sparse");
  as_is(a.a_u, "a_u");
  as_is(a.b_u, "b_u");
  as_is(a.mu0, "mu0");
  as_is(a.leaf_sd, "leaf_sd");
  as_is(a.lambda, "lambda");
  as_is(a.nu, "nu");
  as_is(a.n_trees_mu, "n_trees_mu");
  as_is(a.n_trees_tau, "n_trees_tau");
  as_is(a.n_draws, "n_draws");
  as_is(a.n_burn, "n_burn");
  as_is(a.thin, "thin");
  as_is(a.verbose, "verbose");
  as_is(a.print_every, "print_every");
  // Comes last and touches only fields that have defaults, so a list with just the required
  // elements yields a complete record.
  read_options(args, a);
  return a;
}
