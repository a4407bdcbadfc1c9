// Routing a leaf's observations to the two children of a proposed rule.
#ifndef ORVEX_ROUTING_H
#define ORVEX_ROUTING_H

#include <RcppArmadillo.h>

#include <vector>

#include "leaf_maps.h"
#include "tree.h"

// Appends the observations of `obs` (a leaf's list) that the rule sends left
// to `left` and the others to `right`, each in the leaf's order. Stops on an
// observation that goes to neither or both children, a rule of no known
// kind or on an input the side does not have, and, for a tree of the treated
// only, on a control observation.
void append_split(const std::vector<int>& obs, const rule_t& rule,
                  const ensemble_side& s, std::vector<int>& left,
                  std::vector<int>& right);

#endif
