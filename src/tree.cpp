/*
 * Grows, prunes, copies, queries and prints binary regression trees whose nodes own their children
 * and point back to their parent. Ids are not stored: get_nid derives one from the parent links,
 * and birth and death find their node by id through get_ptr. To predict, get_bn sends an
 * observation down the rules to a leaf and evaluate reads that leaf's mu. The recursive helpers
 * test l alone, so they depend on the two children being both set or both null.
 */
#include "tree.h"

#include <Rcpp.h>

#include <climits>
#include <limits>
#include <string>
#include <utility>

// A default-constructed rule is axis-aligned, whereas a cleared one has both flags off and so
// reads as a random combination until a kind is set.
void rule_t::clear() {
  is_aa = false;
  is_cat = false;
  v_aa = 0;
  rc_weight.clear();
  c = 0.0;
  v_cat = 0;
  l_vals.clear();
  r_vals.clear();
}

namespace {

// The largest id whose children's ids 2n and 2n + 1 still fit in an int.
constexpr int max_split_nid = (INT_MAX - 1) / 2;

// A detached deep copy of the subtree at o, hung below parent. Built without
// touching any existing node, so o may overlap the node that receives it.
std::unique_ptr<tree> clone_subtree(const tree* o, tree* parent) {
  auto n = std::make_unique<tree>();
  n->mu = o->mu;
  n->rule = o->rule;
  n->p = parent;
  if (o->l) {
    // The raw parent pointer stays valid after the return, because moving the unique_ptr hands
    // over ownership and leaves the node at its address.
    n->l = clone_subtree(o->l.get(), n.get());
    n->r = clone_subtree(o->r.get(), n.get());
  }
  return n;
}

int count_nodes(const tree* t) {
  if (!t->l) return 1;
  return 1 + count_nodes(t->l.get()) + count_nodes(t->r.get());
}

int count_bots(const tree* t) {
  if (!t->l) return 1;
  return count_bots(t->l.get()) + count_bots(t->r.get());
}

// Counts the nodes whose two children are both leaves. Such a node ends the descent, since nothing
// below it can qualify; a lone leaf gives 0.
int count_nogs(const tree* t) {
  if (!t->l) return 0;
  if (t->is_nog()) return 1;
  return count_nogs(t->l.get()) + count_nogs(t->r.get());
}

void collect_bots(tree* t, std::vector<tree*>& v) {
  if (!t->l) {
    v.push_back(t);
    return;
  }
  collect_bots(t->l.get(), v);
  collect_bots(t->r.get(), v);
}

void collect_nogs(tree* t, std::vector<tree*>& v) {
  if (!t->l) return;
  if (t->is_nog()) {
    v.push_back(t);
    return;
  }
  collect_nogs(t->l.get(), v);
  collect_nogs(t->r.get(), v);
}

template <typename Node>
void collect_nodes(Node* t, std::vector<Node*>& v) {
  v.push_back(t);
  if (t->l) {
    // The explicit argument is needed for const trees: l.get() yields tree* even from a const
    // node, which would not match a vector of const pointers.
    collect_nodes<Node>(t->l.get(), v);
    collect_nodes<Node>(t->r.get(), v);
  }
}

void report(const char* text) { Rcpp::Rcout << text << std::endl; }

// Ids are passed down rather than recomputed from the parent links.
void print_node(const tree* t, int nid, bool pc) {
  Rcpp::Rcout << "id." << nid;
  if (!t->l) {
    Rcpp::Rcout << "  mu: " << t->mu << std::endl;
    return;
  }
  const rule_t& rule = t->rule;
  if (rule.is_aa && rule.is_cat) {
    Rcpp::stop(
        "[tree::print]: decision rule cannot be both axis-aligned continuous "
        "rule and a categorical rule!");
  }
  if (rule.is_aa) {
    // Input indexes are printed one-based, as R numbers columns: v_aa = 0 shows as X_cont[,1].
    Rcpp::Rcout << "  axis-aligned split on X_cont[," << rule.v_aa + 1
                << "] at c = " << rule.c << std::endl;
  } else if (rule.is_cat) {
    Rcpp::Rcout << "  split on categorical X_cat[," << rule.v_cat + 1 << "]"
                << std::endl;
    Rcpp::Rcout << "    left levels: ";
    for (int level : rule.l_vals) Rcpp::Rcout << " " << level;
    Rcpp::Rcout << std::endl;
    Rcpp::Rcout << "    right levels: ";
    for (int level : rule.r_vals) Rcpp::Rcout << " " << level;
    Rcpp::Rcout << std::endl;
  } else {
    Rcpp::Rcout << "  split on random combination:" << std::endl;
    Rcpp::Rcout << "      vars:";
    for (const auto& entry : rule.rc_weight)
      Rcpp::Rcout << " " << entry.first + 1;
    Rcpp::Rcout << std::endl;
    Rcpp::Rcout << "      weights:";
    for (const auto& entry : rule.rc_weight) Rcpp::Rcout << " " << entry.second;
    Rcpp::Rcout << std::endl;
    Rcpp::Rcout << "      cutpoint = " << rule.c << std::endl;
  }
  if (pc) {
    print_node(t->l.get(), 2 * nid, true);
    print_node(t->r.get(), 2 * nid + 1, true);
  }
}

}  // namespace

