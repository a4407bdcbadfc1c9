#include "draws.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "tree_strings.h"

namespace {

// A hole is filled with the next leaf value and a cut hole with the next
// cutpoint of the chunk's structures; an escape byte makes the byte after it
// literal, so that no input text can be mistaken for a hole.
constexpr char kHole = '\x01';
constexpr char kEscape = '\x02';
constexpr char kCut = '\x03';

void append_literal(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == kHole || c == kEscape || c == kCut) out += kEscape;
    out += c;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value text of a leaf line "<id> m <value> \n" as the writer makes it,
// or an empty view for any other line.
std::string_view leaf_value(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && is_digit(line[pos])) ++pos;
  if (pos == 0 || line.substr(pos, 3) != " m ") return {};
  const std::size_t first = pos + 3;
  if (line.size() < first + 3 || line.substr(line.size() - 2) != " \n") {
    return {};
  }
  const std::string_view value = line.substr(first, line.size() - 2 - first);
  if (value.find_first_of(" \n") != std::string_view::npos) return {};
  return value;
}

// The cutpoint text of an axis-aligned rule line "<id> r 1 0 <c> <v>\n" as
// the writer makes it, or an empty view for any other line.
std::string_view cut_value(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && is_digit(line[pos])) ++pos;
  if (pos == 0 || line.substr(pos, 7) != " r 1 0 ") return {};
  const std::size_t first = pos + 7;
  const std::size_t space = line.find(' ', first);
  if (space == std::string_view::npos || space == first) return {};
  std::size_t last = space + 1;
  while (last < line.size() && is_digit(line[last])) ++last;
  if (last == space + 1 || line.substr(last) != "\n") return {};
  const std::string_view value = line.substr(first, space - first);
  if (value.find('\n') != std::string_view::npos) return {};
  return value;
}

// Whether `text` reads as a number (`value`) and, if `check` is set, whether
// formatting that number gives back exactly `text`: only then can the text
// be dropped and rebuilt.
bool reads_back(std::string_view text, bool check, double& value) {
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end) return false;
  if (!check) return true;
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value,
                                     std::chars_format::general, 32)
                           .ptr;
  return std::string_view(buffer, written - buffer) == text;
}

template <class T>
Rcpp::RawVector shuffle_bytes(const std::vector<T>& items) {
  // Byte k of every item together: the high bytes of the codes and the
  // sign and exponent bytes of the values are alike and compress well.
  const std::size_t n = items.size();
  Rcpp::RawVector out(n * sizeof(T));
  const auto* bytes = reinterpret_cast<const unsigned char*>(items.data());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < sizeof(T); ++k) {
      out[k * n + i] = bytes[i * sizeof(T) + k];
    }
  }
  return out;
}

template <class T>
std::vector<T> unshuffle_bytes(const unsigned char* raw, std::size_t size) {
  if (size % sizeof(T) != 0) Rcpp::stop("stored draws are damaged");
  const std::size_t n = size / sizeof(T);
  std::vector<T> items(n);
  auto* bytes = reinterpret_cast<unsigned char*>(items.data());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < sizeof(T); ++k) {
      bytes[i * sizeof(T) + k] = raw[k * n + i];
    }
  }
  return items;
}

// The leaf values' bytes past the first kRandomPlanes of each value (the
// sign, the exponent and the top of the mantissa) compress; the others are
// as good as random and are kept apart so that they are not compressed.
constexpr std::size_t kRandomPlanes = 6;

// Offsets of the structures in a chunk's NUL-separated stream.
std::vector<std::string_view> structure_views(const std::string& stream) {
  std::vector<std::string_view> views;
  std::size_t first = 0;
  while (first < stream.size()) {
    const std::size_t end = stream.find('\0', first);
    if (end == std::string::npos) Rcpp::stop("stored draws are damaged");
    views.emplace_back(stream.data() + first, end - first);
    first = end + 1;
  }
  return views;
}

// Appends `structure` to `out` with its cut holes filled from
// cuts[next...]; leaf holes and escapes are copied for fill_tree().
bool fill_cuts(std::string_view structure, const std::vector<double>& cuts,
               std::size_t& next, std::string& out) {
  for (std::size_t i = 0; i < structure.size(); ++i) {
    const char c = structure[i];
    if (c == kCut) {
      if (next >= cuts.size()) return false;
      append_double(out, cuts[next++]);
      continue;
    }
    out += c;
    if (c == kEscape) {
      if (++i == structure.size()) return false;
      out += structure[i];
    }
  }
  return true;
}

