// Decision rules, regression trees and the plain records that the sampler and
// the reading routines pass around.
#ifndef ORVEX_TREE_H
#define ORVEX_TREE_H

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <vector>

// The levels on one side of a categorical rule: distinct, ascending, held in
// one vector. A rule may list tens of thousands of levels, and a proposal
// builds, scans and drops its sets; a node-based set would allocate per
// level and scatter the scans. The interface is the subset of std::set's
// that rules use, and it converts to and from std::set.
class level_set {
 public:
  using value_type = int;
  using const_iterator = std::vector<int>::const_iterator;
  using iterator = const_iterator;
  using const_reverse_iterator = std::vector<int>::const_reverse_iterator;

  level_set() = default;
  level_set(std::initializer_list<int> levels)
      : level_set(levels.begin(), levels.end()) {}
  level_set(const std::set<int>& levels) : v_(levels.begin(), levels.end()) {}
  template <typename It>
  level_set(It first, It last) {
    insert(first, last);
  }
  operator std::set<int>() const { return std::set<int>(v_.begin(), v_.end()); }

  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  const_reverse_iterator rbegin() const { return v_.rbegin(); }
  const_reverse_iterator rend() const { return v_.rend(); }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void clear() { v_.clear(); }
  void reserve(std::size_t n) { v_.reserve(n); }

  std::size_t count(int level) const {
    return std::binary_search(v_.begin(), v_.end(), level) ? 1 : 0;
  }
  const_iterator lower_bound(int level) const {
    return std::lower_bound(v_.begin(), v_.end(), level);
  }
  const_iterator upper_bound(int level) const {
    return std::upper_bound(v_.begin(), v_.end(), level);
  }

  // Constant time when levels arrive in ascending order.
  void insert(int level) {
    if (v_.empty() || level > v_.back()) {
      v_.push_back(level);
      return;
    }
    const auto at = std::lower_bound(v_.begin(), v_.end(), level);
    if (*at != level) v_.insert(at, level);
  }
  void insert(const_iterator, int level) { insert(level); }
  template <typename It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  friend bool operator==(const level_set& a, const level_set& b) {
    return a.v_ == b.v_;
  }
  friend bool operator!=(const level_set& a, const level_set& b) {
    return !(a == b);
  }
  friend bool operator==(const level_set& a, const std::set<int>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const std::set<int>& a, const level_set& b) {
    return b == a;
  }

 private:
  std::vector<int> v_;
};

// A decision rule of one of three kinds, told apart by the two flags:
// axis-aligned (is_aa), categorical (is_cat) or, with both clear, a random
// linear combination of continuous inputs. Both set is invalid.
struct rule_t {
  bool is_aa = true;
  bool is_cat = false;
  // Axis-aligned: continuous input v_aa goes left when below c.
  int v_aa = 0;
  // Combination: sum of weight * input over the listed continuous inputs
  // goes left when below c.
  std::map<int, double> rc_weight;
  double c = 0.0;
  // Categorical: categorical input v_cat goes left when its level is in
  // l_vals, right when in r_vals; the two sets are disjoint.
  int v_cat = 0;
  level_set l_vals;
  level_set r_vals;

  // Both flags false, indexes and cutpoint 0, containers empty.
  void clear();
};

// One node of a regression tree; a tree is its root node. The root is held by
// value by its owner; every other node is owned by its parent through l and r.
// Node ids: the root is 1 and the children of node n are 2n and 2n + 1.
class tree {
 public:
  double mu = 0.0;          // leaf value; not read while the node has children
  rule_t rule;              // meaningful only while the node has children
  tree* p = nullptr;        // parent, null at the root
  std::unique_ptr<tree> l;  // children: both set or both null
  std::unique_ptr<tree> r;

  tree() = default;
  tree(const tree&) = delete;  // trees are copied only by assignment
  tree& operator=(const tree& other);
  ~tree();

  void cp(tree* n, const tree* o);
  void to_null();

  int get_treesize() const;
  int get_nbots() const;
  int get_nnogs() const;
  int get_depth() const;
  int get_nid() const;
  char get_ntype() const;
  bool is_nog() const;

  void get_bots(std::vector<tree*>& v);
  void get_nogs(std::vector<tree*>& v);
  void get_nodes(std::vector<tree*>& v);
  void get_nodes(std::vector<const tree*>& v) const;
  tree* get_ptr(int nid);

  tree* get_bn(const double* x_cont, const int* x_cat);
  double evaluate(const double* x_cont, const int* x_cat);

  void get_rg_aa(int& v, double& lower, double& upper);
  void get_rg_cat(int& v, std::set<int>& levels);
  // The levels of categorical input v that reach this node: the side of the
  // nearest ancestor that splits on v, or nullptr when none does.
  const level_set* cat_range(int v) const;

  void birth(int nid, rule_t rule);
  void death(int nid);

  void print(bool pc) const;
};

