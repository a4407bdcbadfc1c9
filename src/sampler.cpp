#include "sampler.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>

#include "rule.h"

namespace {

// What a tree of one ensemble reads. A mu tree sees all observations; a tau
// tree sees the treated ones only, whose indicator and residual sit
// `offset` (n_control) positions further on in z and rp.
struct side {
  const double* x_cont;
  const int* x_cat;
  int p_cont;
  int p_cat;
  int n_obs;
  int offset;
  bool treated_only;
  const int* z;
  const double* rp;
};

// Children of a leaf get ids 2 * nid and 2 * nid + 1, which must fit in int.
void check_splittable(int nid) {
  if (nid > (INT_MAX - 1) / 2) {
    Rcpp::stop("[grow_tree]: node id " + std::to_string(nid) +
               " is too deep: its children's ids would not fit in 32 bits");
  }
}

side mu_side(const data_info& di) {
  return {di.x_cont_mu, di.x_cat_mu, di.p_cont_mu, di.p_cat_mu, di.n,
          0,            false,       di.z,         di.rp};
}

side tau_side(const data_info& di) {
  return {di.x_cont_tau, di.x_cat_tau, di.p_cont_tau, di.p_cat_tau, di.n_treat,
          di.n_control,  true,         di.z,          di.rp};
}

const double* cont_row(const side& s, int i) {
  return s.x_cont ? s.x_cont + static_cast<std::ptrdiff_t>(i) * s.p_cont
                  : nullptr;
}

const int* cat_row(const side& s, int i) {
  return s.x_cat ? s.x_cat + static_cast<std::ptrdiff_t>(i) * s.p_cat
                 : nullptr;
}

void traverse(suff_stat_map& ss, tree& t, const side& s) {
  ss.clear();
  std::vector<tree*> bots;
  t.get_bots(bots);
  for (tree* b : bots) ss[b->get_nid()];
  for (int i = 0; i < s.n_obs; ++i) {
    tree* bn = t.get_bn(cont_row(s, i), cat_row(s, i));
    if (bn == nullptr) {
      if (s.treated_only) Rcpp::Rcout << "treated observation i = ";
      Rcpp::Rcout << i << std::endl;
      t.print(true);
      Rcpp::stop("[tree_traversal]: could not find bottom node!");
    }
    auto it = ss.find(bn->get_nid());
    if (it == ss.end()) {
      Rcpp::stop(
          "[tree_traversal]: bottom node not included in sufficient statistic "
          "map!");
    }
    it->second.push_back(i);
  }
}

// How a rule routes an observation, settled once per proposal so that the
// loop over the leaf's observations does no rule bookkeeping.
enum class routing { both_flags, axis_aligned, categorical, combination, no_input };

routing routing_of(const rule_t& rule, const side& s) {
  if (rule.is_aa && rule.is_cat) return routing::both_flags;
  if (rule.is_aa) {
    const bool ok = s.x_cont && rule.v_aa >= 0 && rule.v_aa < s.p_cont;
    return ok ? routing::axis_aligned : routing::no_input;
  }
  if (rule.is_cat) {
    const bool ok = s.x_cat && rule.v_cat >= 0 && rule.v_cat < s.p_cat;
    return ok ? routing::categorical : routing::no_input;
  }
  for (const auto& w : rule.rc_weight) {
    if (!s.x_cont || w.first < 0 || w.first >= s.p_cont) return routing::no_input;
  }
  return routing::combination;
}

// A grow proposal map holds only the entries that change: the lists of the
// two new children. The split leaf and every other leaf stay in old_ss.
void grow_proposal(const suff_stat_map& old_ss, suff_stat_map& new_ss, int nx,
                   const rule_t& rule, const side& s) {
  auto parent = old_ss.find(nx);
  if (parent == old_ss.end()) {
    Rcpp::stop("[compute_ss_grow]: did not find node to split in suff stat map");
  }
  check_splittable(nx);
  const int nl = 2 * nx;
  const int nr = 2 * nx + 1;
  new_ss.clear();
  // A child id that is already a key keeps its list, and the split appends.
  for (int id : {nl, nr}) {
    auto existing = old_ss.find(id);
    if (existing != old_ss.end()) new_ss[id] = existing->second;
    else new_ss[id];
  }
  std::vector<int>& left = new_ss[nl];
  std::vector<int>& right = new_ss[nr];
  const routing how = routing_of(rule, s);
  for (int o : parent->second) {
    if (s.treated_only && s.z[s.offset + o] != 1) {
      Rcpp::Rcout << "[compute_suff_stat_grow]: trying to update a tree for "
                     "treatment effect but encountered a control observation"
                  << std::endl;
      Rcpp::Rcout << "  encountered observation " << s.offset + o
                  << " and treated = " << s.z[s.offset + o] << std::endl;
      Rcpp::stop("Trying to update wrong type of tree!");
    }
    bool go_left = false;
    switch (how) {
      case routing::both_flags:
        Rcpp::stop("[compute_ss_grow]: cannot resolve the type of decision rule");
      case routing::no_input:
        Rcpp::stop("[compute_ss_grow]: decision rule uses an input that this "
                   "tree does not have");
      case routing::axis_aligned: {
        const double x = cont_row(s, o)[rule.v_aa];
        if (x < rule.c) go_left = true;
        else if (x >= rule.c) go_left = false;
        else Rcpp::stop("[compute_ss_grow]: could not assign observation to left or right child");
        break;
      }
      case routing::combination: {
        const double* x = cont_row(s, o);
        double sum = 0.0;
        for (const auto& w : rule.rc_weight) sum += x[w.first] * w.second;
        if (sum < rule.c) go_left = true;
        else if (sum >= rule.c) go_left = false;
        else Rcpp::stop("[compute_ss_grow]: could not assign observation to left or right child");
        break;
      }
      case routing::categorical: {
        const int level = cat_row(s, o)[rule.v_cat];
        const bool in_l = rule.l_vals.count(level) > 0;
        const bool in_r = rule.r_vals.count(level) > 0;
        if (in_l && in_r) {
          Rcpp::stop("[compute_ss_grow]: observation goes to both left & right child...");
        }
        if (!in_l && !in_r) {
          Rcpp::stop("[compute_ss_grow]: observation doesn't go to left or right child...");
        }
        go_left = in_l;
        break;
      }
    }
    (go_left ? left : right).push_back(o);
  }
}

// Conjugate leaf posterior: precision P and precision-weighted mean Theta.
struct leaf_posterior {
  double P;
  double Theta;
};

leaf_posterior posterior(const std::vector<int>& obs, double sigma,
                         const tree_prior_info& tp, const side& s) {
  const double s2 = sigma * sigma;
  const double t2 = tp.tau * tp.tau;
  // Each residual is divided separately: the sum's rounding is part of the
  // sampler's reproducible output.
  double Theta = tp.mu0 / t2;
  const double* rp = s.rp;
  const int off = s.offset;
  for (int i : obs) Theta += rp[off + i] / s2;
  return {static_cast<double>(obs.size()) / s2 + 1.0 / t2, Theta};
}

double lil(const suff_stat_map& ss, int nid, double sigma,
           const tree_prior_info& tp, const side& s) {
  auto it = ss.find(nid);
  if (it == ss.end()) Rcpp::stop("[compute_lil]: did not find node in suff stat map!");
  const leaf_posterior lp = posterior(it->second, sigma, tp, s);
  return -0.5 * std::log(lp.P) + 0.5 * lp.Theta * lp.Theta / lp.P;
}

void draw_leaves(tree& t, const suff_stat_map& ss, double sigma,
                 const tree_prior_info& tp, const side& s, RNG& gen) {
  for (const auto& entry : ss) {
    tree* node = t.get_ptr(entry.first);
    if (node == nullptr) {
      Rcpp::stop("[draw_mu]: could not find node that is in suff stat map in the tree");
    }
    const leaf_posterior lp = posterior(entry.second, sigma, tp, s);
    node->mu = gen.normal(lp.Theta / lp.P, std::sqrt(1.0 / lp.P));
  }
}

void fit_ensemble(std::vector<double>& fit, std::vector<tree>& t_vec,
                  const data_info& di, const side& s) {
  if (fit.size() != static_cast<std::size_t>(di.n)) {
    Rcpp::stop("[fit_ensemble]: size of fit must be equal to di.n!");
  }
  for (int i = 0; i < di.n; ++i) {
    const double* xc = cont_row(s, i);
    const int* xk = cat_row(s, i);
    fit[i] = 0.0;
    for (tree& t : t_vec) fit[i] += t.evaluate(xc, xk);
  }
}

double p_split(const tree_prior_info& tp, int depth) {
  return tp.alpha / std::pow(1.0 + depth, tp.beta);
}

// Metropolis-Hastings test on the log scale; the uniform is drawn whatever
// the ratio, and a NaN ratio rejects.
bool mh_accept(double log_alpha, RNG& gen) {
  const double r = log_alpha > 0.0 ? 0.0 : log_alpha;
  const double log_u = gen.log_uniform();
  return log_u <= r;
}

// Adds sign (+1 or -1) times the rule's contribution to the ensemble's
// counters. Returns false, changing nothing, for a rule with both flags set.
bool count_rule(const rule_t& rule, int sign, const tree_prior_info& tp,
                const side& s) {
  if (rule.is_aa && rule.is_cat) return false;
  *tp.rule_count += sign;
  if (rule.is_aa) {
    tp.var_count->at(rule.v_aa) += sign;
  } else if (rule.is_cat) {
    tp.var_count->at(s.p_cont + rule.v_cat) += sign;
  } else {
    *tp.rc_rule_count += sign;
    *tp.rc_var_count += sign * static_cast<int>(rule.rc_weight.size());
  }
  return true;
}

// Writes the keys that ss would have with the proposal applied.
void write_proposed_keys(const suff_stat_map& ss, const suff_stat_map& proposal,
                         std::initializer_list<int> replaced) {
  std::set<int> keys;
  for (const auto& e : ss) keys.insert(e.first);
  for (int k : replaced) keys.erase(k);
  for (const auto& e : proposal) keys.insert(e.first);
  for (int k : keys) Rcpp::Rcout << " " << k;
}

void grow(tree& t, suff_stat_map& ss, int& accept, double sigma, data_info& di,
          tree_prior_info& tp, RNG& gen, const side& s) {
  const double n_keys = static_cast<double>(ss.size());
  const double u = gen.uniform(0.0, 1.0);
  const std::size_t pos = static_cast<std::size_t>(std::floor(n_keys * u));
  if (pos >= ss.size()) Rcpp::stop("[grow_tree]: sufficient stat map has no leaf to split");
  int nx = std::next(ss.begin(), static_cast<std::ptrdiff_t>(pos))->first;
  check_splittable(nx);
  tree* nx_ptr = t.get_ptr(nx);
  if (nx_ptr == nullptr) {
    Rcpp::stop("[grow_tree]: leaf of the suff stat map is not in the tree");
  }

  const int n_bots = t.get_nbots();
  int n_nogs_new = t.get_nnogs() + 1;
  if (nx_ptr->p != nullptr && nx_ptr->p->is_nog()) n_nogs_new -= 1;
  const double p_grow = nx_ptr->p != nullptr ? tp.prob_b : 1.0;
  const double log_prop = std::log(1.0 - tp.prob_b) - std::log(n_nogs_new) -
                          (std::log(p_grow) - std::log(n_bots));

  const int d = nx_ptr->get_depth();
  const double ps = p_split(tp, d);
  const double ps_child = p_split(tp, d + 1);
  const double log_prior = std::log(ps) + std::log(1.0 - ps_child) +
                           std::log(1.0 - ps_child) - std::log(1.0 - ps);

  rule_t rule;
  int p_cont = s.p_cont;
  int p_cat = s.p_cat;
  draw_rule(rule, t, nx, di, tp, gen, p_cont, p_cat);

  suff_stat_map new_ss;
  grow_proposal(ss, new_ss, nx, rule, s);

  const int nl = 2 * nx;
  const int nr = 2 * nx + 1;
  const double L_l = lil(new_ss, nl, sigma, tp, s);
  const double L_r = lil(new_ss, nr, sigma, tp, s);
  const double L_x = lil(ss, nx, sigma, tp, s);
  const double q = tp.mu0 / tp.tau;
  // The new leaf's prior terms that the leaf likelihoods leave out.
  const double log_alpha = L_l + L_r - L_x - std::log(tp.tau) - 0.5 * (q * q) +
                           log_prior + log_prop;

  if (!mh_accept(log_alpha, gen)) {
    accept = 0;
    return;
  }
  if (!count_rule(rule, 1, tp, s)) {
    Rcpp::stop("[grow tree]: after accepting a birth move, we cannot resolve rule type");
  }
  auto l_it = new_ss.find(nl);
  auto r_it = new_ss.find(nr);
  if (l_it == new_ss.end() || r_it == new_ss.end()) {
    Rcpp::Rcout << "[grow_tree]: sufficient stat map for training data not "
                   "updated correctly in grow move!"
                << std::endl;
    Rcpp::Rcout << "  left child id = " << nl << "  right child = " << nr
                << std::endl;
    Rcpp::Rcout << "  available ids in map:";
    write_proposed_keys(ss, new_ss, {nx});
    Rcpp::Rcout << std::endl;
    Rcpp::stop("missing id for either left or right child in proposed suff_stat_map!");
  }
  ss.emplace(nl, std::move(l_it->second));
  ss.emplace(nr, std::move(r_it->second));
  ss.erase(nx);
  t.birth(nx, std::move(rule));
  accept = 1;
}

void prune(tree& t, suff_stat_map& ss, int& accept, double sigma,
           data_info& di, tree_prior_info& tp, RNG& gen, const side& s) {
  std::vector<tree*> nogs;
  t.get_nogs(nogs);
  const double u = gen.uniform(0.0, 1.0);
  const std::size_t pos =
      static_cast<std::size_t>(std::floor(static_cast<double>(nogs.size()) * u));
  if (pos >= nogs.size()) Rcpp::stop("[prune_tree]: tree has no node to prune");
  tree* nx_ptr = nogs[pos];
  int nx = nx_ptr->get_nid();
  int nl = nx_ptr->l->get_nid();
  int nr = nx_ptr->r->get_nid();

  const int n_bots = t.get_nbots();
  const int n_nogs = t.get_nnogs();
  const double p_grow_back = nx_ptr->p != nullptr ? tp.prob_b : 1.0;
  const double log_prop = std::log(p_grow_back) - std::log(n_bots - 1) -
                          (std::log(1.0 - tp.prob_b) - std::log(n_nogs));

  const int d = nx_ptr->get_depth();
  const double ps = p_split(tp, d);
  const double ps_child = p_split(tp, d + 1);
  const double log_prior =
      std::log(1.0 - ps) - (std::log(1.0 - ps_child) +
                            std::log(1.0 - ps_child) + std::log(ps));

  suff_stat_map new_ss;
  compute_suff_stat_prune(ss, new_ss, nl, nr, nx, t, di);

  const double L_l = lil(ss, nl, sigma, tp, s);
  const double L_r = lil(ss, nr, sigma, tp, s);
  const double L_x = lil(new_ss, nx, sigma, tp, s);
  const double q = tp.mu0 / tp.tau;
  // The removed leaf's prior terms that the leaf likelihoods leave out.
  const double log_alpha = std::log(tp.tau) + (L_x - L_l - L_r) +
                           0.5 * (q * q) + log_prior + log_prop;

  if (!mh_accept(log_alpha, gen)) {
    accept = 0;
    return;
  }
  accept = 1;
  if (!count_rule(nx_ptr->rule, -1, tp, s)) {
    Rcpp::Rcout << "[prune_tree]: accepted a prune at nog node " << nx
                << " but unable to figure out its rule type" << std::endl;
    t.print(true);
    Rcpp::stop("[prune tree]: cannot resolve rule type");
  }
  auto x_it = new_ss.find(nx);
  if (x_it == new_ss.end()) {
    Rcpp::Rcout << "[prune_tree]: did not find id of new leaf node in the keys "
                   "of training sufficient stat map"
                << std::endl;
    Rcpp::Rcout << "  id of new leaf: " << nx << std::endl;
    Rcpp::Rcout << "  ids in map:";
    write_proposed_keys(ss, new_ss, {nl, nr});
    Rcpp::Rcout << std::endl;
    Rcpp::stop("missing id for new leaf node in prune move in training sufficient stat map");
  }
  ss.erase(nl);
  ss.erase(nr);
  ss.emplace(nx, std::move(x_it->second));
  t.death(nx);
}

void update(tree& t, suff_stat_map& ss, int& accept, double sigma,
            data_info& di, tree_prior_info& tp, RNG& gen, const side& s) {
  accept = 0;
  const double p_grow = t.get_treesize() == 1 ? 1.0 : tp.prob_b;
  const double u = gen.uniform(0.0, 1.0);
  if (u < p_grow) grow(t, ss, accept, sigma, di, tp, gen, s);
  else prune(t, ss, accept, sigma, di, tp, gen, s);
  draw_leaves(t, ss, sigma, tp, s, gen);
}

}  // namespace