// The chunk's structures with their cutpoints filled in (leaf holes and
// escapes left for fill_tree()), after checking that the codes cover
// n_draws draws of n_trees trees. Each structure's cutpoints are formatted
// once, not once per draw.
std::vector<std::string> cut_structures(const packed_chunk& chunk, int n_draws,
                                        int n_trees) {
  if (n_draws < 0 || n_trees < 0 ||
      chunk.codes.size() != static_cast<std::size_t>(n_draws) *
                                static_cast<std::size_t>(n_trees)) {
    Rcpp::stop("stored draws are damaged");
  }
  const std::vector<std::string_view> views = structure_views(chunk.structures);
  std::vector<std::string> structures(views.size());
  std::size_t next_cut = 0;
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (!fill_cuts(views[i], chunk.cuts, next_cut, structures[i])) {
      Rcpp::stop("stored draws are damaged");
    }
  }
  if (next_cut != chunk.cuts.size()) Rcpp::stop("stored draws are damaged");
  return structures;
}

// Rebuilds the strings of a chunk and hands each to
// visit(draw, tree, text) in draw-major order.
template <class Visit>
void decode_chunk(const packed_chunk& chunk, int n_draws, int n_trees,
                  Visit visit) {
  const std::vector<std::string> structures =
      cut_structures(chunk, n_draws, n_trees);
  structure_codes codes(n_trees, structures.size());
  std::size_t next_value = 0;
  std::string text;
  for (int d = 0; d < n_draws; ++d) {
    for (int m = 0; m < n_trees; ++m) {
      const std::uint32_t code =
          chunk.codes[static_cast<std::size_t>(d) * n_trees + m];
      const std::string& structure = structures[codes.next(code, d, m).index];
      text.clear();
      if (!fill_tree(structure.data(), structure.size(), chunk.values,
                     next_value, text)) {
        Rcpp::stop("stored draws are damaged");
      }
      visit(d, m, text);
    }
  }
  if (next_value != chunk.values.size() || !codes.all_used()) {
    Rcpp::stop("stored draws are damaged");
  }
}

// The raw streams of a chunk, as pack_draws() returns them.
Rcpp::List chunk_streams(const packed_chunk& chunk) {
  Rcpp::RawVector structures(chunk.structures.size());
  std::memcpy(structures.begin(), chunk.structures.data(),
              chunk.structures.size());
  const Rcpp::RawVector values = shuffle_bytes(chunk.values);
  const R_xlen_t low = chunk.values.size() * kRandomPlanes;
  return Rcpp::List::create(
      Rcpp::Named("codes") = shuffle_bytes(chunk.codes),
      Rcpp::Named("structures") = structures,
      Rcpp::Named("cuts") = shuffle_bytes(chunk.cuts),
      Rcpp::Named("values_high") =
          Rcpp::RawVector(values.begin() + low, values.end()),
      Rcpp::Named("values_low") =
          Rcpp::RawVector(values.begin(), values.begin() + low));
}

// Packs draws [first, first + count) into `chunk`; true when they unpack to
// the strings they came from.
bool pack_chunk(const Rcpp::List& draws, int first, int count, int n_trees,
                bool check_values, packed_chunk& chunk) {
  chunk_builder builder(chunk, n_trees);
  std::string structure;
  std::vector<double> cuts;
  for (int d = first; d < first + count; ++d) {
    SEXP trees = draws[d];
    for (int m = 0; m < n_trees; ++m) {
      SEXP text = STRING_ELT(trees, m);
      structure.clear();
      cuts.clear();
      split_tree(CHAR(text), static_cast<std::size_t>(LENGTH(text)),
                 check_values, structure, chunk.values, cuts);
      builder.add(m, structure, cuts);
    }
  }
  bool same = true;
  decode_chunk(chunk, count, n_trees,
               [&](int d, int m, const std::string& text) {
                 SEXP original = STRING_ELT(draws[first + d], m);
                 same = same &&
                        static_cast<std::size_t>(LENGTH(original)) ==
                            text.size() &&
                        !std::memcmp(CHAR(original), text.data(), text.size());
               });
  return same;
}

}  // namespace