tree& tree::operator=(const tree& other) {
  if (&other == this) return *this;
  // Copy before releasing anything: other may lie inside this subtree, or
  // contain this node, and to_null would change it.
  std::unique_ptr<tree> left, right;
  if (other.l) {
    left = clone_subtree(other.l.get(), this);
    right = clone_subtree(other.r.get(), this);
  }
  const double other_mu = other.mu;
  rule_t other_rule = other.rule;
  // This clears p as well, so the receiving node counts as a root afterwards, whatever the parent
  // of other is.
  to_null();
  mu = other_mu;
  rule = std::move(other_rule);
  l = std::move(left);
  r = std::move(right);
  return *this;
}

tree::~tree() = default;

// Copies the subtree at o onto the leaf n; the object it is called on plays no part. Unlike
// assignment it leaves n->p alone, so n may sit inside a larger tree. The clones are finished
// before n changes, because o may be an ancestor of n.
void tree::cp(tree* n, const tree* o) {
  if (n->l) Rcpp::stop("[cp]:tree n has children.");
  std::unique_ptr<tree> left, right;
  if (o->l) {
    left = clone_subtree(o->l.get(), n);
    right = clone_subtree(o->r.get(), n);
  }
  n->mu = o->mu;
  n->rule = o->rule;
  n->l = std::move(left);
  n->r = std::move(right);
}

void tree::to_null() {
  l.reset();
  r.reset();
  mu = 0.0;
  rule.clear();
  p = nullptr;
}

int tree::get_treesize() const { return count_nodes(this); }

int tree::get_nbots() const { return count_bots(this); }

int tree::get_nnogs() const { return count_nogs(this); }

int tree::get_depth() const {
  int depth = 0;
  for (const tree* n = this; n->p; n = n->p) ++depth;
  return depth;
}

// Reads the way up to the root as binary digits, lowest first: a right child gives 1, a left child
// 0, and the root adds the leading 1. For the left child of the root's right child, the first step
// adds nothing, the second adds 2, and the final step of 4 makes the id 6.
int tree::get_nid() const {
  int step = 1;
  int sum = 0;
  for (const tree* n = this; n->p; n = n->p) {
    if (n != n->p->l.get()) sum += step;
    step *= 2;
  }
  return sum + step;
}

char tree::get_ntype() const {
  if (!p) return 't';
  if (!l) return 'b';
  if (l->l && r->l) return 'n';
  return 'i';
}

bool tree::is_nog() const { return l && !l->l && !r->l; }

void tree::get_bots(std::vector<tree*>& v) { collect_bots(this, v); }

void tree::get_nogs(std::vector<tree*>& v) { collect_nogs(this, v); }

void tree::get_nodes(std::vector<tree*>& v) { collect_nodes<tree>(this, v); }

