// Compact storage of a chain's tree strings. Successive draws mostly share
// the shape of each tree and differ in the leaf values, so a chunk of draws
// is kept as streams: for each draw and tree a code naming its structure
// (the string with the leaf values and cutpoints cut out, with its
// cutpoints), the distinct structures, their cutpoints and the leaf values
// as doubles. Unpacking gives back the very strings the fit wrote.
#ifndef ORVEX_DRAWS_H
#define ORVEX_DRAWS_H

#include <cstdint>
#include <string>
#include <vector>

// The streams of one chunk of draws, before byte shuffling.
struct packed_chunk {
  // Per draw and tree, draw after draw: 0 when the tree has the structure it
  // had in the previous draw of the chunk, 1 for the next structure not seen
  // before in the chunk, else 1 + the (1-based) index of a structure seen
  // before. Mostly 0 and 1, which compress to little.
  std::vector<std::uint32_t> codes;
  // The distinct structures, each ended by a NUL byte.
  std::string structures;
  // The cutpoints of the axis-aligned rules of the structures, in order: a
  // structure is the tree with its leaf values and cutpoints cut out.
  std::vector<double> cuts;
  // The leaf values, in the order of the holes they fill.
  std::vector<double> values;
};

// Splits one tree string into its structure, appended to `structure`, its
// leaf values, appended to `values`, and the cutpoints of its axis-aligned
// rules, appended to `cuts`. A number's text is cut out when it reads as a
// number and, with `check_values`, only when formatting that number gives
// back the text; without, the caller must compare.
void split_tree(const char* text, std::size_t size, bool check_values,
                std::string& structure, std::vector<double>& values,
                std::vector<double>& cuts);

// Writes a structure's text with its holes filled from values[next...] into
// `out`; advances `next`. Returns false when the values run out or the
// structure ends inside an escape.
bool fill_tree(const char* structure, std::size_t size,
               const std::vector<double>& values, std::size_t& next,
               std::string& out);

#endif