void split_tree(const char* text, std::size_t size, bool check_values,
                std::string& structure, std::vector<double>& values,
                std::vector<double>& cuts) {
  const std::string_view all(text, size);
  std::size_t first = 0;
  while (first < size) {
    std::size_t end = all.find('\n', first);
    end = end == std::string_view::npos ? size : end + 1;
    const std::string_view line = all.substr(first, end - first);
    const std::string_view value_text = leaf_value(line);
    double value = 0;
    if (!value_text.empty() && reads_back(value_text, check_values, value)) {
      const std::size_t at = value_text.data() - line.data();
      append_literal(structure, line.substr(0, at));
      structure += kHole;
      structure += " \n";
      values.push_back(value);
      first = end;
      continue;
    }
    const std::string_view cut_text = cut_value(line);
    if (!cut_text.empty() && reads_back(cut_text, check_values, value)) {
      const std::size_t at = cut_text.data() - line.data();
      append_literal(structure, line.substr(0, at));
      structure += kCut;
      append_literal(structure, line.substr(at + cut_text.size()));
      cuts.push_back(value);
    } else {
      append_literal(structure, line);
    }
    first = end;
  }
}

bool fill_tree(const char* structure, std::size_t size,
               const std::vector<double>& values, std::size_t& next,
               std::string& out) {
  std::size_t i = 0;
  while (i < size) {
    std::size_t plain = i;
    while (plain < size && structure[plain] != kHole &&
           structure[plain] != kEscape) {
      ++plain;
    }
    out.append(structure + i, plain - i);
    if (plain == size) break;
    if (structure[plain] == kHole) {
      if (next >= values.size()) return false;
      append_double(out, values[next++]);
    } else {
      if (plain + 1 == size) return false;
      out += structure[++plain];
    }
    i = plain + 1;
  }
  return true;
}

// Packs a chain's draws of one ensemble (a list of character vectors, one
// per draw, all of the same length) in chunks of `chunk_draws` draws: a list
// of chunks, each a list of the raw streams "codes", "structures", "cuts",
// "values_high" and "values_low".
// [[Rcpp::export(name = ".orvex_pack_draws")]]
Rcpp::List pack_draws(Rcpp::List draws, int chunk_draws) {
  if (chunk_draws < 1) Rcpp::stop("chunk_draws must be at least 1");
  const int n_draws = draws.size();
  const int n_trees = n_draws ? Rf_length(draws[0]) : 0;
  for (int d = 0; d < n_draws; ++d) {
    SEXP trees = draws[d];
    if (TYPEOF(trees) != STRSXP || Rf_length(trees) != n_trees) {
      Rcpp::stop("every draw must be a character vector of %d tree strings",
                 n_trees);
    }
    for (int m = 0; m < n_trees; ++m) {
      if (STRING_ELT(trees, m) == NA_STRING) {
        Rcpp::stop("draw %d holds a missing tree string", d + 1);
      }
    }
  }
  Rcpp::List chunks;
  for (int first = 0; first < n_draws; first += chunk_draws) {
    const int count = std::min(chunk_draws, n_draws - first);
    // The fit's own leaf texts always come back from their values, so the
    // first pass does not format each value twice; a chunk that does not
    // unpack to itself is packed again with every leaf text checked, and
    // those that do not come back are kept verbatim.
    packed_chunk chunk;
    if (!pack_chunk(draws, first, count, n_trees, false, chunk)) {
      chunk = packed_chunk();
      if (!pack_chunk(draws, first, count, n_trees, true, chunk)) {
        Rcpp::stop("packing draws %d to %d does not give them back", first + 1,
                   first + count);
      }
    }
    chunks.push_back(chunk_streams(chunk));
  }
  return chunks;
}

packed_chunk read_chunk_streams(const Rcpp::List& chunk) {
  packed_chunk streams;
  const Rcpp::RawVector codes = chunk["codes"];
  streams.codes = unshuffle_bytes<std::uint32_t>(codes.begin(), codes.size());
  const Rcpp::RawVector structures = chunk["structures"];
  streams.structures.assign(reinterpret_cast<const char*>(structures.begin()),
                            structures.size());
  const Rcpp::RawVector cuts = chunk["cuts"];
  streams.cuts = unshuffle_bytes<double>(cuts.begin(), cuts.size());
  const Rcpp::RawVector high = chunk["values_high"];
  const Rcpp::RawVector low = chunk["values_low"];
  if (static_cast<std::size_t>(low.size()) !=
      static_cast<std::size_t>(high.size()) * kRandomPlanes /
          (8 - kRandomPlanes)) {
    Rcpp::stop("stored draws are damaged");
  }
  std::vector<unsigned char> values(low.begin(), low.end());
  values.insert(values.end(), high.begin(), high.end());
  streams.values = unshuffle_bytes<double>(values.data(), values.size());
  return streams;
}