void tree::get_nodes(std::vector<const tree*>& v) const {
  collect_nodes<const tree>(this, v);
}

// Descends from this node along the binary digits of nid that follow this
// node's own id, instead of searching the subtree.
tree* tree::get_ptr(int nid) {
  if (nid < 1) return nullptr;
  const unsigned own = static_cast<unsigned>(get_nid());
  unsigned target = static_cast<unsigned>(nid);
  unsigned path = 0;  // the turns below this node, first turn lowest
  int steps = 0;
  // Each pass strips the last turn off target. From the root with nid 6, target goes 6, 3, 1 while
  // path collects 0 and then 1, so the lowest digit of path is the first turn: right, then left.
  while (target > own) {
    path = (path << 1) | (target & 1u);
    target >>= 1;
    ++steps;
  }
  // The remaining digits differ from own when nid lies outside this subtree. From node 3, id 4 is
  // shortened to 2, which is not 3, so the result is null.
  if (target != own) return nullptr;
  tree* n = this;
  for (; steps > 0; --steps, path >>= 1) {
    n = (path & 1u) ? n->r.get() : n->l.get();
    if (!n) return nullptr;
  }
  return n;
}

// Follows the rules from this node to a leaf. A descent that cannot be decided prints its reason
// and returns null, so callers must test the pointer before using it.
tree* tree::get_bn(const double* x_cont, const int* x_cat) {
  tree* n = this;
  while (n->l) {
    const rule_t& rule = n->rule;
    if (rule.is_aa && rule.is_cat) {
      report("[get_bn]: rule cannot be both axis-aligned and categorical");
      return nullptr;
    }
    if (rule.is_aa) {
      if (!x_cont) {
        report(
            "[get_bn]: encountered continuous decision rule but no continuous "
            "predictors were supplied!");
        return nullptr;
      }
      const double x = x_cont[rule.v_aa];
      // A value equal to the cutpoint goes right, here and for the combination rules below.
      if (x < rule.c) {
        n = n->l.get();
      } else if (x >= rule.c) {
        n = n->r.get();
      } else {
        // Reached when x or the cutpoint is NaN, since both comparisons are then false.
        report("[get_bn]: could not resolve continuous decision rule: ");
        Rcpp::Rcout << "    x = " << x << " and c = " << rule.c << std::endl;
        return nullptr;
      }
    } else if (rule.is_cat) {
      if (!x_cat) {
        report("[get_bn]: encountered categorical decision rule but no "
               "categorical predictors were supplied!");
        return nullptr;
      }
      const int level = x_cat[rule.v_cat];
      const bool in_left = rule.l_vals.count(level) > 0;
      const bool in_right = rule.r_vals.count(level) > 0;
      if (in_left && in_right) {
        report("[get_bn]: value of categorical predictor in both left & right "
               "cutset!");
        return nullptr;
      }
      if (!in_left && !in_right) {
        report(
            "[get_bn]: could not find value of categorical predictor in either "
            "left or right cutset!");
        return nullptr;
      }
      n = in_left ? n->l.get() : n->r.get();
    } else {
      if (!x_cont) {
        report(
            "[get_bn]: encountered random combination rule but no continuous "
            "predictors were supplied!");
        return nullptr;
      }
      double s = 0.0;
      for (const auto& entry : rule.rc_weight)
        s += x_cont[entry.first] * entry.second;
      if (s < rule.c) {
        n = n->l.get();
      } else if (s >= rule.c) {
        n = n->r.get();
      } else {
        report("[get_bn]: unable to resolve a rc decision rule");
        return nullptr;
      }
    }
  }
  return n;
}

// A descent that get_bn cannot finish becomes NaN, so the failure travels on with the result
// instead of ending the computation here.
double tree::evaluate(const double* x_cont, const int* x_cat) {
  const tree* leaf = get_bn(x_cont, x_cat);
  if (!leaf) return std::numeric_limits<double>::quiet_NaN();
  return leaf->mu;
}

