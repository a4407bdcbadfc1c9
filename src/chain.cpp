#include "chain.h"

#include <new>
#include <string>

#include "updates.h"
#include "warm_start.h"

namespace {

// Every mu tree, then every tau tree, each against its partial residuals;
// the moves are counted where a tally is given.
void update_forest(fit_model& m, forest& f, ensembles& e, double sigma,
                   RNG& gen, interrupt_pacer& pacer, move_tally* mu_tally,
                   move_tally* tau_tally) {
  e.ws.tally = mu_tally;
  for (std::size_t k = 0; k < f.mu_trees.size(); ++k) {
    refit_tree(f.mu_trees[k], f.mu_ss[k], sigma, m.di, m.mu_pi, gen, e.mu,
               e.ws);
    pacer.add(m.di.n + 1LL);
  }
  e.ws.tally = tau_tally;
  for (std::size_t k = 0; k < f.tau_trees.size(); ++k) {
    refit_tree(f.tau_trees[k], f.tau_ss[k], sigma, m.di, m.tau_pi, gen, e.tau,
               e.ws);
    pacer.add(e.tau.n_obs + 1LL);
  }
  e.ws.tally = nullptr;
}

// Every mu tree, then every tau tree, regrown from the root against its
// partial residuals.
void regrow_forest(fit_model& m, forest& f, ensembles& e, double sigma,
                   RNG& gen, interrupt_pacer& pacer) {
  const input_orders mu_orders = order_inputs(e.mu);
  for (std::size_t k = 0; k < f.mu_trees.size(); ++k) {
    grow_from_root(f.mu_trees[k], f.mu_ss[k], sigma, m.mu_pi, e.mu, mu_orders,
                   gen);
    pacer.add(m.di.n + 1LL);
  }
  const input_orders tau_orders = order_inputs(e.tau);
  for (std::size_t k = 0; k < f.tau_trees.size(); ++k) {
    grow_from_root(f.tau_trees[k], f.tau_ss[k], sigma, m.tau_pi, e.tau,
                   tau_orders, gen);
    pacer.add(e.tau.n_obs + 1LL);
  }
}

// A probit fit's latent outcomes, before the trees.
void latent_step(chain_parts& c, const fit_args& a, RNG& gen,
                 interrupt_pacer& pacer) {
  if (!a.probit) return;
  draw_latent(c.m, a.y, c.pos.latent, a.probit_offset, gen);
  pacer.add(c.m.di.n);
}

// The updates after the trees, in their order.
void updates_after_trees(chain_parts& c, const fit_args& a, RNG& gen,
                         interrupt_pacer& pacer,
                         std::vector<double>& unit_fit) {
  fit_model& m = c.m;
  forest& f = c.f;
  chain_position& pos = c.pos;
  double& sigma = pos.sigma;
  if (a.leaf_shift) {
    shift_leaves(f, c.e.mu, c.e.tau, m.mu_pi, m.tau_pi, sigma, gen);
    pacer.add(2LL * m.di.n);
  }
  if (a.adaptive_coding) {
    update_coding(m, f, pos, gen, unit_fit);
    pacer.add(2LL * m.di.n);
  }
  if (a.mu_scale) {
    update_mu_scale(m, f, pos, gen, unit_fit);
    pacer.add(2LL * m.di.n);
  }
  if (m.groups.n_groups > 0) {
    update_groups(m.groups, pos.groups, m.residuals, m.di.z, m.root_weights,
                  sigma, gen);
    pacer.add(2LL * m.di.n);
  }
  if (!a.probit) sigma = draw_sigma(m, a.nu, a.lambda, gen);
  pacer.add(m.di.n);
  if (leaf_sd_sampled(a)) update_leaf_sds(m, f, a, gen);
  if (!a.depth_grid_tau.empty()) {
    update_depth_prior(f.tau_trees, a.depth_grid_tau, m.tau_pi, gen);
  }
  if (a.sparse) {
    update_theta_u(m.mu.theta, m.mu.u, m.mu.var_count, m.di.p_mu, a.a_u, a.b_u,
                   gen);
    update_theta_u(m.tau.theta, m.tau.u, m.tau.var_count, m.di.p_tau, a.a_u,
                   a.b_u, gen);
  }
}

}  // namespace