void tree_traversal_mu(suff_stat_map& ss, tree& t, data_info& di) {
  traverse(ss, t, mu_side(di));
}

void tree_traversal_tau(suff_stat_map& ss, tree& t, data_info& di) {
  traverse(ss, t, tau_side(di));
}

void compute_suff_stat_grow_mu(suff_stat_map& old_ss, suff_stat_map& new_ss,
                               int& nx_nid, rule_t& rule, tree&,
                               data_info& di) {
  grow_proposal(old_ss, new_ss, nx_nid, rule, mu_side(di));
}

void compute_suff_stat_grow_tau(suff_stat_map& old_ss, suff_stat_map& new_ss,
                                int& nx_nid, rule_t& rule, tree&,
                                data_info& di) {
  grow_proposal(old_ss, new_ss, nx_nid, rule, tau_side(di));
}

// A prune proposal map holds only the merged leaf: np_nid's list, the left
// child's observations followed by the right child's.
void compute_suff_stat_prune(suff_stat_map& old_ss, suff_stat_map& new_ss,
                             int& nl_nid, int& nr_nid, int& np_nid, tree&,
                             data_info&) {
  auto l = old_ss.find(nl_nid);
  if (l == old_ss.end()) {
    Rcpp::stop("[compute_ss_prune]: did not find left node in suff stat map");
  }
  auto r = old_ss.find(nr_nid);
  if (r == old_ss.end()) {
    Rcpp::stop("[compute_ss_prune]: did not find right node in suff stat map");
  }
  // The merged entry would be removed again with a child of the same id.
  if (np_nid == nl_nid || np_nid == nr_nid) {
    Rcpp::stop("[compute_ss_prune]: didn't create element in new suff stat map for np correctly");
  }
  new_ss.clear();
  std::vector<int>& merged = new_ss[np_nid];
  auto existing = old_ss.find(np_nid);
  if (existing != old_ss.end()) merged = existing->second;
  merged.reserve(merged.size() + l->second.size() + r->second.size());
  merged.insert(merged.end(), l->second.begin(), l->second.end());
  merged.insert(merged.end(), r->second.begin(), r->second.end());
}

