// Text form of sampled trees: hex codes for level sets and one line per node.
// Tree strings are what a fit hands to later prediction calls.
#ifndef ORVEX_TREE_STRINGS_H
#define ORVEX_TREE_STRINGS_H

#include <map>
#include <set>
#include <string>

#include "tree.h"

// Lookup tables between four-character bit patterns and lower-case hex digits.
class set_str_conversion {
 public:
  std::map<std::string, char> str_to_hex_lookup;
  std::map<char, std::string> hex_to_str_lookup;

  set_str_conversion();
  level_set hex_to_set(int& K, std::string& hex_str);
};

std::string set_to_hex(std::map<std::string, char>& str_to_hex_lookup, int K,
                       const level_set& levels);

// Appends value as tree strings hold doubles, as printf("%.32g") would: enough
// digits for every double to read back exactly.
void append_double(std::string& out, double value);

std::string write_tree(tree& t, tree_prior_info& tree_pi,
                       set_str_conversion& conversion);
void read_tree(tree& t, std::string& tree_string, tree_prior_info& tree_pi,
               set_str_conversion& conversion);

#endif