// Non-owning view of one data set. Controls come first, treated last; the tau
// inputs hold the treated observations only. Input j of observation i is
// x_cont_mu[i * p_cont_mu + j] (likewise for the other three matrices).
struct data_info {
  int n = 0;  // all observations; n_control + n_treat
  int n_control = 0;
  int n_treat = 0;
  // Continuous, categorical and all inputs of each ensemble; absent inputs
  // of a kind have a null pointer below.
  int p_cont_mu = 0;
  int p_cat_mu = 0;
  int p_mu = 0;
  int p_cont_tau = 0;
  int p_cat_tau = 0;
  int p_tau = 0;
  const int* z = nullptr;  // treatment indicators, n of them
  const double* x_cont_mu = nullptr;
  const int* x_cat_mu = nullptr;
  const double* x_cont_tau = nullptr;
  const int* x_cat_tau = nullptr;
  // Partial residuals, n of them: the outcome minus the fit of every tree
  // but the one being updated. The sampler updates them in place.
  double* rp = nullptr;
  // With the treatment coded adaptively, each observation's basis (b_0 or
  // b_1 by its treatment), which multiplies the tau trees' fit; the tau
  // inputs then hold all n observations. Null otherwise.
  const double* basis = nullptr;
  // With the prognostic fit scaled, eta for every observation, which
  // multiplies the mu trees' fit. Null otherwise.
  const double* mu_basis = nullptr;
  // With observation weights w (noise variance sigma^2 / w[i]), sqrt(w[i])
  // for every observation: the residuals are held multiplied by it, and it
  // multiplies both ensembles' fit (within basis and mu_basis, and as the
  // treated-only tau trees' basis). Null otherwise.
  const double* root_weights = nullptr;
};

// A view of n observations for one ensemble only (tau when is_tau), as the
// reading routines need: the other side's inputs stay empty.
data_info one_side_data(int n, bool is_tau, const double* x_cont, int p_cont,
                        const int* x_cat, int p_cat);

// An edge between levels a and b of a categorical input's level graph. An
// entry with a <= b is no edge but still draws its weight, so that positions
// above the diagonal read as they always have (see draw_edge_weights).
struct level_edge {
  int a;
  int b;
};

// The default depth prior of an ensemble: a node at depth d splits with
// probability base / (1 + d)^power.
constexpr double default_depth_base = 0.95;
constexpr double default_depth_power = 2.0;

// Settings of one ensemble. Pointed-to objects belong to the routine that
// fills the record.
struct tree_prior_info {
  // Depth prior: a node at depth d splits with probability
  // alpha / (1 + d)^beta.
  double alpha = default_depth_base;
  double beta = default_depth_power;
  // Probability of a grow or prune move, of grow among the two, and of a
  // swap move; the rest are change moves.
  double prob_bd = 1.0;
  double prob_b = 0.5;
  double prob_swap = 0.0;
  // Splitting probabilities: input j (continuous first, then categorical)
  // is chosen for a new rule with probability theta[j].
  std::vector<double>* theta = nullptr;
  // Rules of the ensemble's trees per input, and in all; the moves keep
  // them and the sparse update of theta reads them.
  std::vector<int>* var_count = nullptr;
  int* rule_count = nullptr;
  // Per categorical input: number of levels, the levels in use, and the
  // edges of its level graph (positions in the K x K adjacency matrix).
  std::vector<int>* K = nullptr;
  std::vector<std::set<int>>* cat_levels = nullptr;
  std::vector<std::vector<unsigned int>>* adj_support = nullptr;
  // The same graphs as level pairs, in the order their weights are drawn.
  // Positions stop at 65,535 levels (K x K must fit 32 bits) and pairs do
  // not, so the fit hands over its graphs this way; when set, adj_support is
  // not read.
  std::vector<std::vector<level_edge>>* graph_edges = nullptr;
  // Per continuous input: whether a cutpoint is drawn uniformly over the
  // range the node allows, or else from the input's allowed cutpoints.
  const int* unif_cuts = nullptr;
  std::vector<std::set<double>>* cutpoints = nullptr;
  // Per categorical input: whether its level sets are cut along its graph,
  // and how a spanning tree of the graph is cut (0 to 3).
  const int* graph_split = nullptr;
  int graph_cut_type = 0;
  // Random combination rules: whether they are proposed, with what
  // probability, the inclusion probability of each continuous input, and
  // the counts its update reads. The fit leaves them off.
  bool rc_split = false;
  double* prob_rc = nullptr;
  double* theta_rc = nullptr;
  int* rc_var_count = nullptr;
  int* rc_rule_count = nullptr;
  // Leaf prior: every leaf value is N(mu0, tau^2) a priori.
  double tau = 1.0;
  double mu0 = 0.0;
};

// Per tree: leaf node id -> indexes of the observations in that leaf.
typedef std::map<int, std::vector<int>> suff_stat_map;

#endif