double compute_lil(suff_stat_map& ss, int& nid, double& sigma, data_info& di,
                   tree_prior_info& tree_pi) {
  return lil(ss, nid, sigma, tree_pi, mu_side(di));
}

double compute_lil_mu(suff_stat_map& ss, int& nid, double& sigma,
                      data_info& di, tree_prior_info& tree_pi) {
  return lil(ss, nid, sigma, tree_pi, mu_side(di));
}

double compute_lil_tau(suff_stat_map& ss, int& nid, double& sigma,
                       data_info& di, tree_prior_info& tree_pi) {
  return lil(ss, nid, sigma, tree_pi, tau_side(di));
}

void draw_mu(tree& t, suff_stat_map& ss, double& sigma, data_info& di,
             tree_prior_info& tree_pi, RNG& gen) {
  draw_leaves(t, ss, sigma, tree_pi, mu_side(di), gen);
}

void draw_leaf_mu(tree& t, suff_stat_map& ss, double& sigma, data_info& di,
                  tree_prior_info& tree_pi, RNG& gen) {
  draw_leaves(t, ss, sigma, tree_pi, mu_side(di), gen);
}

void draw_leaf_tau(tree& t, suff_stat_map& ss, double& sigma, data_info& di,
                   tree_prior_info& tree_pi, RNG& gen) {
  draw_leaves(t, ss, sigma, tree_pi, tau_side(di), gen);
}

