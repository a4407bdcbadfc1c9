// Compact storage of a chain's tree strings. Successive draws mostly share
// the shape of each tree and differ in the leaf values, so a chunk of draws
// is kept as three streams: for each draw and tree a code naming its
// structure (the string with the leaf values cut out), the distinct
// structures, and the leaf values as doubles. Unpacking gives back the very
// strings the fit wrote.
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
  // The leaf values, in the order of the holes they fill.
  std::vector<double> values;
};

// Splits one tree string into its structure, appended to `structure`, and
// its leaf values, appended to `values`. A leaf's text is cut out when it
// reads as a number and, with `check_values`, only when formatting that
// number gives back the text; without, the caller must compare.
void split_tree(const char* text, std::size_t size, bool check_values,
                std::string& structure, std::vector<double>& values);

// Writes a structure's text with its holes filled from values[next...] into
// `out`; advances `next`. Returns false when the values run out or the
// structure ends inside an escape.
bool fill_tree(const char* structure, std::size_t size,
               const std::vector<double>& values, std::size_t& next,
               std::string& out);

#endif
