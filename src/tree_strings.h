// Text form of sampled trees: hex codes for level sets and one line per node.
// Tree strings are what a fit hands to later prediction calls.
#ifndef ORVEX_TREE_STRINGS_H
#define ORVEX_TREE_STRINGS_H

#include <functional>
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

// Appends a number of a tree's text to out.
using number_writer = std::function<void(std::string& out, double value)>;

// Appends the tree's text to out, as write_tree() writes it, except that each
// leaf value is put down by `leaf` and each axis-aligned cutpoint by `cut`
// (write_tree() passes append_double for both). Every other byte of the text
// is a digit, a letter, a sign, a point or white space.
void write_tree_with(tree& t, tree_prior_info& tree_pi,
                     set_str_conversion& conversion, std::string& out,
                     const number_writer& leaf, const number_writer& cut);
void read_tree(tree& t, std::string& tree_string, tree_prior_info& tree_pi,
               set_str_conversion& conversion);

#endif