void fit_ensemble_mu(std::vector<double>& fit, std::vector<tree>& t_vec,
                     data_info& di) {
  fit_ensemble(fit, t_vec, di, mu_side(di));
}

void fit_ensemble_tau(std::vector<double>& fit, std::vector<tree>& t_vec,
                      data_info& di) {
  fit_ensemble(fit, t_vec, di, tau_side(di));
}

void update_tree_mu(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                    data_info& di, tree_prior_info& tree_pi, RNG& gen) {
  update(t, ss, accept, sigma, di, tree_pi, gen, mu_side(di));
}

void update_tree_tau(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                     data_info& di, tree_prior_info& tree_pi, RNG& gen) {
  update(t, ss, accept, sigma, di, tree_pi, gen, tau_side(di));
}

void grow_tree_mu(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                  data_info& di, tree_prior_info& tree_pi, RNG& gen) {
  grow(t, ss, accept, sigma, di, tree_pi, gen, mu_side(di));
}

void grow_tree_tau(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                   data_info& di, tree_prior_info& tree_pi, RNG& gen) {
  grow(t, ss, accept, sigma, di, tree_pi, gen, tau_side(di));
}

void prune_tree_mu(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                   data_info& di, tree_prior_info& tree_pi, RNG& gen) {
  prune(t, ss, accept, sigma, di, tree_pi, gen, mu_side(di));
}

