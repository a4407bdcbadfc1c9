// Where a categorical rule sends each level, as a flat table over the range
// of its levels, shared by the sampler and the reading routines.
#ifndef ORVEX_LEVEL_TABLE_H
#define ORVEX_LEVEL_TABLE_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "tree.h"

// Table entries: bit 0 for the left set, bit 1 for the right set.
constexpr unsigned char in_left = 1;
constexpr unsigned char in_right = 2;

// The levels lo .. lo + width - 1 that a rule's sets span. A table over them
// is built only when it is not much wider than the sets themselves, so that
// its cost stays linear in the rule's size; the levels 0..K-1 of an input
// always qualify. Sets spread thinly over a wide range are searched instead.
struct level_range {
  int lo = 0;
  std::size_t width = 0;
  bool tabled = false;
};

inline level_range range_of(const rule_t& rule) {
  std::int64_t lo = INT_MAX;
  std::int64_t hi = INT_MIN;
  for (const level_set* levels : {&rule.l_vals, &rule.r_vals}) {
    if (levels->empty()) continue;
    lo = std::min<std::int64_t>(lo, *levels->begin());
    hi = std::max<std::int64_t>(hi, *levels->rbegin());
  }
  level_range r;
  if (lo > hi) return r;
  const std::int64_t width = hi - lo + 1;
  const std::int64_t listed = static_cast<std::int64_t>(rule.l_vals.size()) +
                              static_cast<std::int64_t>(rule.r_vals.size());
  r.lo = static_cast<int>(lo);
  r.width = static_cast<std::size_t>(width);
  r.tabled = width <= (std::int64_t{1} << 16) || width <= 8 * listed;
  return r;
}

// Marks the rule's levels in table[0 .. r.width), which starts zeroed.
inline void fill_level_table(const rule_t& rule, const level_range& r,
                             unsigned char* table) {
  for (int level : rule.l_vals) table[level - r.lo] |= in_left;
  for (int level : rule.r_vals) table[level - r.lo] |= in_right;
}

#endif
