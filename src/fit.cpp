#include "fit.h"

#include <memory>
#include <string>
#include <vector>

#include "chain.h"
#include "chain_state.h"
#include "draws.h"
#include "fit_args.h"
#include "model.h"
#include "rng.h"
#include "tempering.h"
#include "tree.h"
#include "tree_strings.h"

namespace {

// An R function called with (iterations done, total) every `every`
// iterations and after the last; fn is R's NULL when nobody listens.
struct progress_hook {
  SEXP fn = R_NilValue;
  int every = 1;
};

// The result's objects, filled iteration by iteration. The kept trees go to
// the lists of strings or, when packing, to the packers.
struct fit_output {
  Rcpp::List mu_draws;
  Rcpp::List tau_draws;
  std::unique_ptr<chain_packer> mu_packer;
  std::unique_ptr<chain_packer> tau_packer;
  Rcpp::NumericVector sigma_draws;
  // Per iteration, each ensemble's leaf sd, when either is sampled.
  Rcpp::NumericMatrix leaf_sd_draws;
  // Per iteration, b_0 and b_1 under adaptive coding.
  Rcpp::NumericMatrix coding_draws;
  // Per iteration, eta of the scaled prognostic fit.
  Rcpp::NumericVector mu_scale_draws;
  // Per iteration, the tau trees' depth prior (base, power), when drawn.
  Rcpp::NumericMatrix depth_tau_draws;
  // With random effects by group: on kept iterations, every group's terms;
  // per iteration, their covariance (var_a, then var_b and cov_ab with a
  // slope).
  Rcpp::NumericMatrix group_draws;
  Rcpp::NumericMatrix group_cov_draws;
  Rcpp::NumericMatrix varcount_mu;
  Rcpp::NumericMatrix varcount_tau;
  // Each ensemble's moves, when they are counted.
  bool count_moves = false;
  move_tally mu_moves;
  move_tally tau_moves;
  // With tempered companions, each neighbouring pair's proposed and
  // accepted exchanges, the chain's pair first.
  Rcpp::NumericMatrix exchanges;
};

// The iterations this call runs: from `start` (0 unless the chain goes on
// from a state) to `end`, the chain's whole length.
struct chain_span {
  int start = 0;
  int end = 0;
};

// Number of kept iterations among the first `iterations` of the chain.
int kept_before(int iterations, const fit_args& a) {
  if (iterations <= a.n_burn) return 0;
  return (iterations - a.n_burn - 1) / a.thin + 1;
}

fit_output make_output(const fit_args& a, const group_model& g, chain_span span,
                       int p_mu, int p_tau) {
  fit_output out;
  const int iterations = span.end - span.start;
  const int kept = a.n_draws - kept_before(span.start, a);
  if (a.pack_draws > 0) {
    out.mu_packer = std::make_unique<chain_packer>(a.pack_draws, a.n_trees_mu);
    out.tau_packer =
        std::make_unique<chain_packer>(a.pack_draws, a.n_trees_tau);
  } else {
    out.mu_draws = Rcpp::List(kept);
    out.tau_draws = Rcpp::List(kept);
  }
  out.sigma_draws = Rcpp::NumericVector(iterations);
  out.count_moves = a.count_moves;
  if (leaf_sd_sampled(a)) {
    out.leaf_sd_draws = Rcpp::NumericMatrix(iterations, 2);
  }
  if (a.adaptive_coding) out.coding_draws = Rcpp::NumericMatrix(iterations, 2);
  if (a.mu_scale) out.mu_scale_draws = Rcpp::NumericVector(iterations);
  if (!a.depth_grid_tau.empty()) {
    out.depth_tau_draws = Rcpp::NumericMatrix(iterations, 2);
  }
  if (g.n_groups > 0) {
    out.group_draws = Rcpp::NumericMatrix(kept, g.n_groups * g.terms);
    out.group_cov_draws = Rcpp::NumericMatrix(iterations, g.terms == 2 ? 3 : 1);
  }
  out.varcount_mu = Rcpp::NumericMatrix(iterations, p_mu);
  out.varcount_tau = Rcpp::NumericMatrix(iterations, p_tau);
  if (!a.companion_powers.empty()) {
    out.exchanges =
        Rcpp::NumericMatrix(static_cast<int>(a.companion_powers.size()), 2);
  }
  return out;
}

// The progress line, and the interrupt check that always follows it.
void report_iteration(int iter, const fit_args& a, int iterations) {
  if (iter % a.print_every != 0 && iter != a.n_burn) return;
  Rcpp::Rcout << "  MCMC Iteration: " << iter << " of " << iterations
              << (iter < a.n_burn ? "; Burn-in" : "; Sampling") << std::endl;
  Rcpp::checkUserInterrupt();
}

// The listener runs with R's generator as the chain left it and the chain
// goes on from that state whatever the listener draws, so the fit is the
// same with or without one.
void report_progress(const progress_hook& hook, int done, int total) {
  if (hook.fn == R_NilValue) return;
  if (done % hook.every != 0 && done != total) return;
  PutRNGstate();
  const SEXP seed_name = Rf_install(".Random.seed");
  const Rcpp::Shield<SEXP> seed(
      Rf_duplicate(Rf_findVarInFrame(R_GlobalEnv, seed_name)));
  Rcpp::Function(hook.fn)(done, total);
  if (seed != R_UnboundValue) Rf_defineVar(seed_name, seed, R_GlobalEnv);
  GetRNGstate();
}

void record_counts(Rcpp::NumericMatrix& counts, int iter,
                   const std::vector<int>& var_count) {
  const int p = static_cast<int>(var_count.size());
  for (int j = 0; j < p; ++j) counts(iter, j) = var_count[j];
}

// Kept tau trees leave the fit scaled by b_1 - b_0, so that every reader
// sees the treatment effect; the chain's own trees keep their values.
class scaled_leaves {
 public:
  scaled_leaves(std::vector<tree>& trees, double scale) {
    if (scale == 1.0) return;
    for (tree& t : trees) t.get_bots(leaves_);
    saved_.reserve(leaves_.size());
    for (tree* leaf : leaves_) {
      saved_.push_back(leaf->mu);
      leaf->mu *= scale;
    }
  }
  ~scaled_leaves() {
    for (std::size_t k = 0; k < leaves_.size(); ++k) leaves_[k]->mu = saved_[k];
  }
  scaled_leaves(const scaled_leaves&) = delete;
  scaled_leaves& operator=(const scaled_leaves&) = delete;