void prune_tree_tau(tree& t, suff_stat_map& ss, int& accept, double& sigma,
                    data_info& di, tree_prior_info& tree_pi, RNG& gen) {
  prune(t, ss, accept, sigma, di, tree_pi, gen, tau_side(di));
}

void update_theta_u(std::vector<double>& theta, double& u,
                    std::vector<int>& var_count, int& p, double& a_u,
                    double& b_u, RNG& gen) {
  if (theta.size() != static_cast<std::size_t>(p)) {
    Rcpp::Rcout << "theta has size " << theta.size() << "  p = " << p
                << std::endl;
    Rcpp::stop("theta must have size p!");
  }
  if (var_count.size() != static_cast<std::size_t>(p)) {
    Rcpp::stop("var_count must have size p!");
  }
  const double c = u / (1.0 - u);
  std::vector<double> g(p);
  double G = 0.0;
  for (int j = 0; j < p; ++j) {
    g[j] = gen.gamma(var_count[j] + c, 1.0);
    G += g[j];
  }
  double S = 0.0;
  for (int j = 0; j < p; ++j) {
    theta[j] = g[j] / G;
    S += std::log(theta[j]);
  }
  const double u_new = gen.beta(a_u, b_u);
  const double c_new = u_new / (1.0 - u_new);
  // Log Dirichlet density of theta under concentration x, up to the factor
  // prod theta[j]^(-1) that both concentrations share.
  auto L = [&](double x) {
    return std::lgamma(p * x) - p * std::lgamma(x) + x * S;
  };
  const double log_ratio = L(c_new) - L(c);
  if (gen.log_uniform() <= log_ratio) u = u_new;
}

void update_theta_rc(double& theta_rc, int& rc_var_count, int& rc_rule_count,
                     double& a_rc, double& b_rc, int& p_cont, RNG& gen) {
  const double t_new = gen.beta(rc_var_count + a_rc,
                                p_cont * rc_rule_count + b_rc - rc_var_count);
  // Probability that at least two of p_cont inputs enter a combination.
  auto g = [&](double x) {
    return 1.0 - std::pow(1.0 - x, p_cont) -
           p_cont * x * std::pow(1.0 - x, p_cont - 1);
  };
  const double log_ratio = std::log(g(theta_rc)) - std::log(g(t_new));
  if (gen.log_uniform() < log_ratio) theta_rc = t_new;
}