// The tree strings of one packed chunk of `n_draws` draws of `n_trees`
// trees: a list of character vectors, one per draw.
// [[Rcpp::export(name = ".orvex_unpack_draws")]]
Rcpp::List unpack_draws(Rcpp::List chunk, int n_draws, int n_trees) {
  if (n_draws < 0 || n_trees < 0) Rcpp::stop("stored draws are damaged");
  const packed_chunk streams = read_chunk_streams(chunk);
  Rcpp::List draws(n_draws);
  for (int d = 0; d < n_draws; ++d) {
    draws[d] = Rcpp::CharacterVector(n_trees);
  }
  decode_chunk(streams, n_draws, n_trees,
               [&](int d, int m, const std::string& text) {
                 SET_STRING_ELT(VECTOR_ELT(draws, d), m,
                                Rf_mkCharLenCE(text.data(),
                                               static_cast<int>(text.size()),
                                               CE_NATIVE));
               });
  return draws;
}

chunk_trees::chunk_trees(const packed_chunk& chunk, int n_draws, int n_trees,
                         tree_prior_info& tree_pi,
                         set_str_conversion& conversion)
    : chunk_(chunk),
      n_draws_(n_draws),
      n_trees_(n_trees),
      tree_pi_(tree_pi),
      conversion_(conversion),
      codes_(0, 0),
      held_(static_cast<std::size_t>(std::max(n_trees, 0)), 0),
      leaves_(static_cast<std::size_t>(std::max(n_trees, 0))) {
  for (std::string& text : cut_structures(chunk, n_draws, n_trees)) {
    auto s = std::make_unique<structure>();
    s->text = std::move(text);
    structures_.push_back(std::move(s));
  }
  codes_ = structure_codes(n_trees, structures_.size());
}

// Reads a structure with hole k holding the stand-in value k + 1. The match
// of holes to leaves is taken only when it is one to one and the text has
// exactly one line per node: then no other line can give a leaf its value,
// and every use of the structure reads as its shape with the holes' values.
void chunk_trees::prepare(structure& s) {
  const std::string& text = s.text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kEscape) {
      ++i;
    } else if (text[i] == kHole) {
      ++s.n_holes;
    }
  }
  std::vector<double> stand_ins(s.n_holes);
  for (std::size_t k = 0; k < s.n_holes; ++k) {
    stand_ins[k] = static_cast<double>(k + 1);
  }
  std::string filled;
  std::size_t next = 0;
  if (!fill_tree(text.data(), text.size(), stand_ins, next, filled)) {
    Rcpp::stop("stored draws are damaged");
  }
  read_tree(s.shape, filled, tree_pi_, conversion_);
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < filled.size()) {
    std::size_t end = filled.find('\n', start);
    if (end == std::string::npos) end = filled.size();
    lines += end > start;
    start = end + 1;
  }
  std::vector<tree*> leaves;
  s.shape.get_bots(leaves);
  if (lines != static_cast<std::size_t>(s.shape.get_treesize()) ||
      leaves.size() != s.n_holes) {
    return;
  }
  s.leaf_of_hole.assign(s.n_holes, leaves.size());
  for (std::size_t j = 0; j < leaves.size(); ++j) {
    const double mu = leaves[j]->mu;
    if (!(mu >= 1 && mu <= static_cast<double>(s.n_holes)) ||
        mu != static_cast<double>(static_cast<std::size_t>(mu))) {
      return;
    }
    std::size_t& slot = s.leaf_of_hole[static_cast<std::size_t>(mu) - 1];
    if (slot != leaves.size()) return;
    slot = j;
  }
  s.direct = true;
}