void plant_forest(const fit_args& a, fit_model& m, forest& f,
                  interrupt_pacer& pacer) {
  const std::string n_mu = a.names->n_trees_mu;
  const std::string n_tau = a.names->n_trees_tau;
  if (a.n_trees_mu < 0) {
    Rcpp::stop(n_mu + " must not be negative: got " +
               std::to_string(a.n_trees_mu));
  }
  if (a.n_trees_tau < 0) {
    Rcpp::stop(n_tau + " must not be negative: got " +
               std::to_string(a.n_trees_tau));
  }
  // Tree counts beyond the machine's memory are the caller's to hear about
  // by name, not as a bare std::bad_alloc.
  try {
    f.mu_trees = std::vector<tree>(a.n_trees_mu);
    f.tau_trees = std::vector<tree>(a.n_trees_tau);
    f.mu_ss = std::vector<suff_stat_map>(a.n_trees_mu);
    f.tau_ss = std::vector<suff_stat_map>(a.n_trees_tau);
  } catch (const std::bad_alloc&) {
    // Reported by the tree counts' own names, which orvex() shares with the
    // list form's elements.
    const std::string mu = a.names->routine ? n_mu : "n_trees_mu";
    const std::string tau = a.names->routine ? n_tau : "n_trees_tau";
    Rcpp::stop("not enough memory for " + mu + " = " +
               std::to_string(a.n_trees_mu) + " and " + tau + " = " +
               std::to_string(a.n_trees_tau) + " trees");
  }
  for (int k = 0; k < a.n_trees_mu; ++k) {
    tree_traversal(f.mu_ss[k], f.mu_trees[k], mu_side(m.di));
    pacer.add(m.di.n + 1LL);
  }
  const ensemble_side tau = tau_side(m.di);
  for (int k = 0; k < a.n_trees_tau; ++k) {
    tree_traversal(f.tau_ss[k], f.tau_trees[k], tau);
    pacer.add(tau.n_obs + 1LL);
  }
  for (int i = 0; i < m.di.n; ++i) m.residuals[i] = a.y[i];
}

void start_chain(chain_parts& c, const fit_args& a, bool resumed) {
  prepare_workspace(c.e.ws, c.m.di);
  c.e.mu = mu_side(c.m.di);
  use_columns(c.e.mu, c.e.ws.mu_cols);
  c.e.tau = tau_side(c.m.di);
  use_columns(c.e.tau, c.e.ws.tau_cols);
  // All trees start as leaves of value 0, so the latent starts as the
  // residuals do; a chain that goes on brings its own.
  if (a.probit && !resumed) c.pos.latent = c.m.residuals;
  if (a.adaptive_coding) set_basis(c.m, c.pos.coding);
  set_mu_basis(c.m, c.pos.mu_scale[0]);
}

void update_chain(chain_parts& c, const fit_args& a, RNG& gen,
                  interrupt_pacer& pacer, std::vector<double>& unit_fit,
                  move_tally* mu_tally, move_tally* tau_tally) {
  latent_step(c, a, gen, pacer);
  update_forest(c.m, c.f, c.e, c.pos.sigma, gen, pacer, mu_tally, tau_tally);
  updates_after_trees(c, a, gen, pacer, unit_fit);
}

void warm_start_chain(chain_parts& c, const fit_args& a, RNG& gen,
                      interrupt_pacer& pacer, std::vector<double>& unit_fit) {
  for (int sweep = 0; sweep < a.warm_start; ++sweep) {
    latent_step(c, a, gen, pacer);
    regrow_forest(c.m, c.f, c.e, c.pos.sigma, gen, pacer);
    updates_after_trees(c, a, gen, pacer, unit_fit);
  }
}
