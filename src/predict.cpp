#include "predict.h"

#include <set>
#include <string>

#include "parse.h"
#include "sampler.h"
#include "tree.h"
#include "tree_strings.h"

namespace {

// Trees fitted on other data can name inputs that these data lack, and
// evaluating such a rule would read past an observation's inputs. With no
// inputs of a kind there is nothing to read past: routing reports the rule
// and yields NaN instead.
void check_input_index(int v, int p, const std::string& kind) {
  if (p > 0 && (v < 0 || v >= p)) {
    Rcpp::stop("tree string names " + kind + " input " + std::to_string(v) +
               " but only " + std::to_string(p) + " " + kind +
               " inputs were given");
  }
}

void check_rule_inputs(std::vector<tree>& trees, int p_cont, int p_cat) {
  std::vector<tree*> nodes;
  for (tree& t : trees) {
    nodes.clear();
    t.get_nodes(nodes);
    for (const tree* node : nodes) {
      if (!node->l) continue;
      const rule_t& rule = node->rule;
      if (rule.is_aa) {
        check_input_index(rule.v_aa, p_cont, "continuous");
      } else if (rule.is_cat) {
        check_input_index(rule.v_cat, p_cat, "categorical");
      } else {
        for (const auto& weight : rule.rc_weight) {
          check_input_index(weight.first, p_cont, "continuous");
        }
      }
    }
  }
}

}  // namespace

void read_stored_draws(
    const Rcpp::List& tree_draws, const Rcpp::NumericMatrix& X_cont,
    const Rcpp::IntegerMatrix& X_cat, bool is_tau,
    const Rcpp::Nullable<Rcpp::List>& cat_levels_list, int print_every,
    const std::function<void(int nd, int n)>& start,
    const std::function<void(int d, const std::vector<double>& fit)>& use_fit) {
  // The number of trees per draw comes from the first draw, and the progress
  // test divides by print_every.
  if (tree_draws.size() == 0) {
    Rcpp::stop("tree_draws is empty: it must hold at least one draw of tree "
               "strings");
  }
  if (print_every < 1) {
    Rcpp::stop("print_every must be at least 1, got " +
               std::to_string(print_every));
  }

  set_str_conversion conversion;
  int n = 0;
  int p_cont = 0;
  int p_cat = 0;
  parse_training_data(n, p_cont, p_cat, X_cont, X_cat);

  std::vector<std::set<int>> cat_levels;
  std::vector<int> K;
  if (p_cat > 0 && cat_levels_list.isNotNull()) {
    parse_cat_levels(cat_levels, K, p_cat, Rcpp::List(cat_levels_list.get()));
  }

  // Only the side of the ensemble being read is filled; the matrices are
  // used in place, one column per observation.
  const double* x_cont = p_cont > 0 ? X_cont.begin() : nullptr;
  const int* x_cat = p_cat > 0 ? X_cat.begin() : nullptr;
  data_info di;
  di.n = n;
  if (is_tau) {
    di.p_cont_tau = p_cont;
    di.p_cat_tau = p_cat;
    di.p_tau = p_cont + p_cat;
    di.x_cont_tau = x_cont;
    di.x_cat_tau = x_cat;
  } else {
    di.p_cont_mu = p_cont;
    di.p_cat_mu = p_cat;
    di.p_mu = p_cont + p_cat;
    di.x_cont_mu = x_cont;
    di.x_cat_mu = x_cat;
  }
  tree_prior_info tree_pi;
  tree_pi.K = &K;
  tree_pi.cat_levels = &cat_levels;

  const int nd = tree_draws.size();
  const int M = Rcpp::as<Rcpp::CharacterVector>(tree_draws[0]).size();
  Rcpp::Rcout << "nd = " << nd << " M = " << M << " n = " << n
              << " p_cont = " << p_cont << " p_cat = " << p_cat << std::endl;
  start(nd, n);

  std::vector<double> fit(n, 0.0);
  for (int d = 0; d < nd; ++d) {
    if (d % print_every == 0) {
      Rcpp::Rcout << "  Iteration: " << d << " of " << nd << std::endl;
      Rcpp::checkUserInterrupt();
    }
    Rcpp::CharacterVector strings =
        Rcpp::as<Rcpp::CharacterVector>(tree_draws[d]);
    if (strings.size() != M) {
      Rcpp::Rcout << "iter = " << d << " # tree strings = " << strings.size()
                  << std::endl;
      Rcpp::stop("Unexpected number of tree strings!");
    }
    std::vector<tree> trees(M);
    for (int m = 0; m < M; ++m) {
      std::string tree_string = Rcpp::as<std::string>(strings[m]);
      read_tree(trees[m], tree_string, tree_pi, conversion);
    }
    check_rule_inputs(trees, p_cont, p_cat);
    if (is_tau) {
      fit_ensemble_tau(fit, trees, di);
    } else {
      fit_ensemble_mu(fit, trees, di);
    }
    use_fit(d, fit);
  }
}

// [[Rcpp::export(name = ".orvex_predict")]]
arma::mat predict_kestrum(Rcpp::List tree_draws, Rcpp::NumericMatrix X_cont,
                          Rcpp::IntegerMatrix X_cat, bool is_tau,
                          double y_mean, double y_sd,
                          Rcpp::Nullable<Rcpp::List> cat_levels_list,
                          bool verbose, int print_every) {
  // The sizes and progress lines are printed whatever verbose says.
  static_cast<void>(verbose);
  arma::mat result;
  read_stored_draws(
      tree_draws, X_cont, X_cat, is_tau, cat_levels_list, print_every,
      [&](int nd, int n) { result.zeros(nd, n); },
      [&](int d, const std::vector<double>& fit) {
        for (std::size_t i = 0; i < fit.size(); ++i) result(d, i) = fit[i];
      });
  for (double& entry : result) {
    entry *= y_sd;
    if (!is_tau) entry += y_mean;
  }
  return result;
}