 private:
  std::vector<tree*> leaves_;
  std::vector<double> saved_;
};

// The rule counts of every iteration and, on kept ones, every tree and the
// group terms.
void record_iteration(int iter, fit_model& m, forest& f, const fit_args& a,
                      int start, const chain_position& pos,
                      set_str_conversion& conversion, fit_output& out) {
  record_counts(out.varcount_mu, iter - start, m.mu.var_count);
  record_counts(out.varcount_tau, iter - start, m.tau.var_count);
  if (iter < a.n_burn || (iter - a.n_burn) % a.thin != 0) return;
  if (m.groups.n_groups > 0) {
    const int row = (iter - a.n_burn) / a.thin - kept_before(start, a);
    const std::vector<double>& terms = pos.groups.effects;
    for (std::size_t j = 0; j < terms.size(); ++j) {
      out.group_draws(row, static_cast<int>(j)) = terms[j];
    }
  }
  const scaled_leaves effect(f.tau_trees, a.adaptive_coding
                                              ? pos.coding[1] - pos.coding[0]
                                              : 1.0);
  const scaled_leaves prognostic(f.mu_trees,
                                 a.mu_scale ? pos.mu_scale[0] : 1.0);
  if (out.mu_packer) {
    out.mu_packer->add_draw(f.mu_trees, m.mu_pi, conversion);
    out.tau_packer->add_draw(f.tau_trees, m.tau_pi, conversion);
    return;
  }
  const int k = (iter - a.n_burn) / a.thin - kept_before(start, a);
  out.mu_draws[k] = write_ensemble(f.mu_trees, m.mu_pi, conversion);
  out.tau_draws[k] = write_ensemble(f.tau_trees, m.tau_pi, conversion);
}

struct companion {
  fit_args args;
  fit_model model;
  forest trees;
  chain_position pos;
};

// The per-iteration values of the chain's updates, at row `row`.
void record_updates(int row, const fit_model& m, const chain_position& pos,
                    const fit_args& a, fit_output& out) {
  if (a.adaptive_coding) {
    out.coding_draws(row, 0) = pos.coding[0];
    out.coding_draws(row, 1) = pos.coding[1];
  }
  if (a.mu_scale) out.mu_scale_draws[row] = pos.mu_scale[0];
  for (int j = 0; j < out.group_cov_draws.ncol(); ++j) {
    out.group_cov_draws(row, j) = pos.groups.cov[j];
  }
  out.sigma_draws[row] = pos.sigma;
  if (leaf_sd_sampled(a)) {
    out.leaf_sd_draws(row, 0) = m.mu_pi.tau;
    out.leaf_sd_draws(row, 1) = m.tau_pi.tau;
  }
  if (!a.depth_grid_tau.empty()) {
    out.depth_tau_draws(row, 0) = m.tau_pi.alpha;
    out.depth_tau_draws(row, 1) = m.tau_pi.beta;
  }
}

// After every chain of the ladder has updated: each pair of neighbouring
// powers, from the chain's down, proposes to exchange states
// (accept_exchange(), one acceptance draw per pair).
void exchange_round(chain_parts& chain, std::vector<chain_parts>& parts,
                    RNG& gen, fit_output& out) {
  for (std::size_t k = 0; k < parts.size(); ++k) {
    chain_parts& hot = parts[k];
    chain_parts& cold = k == 0 ? chain : parts[k - 1];
    const double l_cold = state_loglik(cold.m, cold.pos.sigma);
    const double l_hot = state_loglik(hot.m, hot.pos.sigma);
    out.exchanges(static_cast<int>(k), 0) += 1.0;
    if (!accept_exchange(cold.m.likelihood_power, l_cold,
                         hot.m.likelihood_power, l_hot, gen)) {
      continue;
    }
    out.exchanges(static_cast<int>(k), 1) += 1.0;
    exchange_states(cold.m, cold.f, cold.pos, hot.m, hot.f, hot.pos);
  }
}

// The chain: each iteration runs its updates (update_chain()), then each
// companion's, then the exchanges, and records the chain's draws.
void run_chain(fit_model& m, forest& f, const fit_args& a, chain_span span,
               const progress_hook& hook, interrupt_pacer& pacer,
               chain_position& pos, set_str_conversion& conversion,
               fit_output& out,
               std::vector<std::unique_ptr<companion>>& companions) {
  // Checked here, after the outputs exist, as callers have always seen it.
  if (a.verbose && a.print_every < 1) {
    Rcpp::stop(std::string(a.names->print_every) +
               " must be at least 1 when verbose: got " +
               std::to_string(a.print_every));
  }
  RNG gen;
  chain_parts chain{m, f, pos, ensembles()};
  start_chain(chain, a, span.start > 0);
  std::vector<chain_parts> parts;
  parts.reserve(companions.size());
  for (auto& c : companions) {
    parts.push_back(chain_parts{c->model, c->trees, c->pos, ensembles()});
    start_chain(parts.back(), c->args, span.start > 0);
  }
  std::vector<double> unit_fit;
  if (span.start == 0 && a.warm_start > 0) {
    warm_start_chain(chain, a, gen, pacer, unit_fit);
    for (std::size_t k = 0; k < companions.size(); ++k) {
      warm_start_chain(parts[k], companions[k]->args, gen, pacer, unit_fit);
    }
  }
  move_tally* mu_tally = out.count_moves ? &out.mu_moves : nullptr;
  move_tally* tau_tally = out.count_moves ? &out.tau_moves : nullptr;
  for (int iter = span.start; iter < span.end; ++iter) {
    const int row = iter - span.start;
    if (a.verbose) report_iteration(iter, a, span.end);
    update_chain(chain, a, gen, pacer, unit_fit, mu_tally, tau_tally);
    for (std::size_t k = 0; k < companions.size(); ++k) {
      update_chain(parts[k], companions[k]->args, gen, pacer, unit_fit, nullptr,
                   nullptr);
    }
    if (!parts.empty()) exchange_round(chain, parts, gen, out);
    record_updates(row, m, pos, a, out);
    record_iteration(iter, m, f, a, span.start, pos, conversion, out);
    report_progress(hook, iter + 1 - span.start, span.end - span.start);
  }
}

Rcpp::List assemble(fit_output& out) {
  Rcpp::List result;
  result.push_back(out.sigma_draws, "sigma");
  if (out.mu_packer) {
    result.push_back(out.mu_packer->finish(), "mu");
    result.push_back(out.tau_packer->finish(), "tau");
  } else {
    result.push_back(out.mu_draws, "mu");
    result.push_back(out.tau_draws, "tau");
  }
  result.push_back(out.varcount_mu, "varcount_mu");
  result.push_back(out.varcount_tau, "varcount_tau");
  if (out.leaf_sd_draws.ncol() == 2) {
    result.push_back(out.leaf_sd_draws, "leaf_sd");
  }
  if (out.coding_draws.ncol() == 2) {
    result.push_back(out.coding_draws, "coding");
  }
  if (out.mu_scale_draws.size() > 0) {
    result.push_back(out.mu_scale_draws, "mu_scale");
  }
  if (out.depth_tau_draws.ncol() == 2) {
    result.push_back(out.depth_tau_draws, "depth_tau");
  }
  if (out.group_cov_draws.ncol() > 0) {
    result.push_back(out.group_draws, "groups");
    result.push_back(out.group_cov_draws, "group_cov");
  }
  if (out.count_moves) {
    Rcpp::NumericMatrix moves(2, 8);
    const move_tally* tallies[2] = {&out.mu_moves, &out.tau_moves};
    for (int e = 0; e < 2; ++e) {
      for (int k = 0; k < 4; ++k) {
        moves(e, 2 * k) = tallies[e]->proposed[k];
        moves(e, 2 * k + 1) = tallies[e]->accepted[k];
      }
    }
    Rcpp::rownames(moves) = Rcpp::CharacterVector::create("mu", "tau");
    Rcpp::colnames(moves) = Rcpp::CharacterVector::create(
        "grow_proposed", "grow_accepted", "prune_proposed", "prune_accepted",
        "change_proposed", "change_accepted", "swap_proposed", "swap_accepted");
    result.push_back(moves, "move_counts");
  }
  if (out.exchanges.nrow() > 0) {
    Rcpp::colnames(out.exchanges) =
        Rcpp::CharacterVector::create("proposed", "accepted");
    result.push_back(out.exchanges, "exchanges");
  }
  return result;
}

// The chain's tempered companions, planted, or where the chain's state left
// them. A probit fit's noise is fixed, so its likelihood has no power to
// temper by.
std::vector<std::unique_ptr<companion>> start_companions(
    const fit_args& a, chain_span span, interrupt_pacer& pacer,
    set_str_conversion& conversion) {
  std::vector<std::unique_ptr<companion>> out;
  if (a.companion_powers.empty()) return out;
  if (a.probit) {
    Rcpp::stop("args$companion_powers needs a continuous outcome: a probit "
               "fit has no noise variance to temper");
  }
  Rcpp::List states;
  if (a.state.isNotNull()) {
    const Rcpp::List state(a.state.get());
    SEXP found = find_element(state, "companions");
    if (!found || Rf_isNull(found) ||
        Rf_length(found) != static_cast<int>(a.companion_powers.size())) {
      Rcpp::stop("state$companions must hold the states of the chain's " +
                 std::to_string(a.companion_powers.size()) + " companions");
    }
    states = Rcpp::List(found);
  }
  for (std::size_t k = 0; k < a.companion_powers.size(); ++k) {
    auto c = std::make_unique<companion>();
    c->args = companion_args(a, a.companion_powers[k]);
    c->args.verbose = false;
    read_model(c->args, c->model);
    plant_forest(c->args, c->model, c->trees, pacer);
    if (c->model.groups.n_groups > 0) {
      c->pos.groups = start_groups(c->model.groups);
    }
    if (states.size() > 0) {
      const Rcpp::List state(states[static_cast<R_xlen_t>(k)]);
      if (resume_chain(state, c->args, span.end, c->model, c->trees, c->pos,
                       conversion) != span.start) {
        Rcpp::stop("state$companions[[" + std::to_string(k + 1) +
                   "]] stopped at another iteration than the chain");
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Check and convert, build the working state, run, convert back.
Rcpp::List fit(const fit_args& a, const progress_hook& hook) {
  Rcpp::RNGScope scope;
  fit_model model;
  read_model(a, model);
  interrupt_pacer pacer;
  forest trees;
  plant_forest(a, model, trees, pacer);
  chain_span span;
  span.end = check_chain_settings(a);
  set_str_conversion conversion;
  chain_position pos;
  if (model.groups.n_groups > 0) pos.groups = start_groups(model.groups);
  if (a.state.isNotNull()) {
    const Rcpp::List state(a.state.get());
    span.start =
        resume_chain(state, a, span.end, model, trees, pos, conversion);
  }
  fit_output out =
      make_output(a, model.groups, span, model.di.p_mu, model.di.p_tau);
  if (a.state.isNotNull() && out.mu_packer) {
    const Rcpp::List state(a.state.get());
    carry_draws(state, "mu", *out.mu_packer, trees.mu_trees.size(), model.mu_pi,
                conversion);
    carry_draws(state, "tau", *out.tau_packer, trees.tau_trees.size(),
                model.tau_pi, conversion);
  }
  if (a.probit) check_binary(a.y);
  std::vector<std::unique_ptr<companion>> companions =
      start_companions(a, span, pacer, conversion);
  run_chain(model, trees, a, span, hook, pacer, pos, conversion, out,
            companions);
  Rcpp::List result = assemble(out);
  if (a.keep_state) {
    const bool depth_drawn = !a.depth_grid_tau.empty();
    Rcpp::List state =
        chain_state(model, trees, pos, span.end, depth_drawn, conversion);
    if (!companions.empty()) {
      Rcpp::List states;
      for (auto& c : companions) {
        states.push_back(chain_state(c->model, c->trees, c->pos, span.end,
                                     depth_drawn, conversion));
      }
      state.push_back(states, "companions");
    }
    result.push_back(state, "state");
  }
  return result;
}

}  // namespace

// [[Rcpp::export(name = ".orvex_fit")]]
Rcpp::List orvex(Rcpp::NumericVector Y_train, Rcpp::IntegerVector Z_train,
                 Rcpp::NumericMatrix X_cont_mu, Rcpp::IntegerMatrix X_cat_mu,
                 Rcpp::NumericMatrix X_cont_tau, Rcpp::IntegerMatrix X_cat_tau,
                 Rcpp::LogicalVector unif_cuts_mu,
                 Rcpp::LogicalVector unif_cuts_tau,
                 Rcpp::Nullable<Rcpp::List> cutpoints_list_mu,
                 Rcpp::Nullable<Rcpp::List> cutpoints_list_tau,
                 Rcpp::Nullable<Rcpp::List> cat_levels_list_mu,
                 Rcpp::Nullable<Rcpp::List> cat_levels_list_tau,
                 Rcpp::LogicalVector graph_split_mu,
                 Rcpp::LogicalVector graph_split_tau, int graph_cut_type_mu,
                 int graph_cut_type_tau,
                 Rcpp::Nullable<Rcpp::List> adj_levels_list_mu,
                 Rcpp::Nullable<Rcpp::List> adj_levels_list_tau, bool sparse,
                 double a_u, double b_u, Rcpp::NumericVector mu0,
                 Rcpp::NumericVector tau, double lambda, double nu, int M_mu,
                 int M_tau, int nd, int burn, int thin, bool verbose,
                 int print_every) {
  const fit_args a{Y_train,
                   Z_train,
                   X_cont_mu,
                   X_cat_mu,
                   X_cont_tau,
                   X_cat_tau,
                   unif_cuts_mu,
                   unif_cuts_tau,
                   cutpoints_list_mu,
                   cutpoints_list_tau,
                   cat_levels_list_mu,
                   cat_levels_list_tau,
                   graph_split_mu,
                   graph_split_tau,
                   graph_cut_type_mu,
                   graph_cut_type_tau,
                   adj_levels_list_mu,
                   adj_levels_list_tau,
                   sparse,
                   a_u,
                   b_u,
                   mu0,
                   tau,
                   lambda,
                   nu,
                   M_mu,
                   M_tau,
                   nd,
                   burn,
                   thin,
                   verbose,
                   print_every};
  return fit(a, progress_hook());
}

// [[Rcpp::export(name = ".orvex_fit_run")]]
Rcpp::List orvex_fit_run(Rcpp::List args, SEXP progress, int progress_every) {
  const fit_args a = args_from_list(args);
  progress_hook hook;
  if (!Rf_isNull(progress)) {
    if (!Rf_isFunction(progress)) {
      Rcpp::stop("progress must be NULL or a function(done, total)");
    }
    if (progress_every < 1) {
      Rcpp::stop("progress_every must be at least 1: got " +
                 std::to_string(progress_every));
    }
    hook.fn = progress;
    hook.every = progress_every;
  }
  return fit(a, hook);
}
