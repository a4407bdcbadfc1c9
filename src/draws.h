// Compact storage of a chain's tree strings. Successive draws mostly share
// the shape of each tree and differ in the leaf values, so a chunk of draws
// is kept as streams: for each draw and tree a code naming its structure
// (the string with the leaf values and cutpoints cut out, with its
// cutpoints), the distinct structures, their cutpoints and the leaf values
// as doubles. Unpacking gives back the very strings the fit wrote.
#ifndef ORVEX_DRAWS_H
#define ORVEX_DRAWS_H

#include <Rcpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tree.h"
#include "tree_strings.h"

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

// Adds the trees of a chunk's draws, tree by tree, to the chunk's streams.
class chunk_builder {
 public:
  chunk_builder(packed_chunk& chunk, int n_trees)
      : chunk_(chunk), previous_(static_cast<std::size_t>(n_trees), 0) {}

  // Tree m of the current draw: its structure (text with holes, whose leaf
  // values the caller has appended to the chunk's values) and cutpoints.
  void add(int m, const std::string& structure,
           const std::vector<double>& cuts);

 private:
  packed_chunk& chunk_;
  std::unordered_map<std::string, std::uint32_t> index_;
  std::vector<std::uint32_t> previous_;  // structure of each tree, 1-based
  std::string key_;
};

// Packs a chain's draws as the fit makes them, straight from the trees: the
// chunks are the ones pack_draws() stores, and unpack to the very strings
// write_tree() writes, without those strings ever being made.
class chain_packer {
 public:
  chain_packer(int chunk_draws, int n_trees);
  ~chain_packer();
  chain_packer(const chain_packer&) = delete;
  chain_packer& operator=(const chain_packer&) = delete;

  // One draw's trees (n_trees of them).
  void add_draw(std::vector<tree>& trees, tree_prior_info& tree_pi,
                set_str_conversion& conversion);
  // The chunks, the last one possibly short, as pack_draws() returns them.
  Rcpp::List finish();

 private:
  void end_chunk();

  int chunk_draws_;
  int n_trees_;
  int in_chunk_ = 0;
  std::unique_ptr<packed_chunk> chunk_;
  std::unique_ptr<chunk_builder> builder_;
  Rcpp::List chunks_;
  std::string structure_;
  std::vector<double> cuts_;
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

// The streams of a chunk as the packer returns them (list of raw vectors
// "codes", "structures", "cuts", "values_high", "values_low"), decompressed.
packed_chunk read_chunk_streams(const Rcpp::List& streams);

// Follows a chunk's codes tree by tree: which of the chunk's structures each
// tree of a draw has. Stops when the codes are damaged.
class structure_codes {
 public:
  structure_codes(int n_trees, std::size_t n_structures)
      : current_(static_cast<std::size_t>(n_trees), 0),
        n_structures_(n_structures) {}

  struct step {
    std::size_t index;  // 0-based, into the chunk's structures
    bool fresh;         // first use of the structure in the chunk
  };
  // Tree m of draw d, whose code is `code`.
  step next(std::uint32_t code, int d, int m);
  // Whether every structure of the chunk was used.
  bool all_used() const { return introduced_ == n_structures_; }

 private:
  std::vector<std::uint32_t> current_;  // 1-based; 0 before the first draw
  std::uint32_t introduced_ = 0;
  std::size_t n_structures_;
};

// The trees of one packed chunk, draw after draw, as reading their strings
// would give them. A structure is read once per chunk, with stand-in leaf
// values that tell which hole fills which leaf; each draw then only sets the
// leaf values of its trees. Structures whose text does not show that
// one-to-one match, and leaf values whose text would not read back as
// themselves, take the string route.
class chunk_trees {
 public:
  chunk_trees(const packed_chunk& chunk, int n_draws, int n_trees,
              tree_prior_info& tree_pi, set_str_conversion& conversion);

  // The next draw's trees, into `trees` (n_trees of them, kept by the caller
  // from draw to draw). Stops when the streams are damaged.
  void next(std::vector<tree>& trees);
  int n_draws() const { return n_draws_; }

 private:
  struct structure {
    std::string text;  // with cutpoints filled, holes left
    std::size_t n_holes = 0;
    bool direct = false;                    // read once; leaves set per draw
    tree shape;                             // read with stand-in leaf values
    std::vector<std::size_t> leaf_of_hole;  // index among shape's leaves
  };
  void prepare(structure& s);

  const packed_chunk& chunk_;
  int n_draws_;
  int n_trees_;
  tree_prior_info& tree_pi_;
  set_str_conversion& conversion_;
  std::vector<std::unique_ptr<structure>> structures_;
  structure_codes codes_;
  // The structure trees[m] holds, 1-based; 0 when it came by the string
  // route.
  std::vector<std::size_t> held_;
  std::vector<std::vector<tree*>> leaves_;
  std::size_t next_value_ = 0;
  int draw_ = 0;
  std::string text_;
};

#endif