void tree::get_rg_aa(int& v, double& lower, double& upper) {
  if (!p || !p->rule.is_aa || p->rule.v_aa != v) return;
  const double c = p->rule.c;
  if (this == p->l.get()) {
    if (c < upper) upper = c;
  } else if (this == p->r.get()) {
    if (c > lower) lower = c;
  } else {
    Rcpp::stop(
        "[get_rg_aa]: this was not equal to either left or right child of its "
        "parent...");
  }
}

// child trails one step behind a, which tells from which side of the ancestor this node hangs. The
// returned pointer refers into that ancestor's rule, so it is valid only until the rule is changed
// or its node is removed.
const level_set* tree::cat_range(int v) const {
  const tree* child = this;
  for (const tree* a = p; a; child = a, a = a->p) {
    if (!a->rule.is_cat || a->rule.v_cat != v) continue;
    if (child == a->l.get()) return &a->rule.l_vals;
    if (child == a->r.get()) return &a->rule.r_vals;
    Rcpp::stop(
        "[get_rg_cat]: this was not equal to either left or right child of "
        "its parent!");
  }
  return nullptr;
}

// When no ancestor splits on v, levels is left as it came in, so the caller's initial content
// stands as the answer.
void tree::get_rg_cat(int& v, std::set<int>& levels) {
  if (const level_set* open = cat_range(v)) levels = *open;
}

void tree::birth(int nid, rule_t rule) {
  tree* n = get_ptr(nid);
  if (!n) {
    Rcpp::Rcout << "Trying birth at node w/ id " << nid
                << " but pointer is invalid!" << std::endl;
    Rcpp::stop("[birth]: invalid pointer to node!");
  }
  if (n->l)
    Rcpp::stop("[birth]: trying to split a node that already has children!");
  // Refusing these keeps every id of every tree, also of one rebuilt from a
  // stored string, within int.
  if (nid > max_split_nid) {
    Rcpp::stop("[birth]: node id " + std::to_string(nid) +
               " is too deep: its children's ids would not fit in 32 bits");
  }
  // Both children are allocated before n is touched, so a failed allocation leaves the tree as it
  // was.
  auto left = std::make_unique<tree>();
  auto right = std::make_unique<tree>();
  left->rule.clear();
  right->rule.clear();
  left->p = n;
  right->p = n;
  n->rule = std::move(rule);
  n->mu = 0.0;
  n->l = std::move(left);
  n->r = std::move(right);
}

// Undoes a birth: the two leaves below nid are dropped and the node becomes a leaf with a cleared
// rule. Its mu is 0 afterwards, not a mix of the children's values, so a new leaf value has to be
// set separately.
void tree::death(int nid) {
  tree* n = get_ptr(nid);
  if (!n) Rcpp::stop("[death]: missing pointer for nid!");
  // A leaf is refused too, having nothing to remove. Testing n->l first keeps the next two tests
  // from following a null pointer.
  if (!n->l || n->l->l || n->r->l) {
    Rcpp::stop(
        "[death]: cannot perform death move on a node with grandchildren.");
  }
  n->l.reset();
  n->r.reset();
  n->mu = 0.0;
  n->rule.clear();
}

// With pc false this node alone is printed, without its subtree. The size line appears when a
// whole tree is printed from its root.
void tree::print(bool pc) const {
  if (!p && pc) Rcpp::Rcout << "tree size:" << get_treesize() << std::endl;
  print_node(this, get_nid(), pc);
}

data_info one_side_data(int n, bool is_tau, const double* x_cont, int p_cont,
                        const int* x_cat, int p_cat) {
  // Each conditional below yields a reference to the chosen member, so the assignment writes
  // straight into it. The other side, n_control and n_treat keep their zero or null defaults.
  data_info di;
  di.n = n;
  (is_tau ? di.p_cont_tau : di.p_cont_mu) = p_cont;
  (is_tau ? di.p_cat_tau : di.p_cat_mu) = p_cat;
  (is_tau ? di.p_tau : di.p_mu) = p_cont + p_cat;
  (is_tau ? di.x_cont_tau : di.x_cont_mu) = x_cont;
  (is_tau ? di.x_cat_tau : di.x_cat_mu) = x_cat;
  return di;
}