void chunk_trees::next(std::vector<tree>& trees) {
  if (draw_ >= n_draws_ || trees.size() != static_cast<std::size_t>(n_trees_)) {
    Rcpp::stop("stored draws are damaged");
  }
  const std::vector<double>& values = chunk_.values;
  for (int m = 0; m < n_trees_; ++m) {
    const std::uint32_t code =
        chunk_.codes[static_cast<std::size_t>(draw_) * n_trees_ + m];
    const structure_codes::step at = codes_.next(code, draw_, m);
    structure& s = *structures_[at.index];
    if (at.fresh) prepare(s);
    // A value takes the direct route only when its text reads back as the
    // value itself: finite, and neither subnormal nor out of range.
    bool direct = s.direct && values.size() - next_value_ >= s.n_holes;
    for (std::size_t k = 0; direct && k < s.n_holes; ++k) {
      const double v = values[next_value_ + k];
      direct = std::isnormal(v) || v == 0.0;
    }
    if (!direct) {
      text_.clear();
      if (!fill_tree(s.text.data(), s.text.size(), values, next_value_,
                     text_)) {
        Rcpp::stop("stored draws are damaged");
      }
      read_tree(trees[m], text_, tree_pi_, conversion_);
      held_[m] = 0;
      continue;
    }
    if (held_[m] != at.index + 1) {
      trees[m] = s.shape;
      leaves_[m].clear();
      trees[m].get_bots(leaves_[m]);
      held_[m] = at.index + 1;
    }
    for (std::size_t k = 0; k < s.n_holes; ++k) {
      leaves_[m][s.leaf_of_hole[k]]->mu = values[next_value_ + k];
    }
    next_value_ += s.n_holes;
  }
  if (++draw_ == n_draws_ &&
      (next_value_ != values.size() || !codes_.all_used())) {
    Rcpp::stop("stored draws are damaged");
  }
}

void chunk_builder::add(int m, const std::string& structure,
                        const std::vector<double>& cuts) {
  // Trees are the same structure when their cutpoints are the same too; a
  // NUL cannot occur in the text, so the key is unambiguous.
  key_.assign(structure);
  key_ += '\0';
  key_.append(reinterpret_cast<const char*>(cuts.data()),
              cuts.size() * sizeof(double));
  const auto found =
      index_.emplace(key_, static_cast<std::uint32_t>(index_.size() + 1));
  if (found.second) {
    chunk_.structures.append(key_, 0, structure.size() + 1);
    chunk_.cuts.insert(chunk_.cuts.end(), cuts.begin(), cuts.end());
  }
  const std::uint32_t id = found.first->second;
  if (found.second) {
    chunk_.codes.push_back(1);
  } else {
    chunk_.codes.push_back(id == previous_[m] ? 0 : id + 1);
  }
  previous_[m] = id;
}

chain_packer::chain_packer(int chunk_draws, int n_trees)
    : chunk_draws_(chunk_draws), n_trees_(n_trees) {
  if (chunk_draws < 1) Rcpp::stop("chunk_draws must be at least 1");
}

chain_packer::~chain_packer() = default;

void chain_packer::add_draw(std::vector<tree>& trees, tree_prior_info& tree_pi,
                            set_str_conversion& conversion) {
  if (!builder_) {
    chunk_ = std::make_unique<packed_chunk>();
    builder_ = std::make_unique<chunk_builder>(*chunk_, n_trees_);
  }
  std::vector<double>& values = chunk_->values;
  // The writer's own text with each leaf value and axis-aligned cutpoint cut
  // out: the structure that splitting the written string would give, with
  // the very numbers the string would spell.
  const number_writer leaf = [&values](std::string& out, double value) {
    out += kHole;
    values.push_back(value);
  };
  const number_writer cut = [this](std::string& out, double value) {
    out += kCut;
    cuts_.push_back(value);
  };
  for (int m = 0; m < n_trees_; ++m) {
    structure_.clear();
    cuts_.clear();
    write_tree_with(trees[static_cast<std::size_t>(m)], tree_pi, conversion,
                    structure_, leaf, cut);
    builder_->add(m, structure_, cuts_);
  }
  if (++in_chunk_ == chunk_draws_) end_chunk();
}

void chain_packer::end_chunk() {
  if (!builder_) return;
  chunks_.push_back(chunk_streams(*chunk_));
  builder_.reset();
  chunk_.reset();
  in_chunk_ = 0;
}

Rcpp::List chain_packer::finish() {
  end_chunk();
  return chunks_;
}

structure_codes::step structure_codes::next(std::uint32_t code, int d, int m) {
  std::uint32_t& current = current_[static_cast<std::size_t>(m)];
  const bool fresh = code == 1;
  if (fresh) {
    current = ++introduced_;
  } else if (code > 1) {
    current = code - 1;
  } else if (d == 0) {
    Rcpp::stop("stored draws are damaged");
  }
  if (current > introduced_ || introduced_ > n_structures_) {
    Rcpp::stop("stored draws are damaged");
  }
  return {current - 1, fresh};
}
