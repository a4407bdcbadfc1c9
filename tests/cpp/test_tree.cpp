/*
 * Exercises the tree class: node ids and traversal lists, printed text, routing of inputs to
 * leaves, limits inherited from ancestors, growing, pruning and copying, and finally the level_set
 * container that rules use. Small trees are built with birth, directly or through grow, build_five
 * and build_three, and nodes are then fetched by id, where node n has children 2n and 2n + 1. Many
 * tests loop over a table of cases and name the current one with SCOPED_TRACE. Console text and
 * stops are caught by the harness helpers, so expected messages are compared in full.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "rule_builders.h"
#include "tree.h"

namespace {

// Builds a rule that claims to be two kinds at once. birth accepts such a rule, so the conflict
// surfaces later, when print or get_bn reads it.
rule_t both_flags() {
  rule_t r = aa_rule(0, 0.5);
  r.is_cat = true;
  return r;
}

// Splits the listed nodes in order, all by the same axis-aligned rule.
void grow(tree& t, const std::vector<int>& nids) {
  // Each id must name a current leaf, so parents come before their descendants: {1, 3, 6} works
  // because splitting 1 creates 3 and splitting 3 creates 6.
  for (int nid : nids) t.birth(nid, aa_rule(0, 0.5));
}

// Keeps the order of the list, so comparing the result checks the traversal order as well as the
// set of nodes.
std::vector<int> ids(const std::vector<tree*>& nodes) {
  std::vector<int> out;
  for (const tree* n : nodes) out.push_back(n->get_nid());
  return out;
}

// With pc set, the node's whole subtree is printed; without it, just the node itself.
std::string print_text(const tree& t, bool pc = true) {
  return capture_console([&] { t.print(pc); });
}

// Compares doubles with plain equality and includes the fields that the rule's own kind does not
// use, so a leftover value in an idle field makes two rules differ.
bool same_rule(const rule_t& a, const rule_t& b) {
  return a.is_aa == b.is_aa && a.is_cat == b.is_cat && a.v_aa == b.v_aa &&
         a.rc_weight == b.rc_weight && a.c == b.c && a.v_cat == b.v_cat &&
         a.l_vals == b.l_vals && a.r_vals == b.r_vals;
}

// Compares with a freshly cleared rule instead of spelling out default values, so the check
// follows whatever clear() sets.
bool is_cleared(const rule_t& r) {
  rule_t cleared;
  cleared.clear();
  return same_rule(r, cleared);
}

// Same ids, values and rules node by node, and every child points back at
// the node that holds it.
void expect_same_tree(const tree& a, const tree& b) {
  std::vector<const tree*> na, nb;
  a.get_nodes(na);
  b.get_nodes(nb);
  // The loop below indexes both lists with one counter, so unequal sizes must end the helper here.
  // ASSERT_EQ returns from this function only; the calling test goes on.
  ASSERT_EQ(na.size(), nb.size());
  for (size_t i = 0; i < na.size(); ++i) {
    SCOPED_TRACE(na[i]->get_nid());
    EXPECT_EQ(na[i]->get_nid(), nb[i]->get_nid());
    EXPECT_EQ(na[i]->mu, nb[i]->mu);
    EXPECT_EQ(na[i]->l == nullptr, nb[i]->l == nullptr);
    // Rules are compared at split nodes only. The parent links are checked in b, the copy: a child
    // still pointing into a would fail here. The link of b's own top node is not looked at, so
    // callers check it where it matters.
    if (nb[i]->l) {
      EXPECT_TRUE(same_rule(na[i]->rule, nb[i]->rule));
      EXPECT_EQ(nb[i]->l->p, nb[i]);
      EXPECT_EQ(nb[i]->r->p, nb[i]);
    }
  }
}

// Root splits continuous input 2; node 3 splits categorical input 0; leaves
// 2, 6, 7 hold distinct values.
void build_five(tree& t) {
  t.birth(1, aa_rule(2, 0.5));
  t.birth(3, cat_rule(0, {0, 2, 5}, {1, 3, 4}));
  t.get_ptr(2)->mu = -0.25;
  t.get_ptr(6)->mu = 0.125;
  t.get_ptr(7)->mu = 2.0;
}

// One weighted-sum split whose numbers do not fit the six significant digits of default stream
// output. Printing therefore rounds: 1234567 appears as 1.23457e+06 and 0.123456789 as 0.123457.
void build_three(tree& t) {
  t.birth(1, rc_rule({{0, 0.5}, {3, -1.25}}, 1234567.0));
  t.get_ptr(2)->mu = 0.123456789;
  t.get_ptr(3)->mu = 1e-7;
}

// births is the order of splits applied to a single-node tree. nodes, bots and nogs are the
// expected ids in traversal order, where bots are leaves and nogs are split nodes with two leaf
// children. ntypes and depths hold one entry per element of nodes, in the same order.
struct shape_case {
  std::vector<int> births;
  std::vector<int> nodes, bots, nogs;
  std::string ntypes;
  std::vector<int> depths;
};

}  // namespace

TEST(Tree, ShapesIdsAndLists) {
  // Nodes are listed depth first, parent before children and left before right. In these type
  // strings t is the root whatever it holds, b a leaf, n a split node whose children both split,
  // and i a split node with at least one leaf child or, for the last tree, two. Node 2 shows the
  // difference: it is i after births {1, 2, 5}, where child 4 is a leaf, and n in the last case,
  // where 4 and 5 both split.
  const shape_case cases[] = {
      {{}, {1}, {1}, {}, "t", {0}},
      {{1}, {1, 2, 3}, {2, 3}, {1}, "tbb", {0, 1, 1}},
      {{1, 3}, {1, 2, 3, 6, 7}, {2, 6, 7}, {3}, "tbibb", {0, 1, 1, 2, 2}},
      {{1, 2, 5},
       {1, 2, 4, 5, 10, 11, 3},
       {4, 10, 11, 3},
       {5},
       "tibibbb",
       {0, 1, 2, 2, 3, 3, 1}},
      {{1, 2, 3, 4, 5},
       {1, 2, 4, 8, 9, 5, 10, 11, 3, 6, 7},
       {8, 9, 10, 11, 6, 7},
       {4, 5, 3},
       "tnibbibbibb",
       {0, 1, 2, 3, 3, 2, 3, 3, 1, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.births));
    tree t;
    grow(t, c.births);
    std::vector<tree*> nodes, bots, nogs;
    t.get_nodes(nodes);
    t.get_bots(bots);
    t.get_nogs(nogs);
    EXPECT_EQ(ids(nodes), c.nodes);
    EXPECT_EQ(ids(bots), c.bots);
    EXPECT_EQ(ids(nogs), c.nogs);
    EXPECT_EQ(t.get_treesize(), static_cast<int>(c.nodes.size()));
    EXPECT_EQ(t.get_nbots(), static_cast<int>(c.bots.size()));
    EXPECT_EQ(t.get_nnogs(), static_cast<int>(c.nogs.size()));

    std::vector<const tree*> const_nodes;
    // The cast selects the const overload, which has to deliver the same nodes in the same order
    // as the non-const one.
    static_cast<const tree&>(t).get_nodes(const_nodes);
    EXPECT_EQ(std::vector<const tree*>(nodes.begin(), nodes.end()),
              const_nodes);

    std::string ntypes;
    std::vector<int> depths;
    for (size_t i = 0; i < nodes.size(); ++i) {
      ntypes += nodes[i]->get_ntype();
      depths.push_back(nodes[i]->get_depth());
      // Looking up an id must return the very node that the listing gave, not merely one with
      // equal contents.
      EXPECT_EQ(t.get_ptr(c.nodes[i]), nodes[i]);
      // is_nog has to agree with membership in the nogs list. That includes the root, whose type
      // letter t says nothing about its children.
      const bool listed =
          std::find(c.nogs.begin(), c.nogs.end(), c.nodes[i]) != c.nogs.end();
      EXPECT_EQ(nodes[i]->is_nog(), listed) << "node " << c.nodes[i];
    }
    EXPECT_EQ(ntypes, c.ntypes);
    EXPECT_EQ(depths, c.depths);

    // The largest id in the shapes above is 11, so none of these exist. 12, 16 and 24 would lie
    // below nodes 6, 8 and 12, which makes the lookup run off the bottom of the tree, while zero,
    // negative and extreme ids have to be turned down without overflow.
    for (int absent : {0, -1, 12, 16, 24, INT_MAX, INT_MIN}) {
      EXPECT_EQ(t.get_ptr(absent), nullptr) << "id " << absent;
    }
  }
}

TEST(Tree, ListsAppendAndLookupIsRelativeToTheRoot) {
  tree t;
  grow(t, {1, 3, 6});
  tree* marker = &t;
  // The vector starts with one entry, the root. Finding id 1 still in front of the leaves shows
  // that get_bots appends and does not clear its argument.
  std::vector<tree*> bots{marker};
  t.get_bots(bots);
  EXPECT_EQ(ids(bots), (std::vector<int>{1, 2, 12, 13, 7}));

  // Called on node 3, ids still count from the root, and only node 3's
  // subtree is searched.
  tree* n3 = t.get_ptr(3);
  EXPECT_EQ(n3->get_ptr(3), n3);
  EXPECT_EQ(n3->get_ptr(13), t.get_ptr(13));
  EXPECT_EQ(n3->get_ptr(7)->get_nid(), 7);
  // 1 and 2 exist but lie outside node 3's subtree, 5 would be a child of leaf 2, and 14 a child
  // of leaf 7. The lookup gives null in each case.
  EXPECT_EQ(n3->get_ptr(1), nullptr);
  EXPECT_EQ(n3->get_ptr(2), nullptr);
  EXPECT_EQ(n3->get_ptr(5), nullptr);
  EXPECT_EQ(n3->get_ptr(14), nullptr);
  std::vector<tree*> sub;
  n3->get_nodes(sub);
  EXPECT_EQ(ids(sub), (std::vector<int>{3, 6, 12, 13, 7}));
  // get_nogs appends too, so the earlier ids have to be removed before the list is reused.
  sub.clear();
  n3->get_nogs(sub);
  EXPECT_EQ(ids(sub), (std::vector<int>{6}));
  EXPECT_EQ(n3->get_treesize(), 5);
  EXPECT_EQ(n3->get_nbots(), 3);
  EXPECT_EQ(t.get_ptr(12)->get_ptr(12)->get_nid(), 12);
}

TEST(Tree, PrintText) {
  tree single, five, three;
  build_five(five);
  build_three(three);
  struct print_case {
    const tree* node;
    bool pc;
    std::string text;
  };
  // Printed column numbers are one higher than the stored index: input 2 appears as X_cont[,3].
  // The size line is written when printing starts at the root with pc set, so the cases that start
  // at nodes 3 and 7 have none. Levels print as stored, counted from 0.
  const print_case cases[] = {
      {&single, true, "tree size:1\nid.1  mu: 0\n"},
      {&five, true,
       "tree size:5\n"
       "id.1  axis-aligned split on X_cont[,3] at c = 0.5\n"
       "id.2  mu: -0.25\n"
       "id.3  split on categorical X_cat[,1]\n"
       "    left levels:  0 2 5\n"
       "    right levels:  1 3 4\n"
       "id.6  mu: 0.125\n"
       "id.7  mu: 2\n"},
      {&five, false, "id.1  axis-aligned split on X_cont[,3] at c = 0.5\n"},
      {five.get_ptr(3), true,
       "id.3  split on categorical X_cat[,1]\n"
       "    left levels:  0 2 5\n"
       "    right levels:  1 3 4\n"
       "id.6  mu: 0.125\n"
       "id.7  mu: 2\n"},
      {five.get_ptr(7), true, "id.7  mu: 2\n"},
      {&three, true,
       "tree size:3\n"
       "id.1  split on random combination:\n"
       "      vars: 1 4\n"
       "      weights: 0.5 -1.25\n"
       "      cutpoint = 1.23457e+06\n"
       "id.2  mu: 0.123457\n"
       "id.3  mu: 1e-07\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print_text(*c.node, c.pc), c.text);
  }

  // Without levels the two label lines remain and end in a single space.
  tree empty_sets;
  empty_sets.birth(1, cat_rule(4, {}, {}));
  EXPECT_EQ(print_text(empty_sets, false),
            "id.1  split on categorical X_cat[,5]\n"
            "    left levels: \n"
            "    right levels: \n");

  // Nodes 1 and 2 print normally before node 3 stops the call, so the console keeps their lines
  // and breaks off after "id.3" with no newline. The size is 5 because splitting node 3 added 6
  // and 7.
  tree bad;
  grow(bad, {1});
  bad.birth(3, both_flags());
  auto out = run_capturing([&] { bad.print(true); });
  EXPECT_EQ(out.console,
            "tree size:5\nid.1  axis-aligned split on X_cont[,1] at c = 0.5\n"
            "id.2  mu: 0\nid.3");
  EXPECT_EQ(out.error,
            "[tree::print]: decision rule cannot be both axis-aligned "
            "continuous rule and a categorical rule!");
}

TEST(Tree, Routing) {
  // 1: x_cont[1] < 0.5 ? node 2 : node 3
  // 2: x_cont[0] - 2 x_cont[2] < 0 ? leaf 4 : leaf 5
  // 3: x_cat[1] in {0, 2} ? leaf 6 : in {1, 2} ? leaf 7 (2 is in both sets)
  tree t;
  t.birth(1, aa_rule(1, 0.5));
  t.birth(2, rc_rule({{0, 1.0}, {2, -2.0}}, 0.0));
  t.birth(3, cat_rule(1, {0, 2}, {1, 2}));
  // Each leaf's value is its own id, so the single field leaf in a case states both which node
  // get_bn must return and what evaluate must give.
  for (int nid : {4, 5, 6, 7}) t.get_ptr(nid)->mu = nid;
  tree bad;
  bad.birth(1, both_flags());

  const double nan = std::nan("");
  // null_cont and null_cat ask for a null pointer explicitly, because data() of an empty vector
  // need not be null. Leaf 0 can mean "none" since ids start at 1.
  struct route_case {
    const char* name;
    tree* start;
    std::vector<double> x_cont;
    std::vector<int> x_cat;
    bool null_cont, null_cat;
    int leaf;  // 0: no leaf
    std::string console;
  };
  // For the first case, 0.5 < 0.5 is false, so node 1 sends it to 3, where level 0 is in the left
  // set and leads to 6. For the second, 0.4999 leads to node 2 and 0.9 - 2 * 0.5 = -0.1 is below
  // 0, giving 4; with 1.0 in place of 0.9 the sum is exactly 0 and gives 5. Inputs that are
  // missing matter only if a rule on the path needs them. NaN fails every ordered comparison, so
  // it fits neither side.
  const route_case cases[] = {
      {"equal to cutpoint goes right",
       &t,
       {0, 0.5, 0},
       {0, 0},
       false,
       false,
       6,
       ""},
      {"below cutpoint goes left",
       &t,
       {0.9, 0.4999, 0.5},
       {0, 0},
       false,
       false,
       4,
       ""},
      {"weighted sum equal to cutpoint goes right",
       &t,
       {1.0, 0.4, 0.5},
       {0, 0},
       false,
       false,
       5,
       ""},
      {"level in right set", &t, {0, 0.7, 0}, {9, 1}, false, false, 7, ""},
      {"no categorical inputs needed", &t, {0, 0.1, 0}, {}, false, true, 5, ""},
      {"no continuous inputs needed",
       t.get_ptr(3),
       {},
       {0, 0},
       true,
       false,
       6,
       ""},
      {"NaN input",
       &t,
       {0, nan, 0},
       {0, 0},
       false,
       false,
       0,
       "[get_bn]: could not resolve continuous decision rule: \n    x = nan "
       "and c = 0.5\n"},
      {"NaN in weighted sum",
       &t,
       {0, 0.1, nan},
       {0, 0},
       false,
       false,
       0,
       "[get_bn]: unable to resolve a rc decision rule\n"},
      {"level in both sets",
       &t,
       {0, 0.9, 0},
       {0, 2},
       false,
       false,
       0,
       "[get_bn]: value of categorical predictor in both left & right "
       "cutset!\n"},
      {"level in neither set",
       &t,
       {0, 0.9, 0},
       {0, 3},
       false,
       false,
       0,
       "[get_bn]: could not find value of categorical predictor in either left "
       "or right cutset!\n"},
      {"missing continuous inputs",
       &t,
       {},
       {0, 0},
       true,
       false,
       0,
       "[get_bn]: encountered continuous decision rule but no continuous "
       "predictors were supplied!\n"},
      {"missing categorical inputs",
       &t,
       {0, 0.9, 0},
       {},
       false,
       true,
       0,
       "[get_bn]: encountered categorical decision rule but no categorical "
       "predictors were supplied!\n"},
      {"missing inputs for weighted sum",
       t.get_ptr(2),
       {},
       {},
       true,
       true,
       0,
       "[get_bn]: encountered random combination rule but no continuous "
       "predictors were supplied!\n"},
      {"both flags",
       &bad,
       {0.9},
       {0},
       false,
       false,
       0,
       "[get_bn]: rule cannot be both axis-aligned and categorical\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double* xc = c.null_cont ? nullptr : c.x_cont.data();
    const int* xk = c.null_cat ? nullptr : c.x_cat.data();
    tree* leaf = nullptr;
    // An unresolved route is reported on the console and by a null result; it does not stop the
    // program.
    EXPECT_EQ(capture_console([&] { leaf = c.start->get_bn(xc, xk); }),
              c.console);
    // The lookup in t is made only for a nonzero leaf, so the case that starts in the other tree
    // compares with null.
    EXPECT_EQ(leaf, c.leaf ? t.get_ptr(c.leaf) : nullptr);
    double value = 0.0;
    // evaluate must print the same message exactly once, and must say nothing when a leaf is
    // found.
    EXPECT_EQ(capture_console([&] { value = c.start->evaluate(xc, xk); }),
              c.console);
    if (c.leaf) {
      EXPECT_EQ(value, c.leaf);
    } else {
      // NaN is unequal to itself, so EXPECT_EQ could not check it.
      EXPECT_TRUE(std::isnan(value));
    }
  }
}

TEST(Tree, CutpointRange) {
  // 1 splits continuous 0 at 0.5; 2 splits continuous 1 at 0.2; 3 splits
  // categorical 0 (its v_aa field is 0 but it is not axis-aligned).
  tree t;
  t.birth(1, aa_rule(0, 0.5));
  t.birth(2, aa_rule(1, 0.2));
  t.birth(3, cat_rule(0, {0}, {1}));
  // lower and upper are the bounds before the call, and the want fields are the bounds expected
  // after it.
  struct range_case {
    int nid, v;
    double lower, upper, want_lower, want_upper;
  };
  // Only the direct parent is consulted: node 4 keeps 0 to 1 for input 0 although the root cuts
  // that input at 0.5. Bounds can tighten but never widen here. With a parent cut of 0.5, an upper
  // bound of 1.0 becomes 0.5 for a left child, while 0.4 stays.
  const range_case cases[] = {
      {1, 0, 0.0, 1.0, 0.0, 1.0},  // root
      {2, 0, 0.0, 1.0, 0.0, 0.5},  // left child narrows upper
      {3, 0, 0.0, 1.0, 0.5, 1.0},  // right child narrows lower
      {2, 0, 0.0, 0.4, 0.0, 0.4},  // already narrower
      {3, 0, 0.6, 1.0, 0.6, 1.0},  // already narrower
      {2, 1, 0.0, 1.0, 0.0, 1.0},  // parent splits another input
      {4, 0, 0.0, 1.0, 0.0, 1.0},  // only the grandparent splits input 0
      {4, 1, 0.0, 1.0, 0.0, 0.2}, {5, 1, -3.0, 1.0, 0.2, 1.0},
      {6, 0, 0.0, 1.0, 0.0, 1.0},  // parent is categorical
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "node " << c.nid << " input " << c.v);
    int v = c.v;
    // get_rg_aa writes its answer into these two variables, so each case works on copies.
    double lower = c.lower, upper = c.upper;
    t.get_ptr(c.nid)->get_rg_aa(v, lower, upper);
    EXPECT_EQ(lower, c.want_lower);
    EXPECT_EQ(upper, c.want_upper);
  }
}

TEST(Tree, OpenLevels) {
  // 1 splits categorical 0 ({1, 2} | {0, 3}); 2 splits categorical 1;
  // 5 splits categorical 0 again ({1} | {2}); 3 is axis-aligned with v_cat 0.
  tree t;
  t.birth(1, cat_rule(0, {1, 2}, {0, 3}));
  t.birth(2, cat_rule(1, {0}, {1}));
  t.birth(3, aa_rule(0, 0.5));
  t.birth(5, cat_rule(0, {1}, {2}));
  struct levels_case {
    int nid, v;
    std::set<int> want;
  };
  // Unlike the cutpoint query, this one climbs until it meets a categorical rule on the same
  // input, then takes the side it came from. Node 4 passes node 2, which splits input 1, and
  // arrives at the root from the left, giving {1, 2}. Node 10 stops at node 5 with {1} and never
  // asks the root.
  const levels_case cases[] = {
      {1, 0, {9}},                     // root: unchanged
      {4, 0, {1, 2}},                  // through the grandparent's left child
      {10, 0, {1}},                    // the nearest ancestor on input 0 wins
      {11, 0, {2}},   {6, 0, {0, 3}},  // passes the axis-aligned node
      {5, 1, {1}},    {3, 1, {9}},     // no ancestor splits input 1
      {7, 2, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "node " << c.nid << " input " << c.v);
    int v = c.v;
    // Level 9 occurs in no rule. If it is still there, the set was not touched; if an ancestor
    // matches, the set is replaced rather than added to.
    std::set<int> levels{9};
    t.get_ptr(c.nid)->get_rg_cat(v, levels);
    EXPECT_EQ(levels, c.want);
  }
}

TEST(Tree, BrokenParentLinkStops) {
  tree parent;
  parent.birth(1, aa_rule(0, 0.5));
  parent.rule.is_cat = true;  // both queries look only at their own flag
  tree stranger;
  // parent already has two children of its own and stranger is neither, so neither query can tell
  // which side to take. The link p does not own its target; both trees live on this stack frame.
  stranger.p = &parent;
  int v = 0;
  double lower = 0.0, upper = 1.0;
  std::set<int> levels{7};
  EXPECT_EQ(error_message([&] { stranger.get_rg_aa(v, lower, upper); }),
            "[get_rg_aa]: this was not equal to either left or right child of "
            "its parent...");
  EXPECT_EQ(error_message([&] { stranger.get_rg_cat(v, levels); }),
            "[get_rg_cat]: this was not equal to either left or right child of "
            "its parent!");
  // Both calls stop before writing anything, so the bounds and the level set keep their starting
  // values.
  EXPECT_EQ(lower, 0.0);
  EXPECT_EQ(upper, 1.0);
  EXPECT_EQ(levels, std::set<int>{7});
}

TEST(Tree, BirthAndDeath) {
  tree t;
  // A nonzero value beforehand makes visible that birth resets mu when a leaf becomes a split
  // node.
  t.mu = 3.0;
  const rule_t rule = cat_rule(2, {0, 4}, {1});
  t.birth(1, rule);
  EXPECT_EQ(t.mu, 0.0);
  EXPECT_TRUE(same_rule(t.rule, rule));
  for (tree* child : {t.l.get(), t.r.get()}) {
    EXPECT_EQ(child->p, &t);
    EXPECT_EQ(child->mu, 0.0);
    EXPECT_TRUE(is_cleared(child->rule));
    EXPECT_EQ(child->l, nullptr);
  }
  // Distinct child values show that death drops them: the node ends with mu 0, and neither 1.5 nor
  // -1.5 is carried up.
  t.l->mu = 1.5;
  t.r->mu = -1.5;
  t.death(1);
  EXPECT_EQ(t.l, nullptr);
  EXPECT_EQ(t.r, nullptr);
  EXPECT_EQ(t.mu, 0.0);
  EXPECT_TRUE(is_cleared(t.rule));
  EXPECT_EQ(t.get_treesize(), 1);

  // A pruned tree can grow again, and death also works below the root: removing 6 and 7 turns node
  // 3 back into a leaf.
  grow(t, {1, 3});
  t.death(3);
  EXPECT_EQ(print_text(t),
            "tree size:3\nid.1  axis-aligned split on X_cont[,1] at c = 0.5\n"
            "id.2  mu: 0\nid.3  mu: 0\n");
}

TEST(Tree, BirthAndDeathFailuresChangeNothing) {
  struct failure_case {
    bool is_birth;
    int nid;
    std::string console, error;
  };
  // The tree under test has nodes 1, 2, 3, 6 and 7. Birth needs an existing leaf, so 4, 0 and -7
  // fail for lack of a node and 3 because it is already split. Death needs a node whose two
  // children are leaves. Leaf 2 and the root both miss that condition and stop with the same
  // message.
  const failure_case cases[] = {
      {true, 4, "Trying birth at node w/ id 4 but pointer is invalid!\n",
       "[birth]: invalid pointer to node!"},
      {true, 0, "Trying birth at node w/ id 0 but pointer is invalid!\n",
       "[birth]: invalid pointer to node!"},
      {true, -7, "Trying birth at node w/ id -7 but pointer is invalid!\n",
       "[birth]: invalid pointer to node!"},
      {true, 3, "",
       "[birth]: trying to split a node that already has children!"},
      {false, 4, "", "[death]: missing pointer for nid!"},
      {false, 2, "",
       "[death]: cannot perform death move on a node with grandchildren."},
      {false, 1, "",
       "[death]: cannot perform death move on a node with grandchildren."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + std::to_string(c.nid));
    tree t;
    grow(t, {1, 3});
    const std::string before = print_text(t);
    auto out = run_capturing([&] {
      if (c.is_birth) {
        // This rule differs from the ones already in the tree, so a partly applied birth would
        // show up in the printed text.
        t.birth(c.nid, aa_rule(1, 2.0));
      } else {
        t.death(c.nid);
      }
    });
    EXPECT_EQ(out.console, c.console);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(print_text(t), before);
  }

  // A stop while a whole tree lives on the unwinding stack frame.
  auto out = run_capturing([] {
    tree local;
    build_five(local);
    local.birth(5, aa_rule(0, 1.0));
  });
  EXPECT_EQ(out.error, "[birth]: invalid pointer to node!");
}

TEST(Tree, IdsStayWithin32Bits) {
  // Leftmost and rightmost paths down to depth 30, where the ids 2^30 and
  // INT_MAX = 2^31 - 1 live.
  tree t;
  // left runs through 1, 2, 4 up to 2^29, which is 30 rounds. In the first round both paths are at
  // the root, so the guard below prevents a second split of node 1. The other 29 rounds split two
  // nodes each, giving 59 splits, and each split adds two nodes to the initial one.
  for (int left = 1, right = 1; left <= (1 << 29);
       left *= 2, right = 2 * right + 1) {
    t.birth(left, aa_rule(0, 0.5));
    if (right > 1) t.birth(right, aa_rule(0, 0.5));
  }
  ASSERT_EQ(t.get_treesize(), 1 + 2 * 59);
  tree* deepest = t.get_ptr(INT_MAX);
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(deepest->get_nid(), INT_MAX);
  EXPECT_EQ(deepest->get_depth(), 30);
  EXPECT_EQ(t.get_ptr(1 << 30)->get_nid(), 1 << 30);
  EXPECT_EQ(t.get_ptr(1 << 29)->get_ptr(1 << 30), t.get_ptr(1 << 30));
  // INT_MAX - 1 is the sibling of INT_MAX, so its subtree does not contain it. Next, 2^30 + 2
  // would be a child of 2^29 + 1, which is still a leaf at this point.
  EXPECT_EQ(t.get_ptr(INT_MAX - 1)->get_ptr(INT_MAX), nullptr);
  EXPECT_EQ(t.get_ptr((1 << 30) + 2), nullptr);
  EXPECT_EQ(print_text(*deepest), "id.2147483647  mu: 0\n");

  const std::string before = print_text(t);
  // These leaves all exist at depth 30, but a left child of 2^30 would already have id 2^31, one
  // more than an int can hold. birth must refuse before it changes the tree.
  for (int nid : {INT_MAX, 1 << 30, (1 << 30) + 1}) {
    auto out = run_capturing([&] { t.birth(nid, aa_rule(0, 0.5)); });
    EXPECT_EQ(out.console, "");
    EXPECT_EQ(out.error,
              "[birth]: node id " + std::to_string(nid) +
                  " is too deep: its children's ids would not fit in 32 bits");
  }
  EXPECT_EQ(print_text(t), before);

  // The deepest nodes that may still split: their children reach INT_MAX.
  t.birth((1 << 29) + 1, aa_rule(0, 0.5));
  // The right child of 2^29 + 1 is 2 * (2^29 + 1) + 1 = 2^30 + 3.
  EXPECT_EQ(t.get_ptr((1 << 30) + 3)->get_nid(), (1 << 30) + 3);
}

TEST(Tree, CopyAndRelease) {
  tree source;
  build_five(source);
  tree copy;
  grow(copy, {1, 2});  // five nodes, overwritten below
  copy = source;
  expect_same_tree(source, copy);
  EXPECT_EQ(copy.p, nullptr);
  // Independent: changing the source leaves the copy as it was.
  const std::string copied = print_text(copy);
  // Changes a leaf value, the structure and the root's rule in turn, so any storage shared with
  // the copy would alter its text.
  source.get_ptr(6)->mu = 99.0;
  source.death(3);
  source.rule.c = -1.0;
  EXPECT_EQ(print_text(copy), copied);

  // Three nodes over five.
  tree three, target;
  build_three(three);
  build_five(target);
  target = three;
  expect_same_tree(three, target);
  EXPECT_EQ(target.get_treesize(), 3);

  // Self-assignment keeps even the node addresses.
  std::vector<tree*> nodes_before, nodes_after;
  // Assigning a tree to itself must not release the nodes it is about to read. Equal addresses
  // show that nothing was rebuilt.
  target.get_nodes(nodes_before);
  tree& alias = target;
  target = alias;
  target.get_nodes(nodes_after);
  EXPECT_EQ(nodes_before, nodes_after);
  expect_same_tree(three, target);

  // A subtree assigned over its own root.
  tree whole, expected;
  build_five(whole);
  expected.birth(1, cat_rule(0, {0, 2, 5}, {1, 3, 4}));
  expected.l->mu = 0.125;
  expected.r->mu = 2.0;
  // The source lives inside the target, so it must be read before the target's old children are
  // released. Ids follow position: old nodes 3, 6 and 7 become 1, 2 and 3.
  whole = *whole.get_ptr(3);
  expect_same_tree(expected, whole);

  // A root assigned into its own child: the child ends up holding a copy.
  tree outer, original;
  build_five(outer);
  build_five(original);
  tree& child = *outer.get_ptr(3);
  // Here the target lies inside the source, so the copy has to reflect outer as it was before the
  // assignment. The comparison uses a separately built tree because outer itself changes. Ids are
  // compared too, which means that the child afterwards numbers itself from 1, like a root.
  child = outer;
  expect_same_tree(original, child);

  // cp needs a leaf as its target.
  tree leaf_target, split_target;
  grow(split_target, {1});
  const std::string split_before = print_text(split_target);
  // cp checks the target before touching it, so a refused copy leaves the split tree as it was.
  EXPECT_EQ(error_message([&] { split_target.cp(&split_target, &original); }),
            "[cp]:tree n has children.");
  EXPECT_EQ(print_text(split_target), split_before);
  leaf_target.cp(&leaf_target, &original);
  expect_same_tree(original, leaf_target);

  // to_null releases the descendants and resets the node itself, leaving a lone root with value 0
  // and a cleared rule.
  original.to_null();
  EXPECT_EQ(original.get_treesize(), 1);
  EXPECT_EQ(original.mu, 0.0);
  EXPECT_TRUE(is_cleared(original.rule));
  EXPECT_EQ(original.p, nullptr);
  EXPECT_EQ(original.l, nullptr);
  EXPECT_EQ(original.r, nullptr);
}

// Rules hold their levels in level_set, which must behave as the std::set it
// replaced whatever order levels arrive in.
TEST(LevelSet, BehavesAsAnOrderedSetOfDistinctLevels) {
  // The sequences cover no levels, rising and falling order, repeats, negative levels and levels
  // above 65535. The fifth one, for example, has to end up as -2, 0, 5, 7, 9.
  const std::vector<std::vector<int>> arrivals = {{},
                                                  {4},
                                                  {0, 1, 2, 3},
                                                  {3, 2, 1, 0},
                                                  {5, -2, 5, 9, -2, 0, 7, 9},
                                                  {70000, 3, 65536, 3, 1}};
  for (const std::vector<int>& in : arrivals) {
    const std::set<int> want(in.begin(), in.end());
    level_set got;
    for (int level : in) got.insert(level);
    EXPECT_EQ(got, want);
    EXPECT_EQ(level_set(in.begin(), in.end()), want);
    EXPECT_EQ(static_cast<std::set<int>>(got), want);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got.empty(), want.empty());
    // The probes reach below, between and above the stored levels. With -2, 0, 5, 7, 9 stored,
    // lower_bound(1) is 5 and lower_bound(10) is the end, which must not be dereferenced; hence
    // the check before comparing values.
    for (int probe = -3; probe <= 10; ++probe) {
      EXPECT_EQ(got.count(probe), want.count(probe)) << probe;
      const auto lb = got.lower_bound(probe);
      EXPECT_EQ(lb == got.end(), want.lower_bound(probe) == want.end());
      if (lb != got.end()) EXPECT_EQ(*lb, *want.lower_bound(probe));
    }
    // rbegin of an empty set has no element to read.
    if (!want.empty()) EXPECT_EQ(*got.rbegin(), *want.rbegin());
  }
  // Equality has to notice a differing level at equal size, and also a set that merely begins with
  // the same levels.
  EXPECT_FALSE(level_set({1, 2}) == level_set({1, 3}));
  EXPECT_FALSE(level_set({1, 2}) == std::set<int>({1, 2, 3}));
}
