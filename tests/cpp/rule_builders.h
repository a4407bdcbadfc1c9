// Small builders for decision rules used as fixtures across the C++ tests.
#ifndef ORVEX_TEST_RULE_BUILDERS_H
#define ORVEX_TEST_RULE_BUILDERS_H

#include <map>
#include <set>
#include <utility>

#include "tree.h"

// clear() comes first so that it cannot undo the fields set after it.
inline rule_t aa_rule(int v, double c) {
  rule_t rule;
  rule.clear();
  rule.is_aa = true;
  rule.v_aa = v;
  rule.c = c;
  return rule;
}

// The sets are stored as given: a level may be in both or in neither.
inline rule_t cat_rule(int v, std::set<int> left, std::set<int> right) {
  rule_t rule;
  rule.clear();
  rule.is_cat = true;
  rule.v_cat = v;
  rule.l_vals = std::move(left);
  rule.r_vals = std::move(right);
  return rule;
}

// Neither is_aa nor is_cat is set here, so both stay as clear() leaves them.
inline rule_t rc_rule(std::map<int, double> weights, double c) {
  rule_t rule;
  rule.clear();
  rule.rc_weight = std::move(weights);
  rule.c = c;
  return rule;
}

#endif
