/*
 * Converts trees to text and back. Each node becomes one line: its id, then either m and the leaf
 * value, or r, two flags for the rule's kind and the rule's fields. Level sets are packed into hex
 * digits, four levels to a digit, through the lookups of set_str_conversion. Reading first gathers
 * the lines in maps keyed by id, then rebuilds the tree through birth and fills in the leaves, so
 * the order of the lines does not matter. Both directions need the same level counts in tree_pi.K,
 * because the length of a code follows from them.
 */
#include "tree_strings.h"

#include <Rcpp.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// The first character of a pattern stands for the highest bit: 8 gives "1000" and 1 gives "0001".
// Since character k later stands for the k-th level of a group of four, the digit 8 marks the
// first level of its group.
set_str_conversion::set_str_conversion() {
  static const char digits[] = "0123456789abcdef";
  for (int value = 0; value < 16; ++value) {
    std::string pattern(4, '0');
    for (int k = 0; k < 4; ++k) {
      if (value & (8 >> k)) pattern[k] = '1';
    }
    str_to_hex_lookup[pattern] = digits[value];
    hex_to_str_lookup[digits[value]] = pattern;
  }
}

level_set set_str_conversion::hex_to_set(int& K, std::string& hex_str) {
  // A code has K / 4 + 1 digits. K = 10 gives 3, and K = 8 gives 3 as well, the last digit then
  // standing for no level below K. set_to_hex uses the same formula, and the two must stay in
  // step.
  const std::int64_t n = K / 4;
  if (static_cast<std::int64_t>(hex_str.size()) != n + 1) {
    Rcpp::Rcout << "[hex_to_set]: hex_str = " << hex_str << " is wrong size"
                << std::endl;
    Rcpp::Rcout << "[hex_to_set]: for K = " << K
                << " values, hex_str must be of length " << n + 1 << std::endl;
    Rcpp::stop("hex_str is of wrong size!");
  }
  // The lookup as a table by character, so that long codes cost one step per
  // digit: bit k of an entry is pattern[k]; 16 marks a missing character.
  unsigned char bits[256];
  // Four bits give at most 15, so 16 cannot clash with a real entry.
  std::fill(bits, bits + 256, 16);
  for (const auto& entry : hex_to_str_lookup) {
    unsigned char b = 0;
    for (std::size_t k = 0; k < 4 && k < entry.second.size(); ++k) {
      if (entry.second[k] == '1') b |= static_cast<unsigned char>(1u << k);
    }
    bits[static_cast<unsigned char>(entry.first)] = b;
  }
  level_set levels;
  for (std::int64_t i = 0; i <= n; ++i) {
    // The cast keeps a character above 127 from becoming a negative index where char is signed.
    const unsigned char b = bits[static_cast<unsigned char>(hex_str[i])];
    if (b == 16) {
      Rcpp::Rcout << "[hex_to_set]: character " << hex_str[i] << std::endl;
      Rcpp::stop("character not found in hex_to_str_lookup!");
    }
    // For the digit '5' at i = 1, the pattern "0101" gives b = 10, that is bits 1 and 3, and so
    // the levels 5 and 7.
    for (int k = 0; k < 4; ++k) {
      if (!(b & (1u << k))) continue;
      // Levels come out in ascending order, so the end is the right hint.
      levels.insert(levels.end(), static_cast<int>(4 * i + k));
    }
  }
  return levels;
}

std::string set_to_hex(std::map<std::string, char>& str_to_hex_lookup, int K,
                       const level_set& levels) {
  const std::int64_t n = K / 4;
  // The clamp keeps a negative count from wrapping to a huge length in the cast below.
  const std::int64_t length = n + 1 > 0 ? n + 1 : 0;
  std::string code(static_cast<std::size_t>(length), '0');
  // The lookup as a table by pattern (bit k for pattern[k]), so that long
  // codes cost one step per digit; '\0' marks a missing pattern.
  char digit[16];
  for (int b = 0; b < 16; ++b) {
    std::string pattern(4, '0');
    for (int k = 0; k < 4; ++k) {
      if (b & (1 << k)) pattern[k] = '1';
    }
    const auto found = str_to_hex_lookup.find(pattern);
    digit[b] = found == str_to_hex_lookup.end() ? '\0' : found->second;
  }
  // One pass over the members: negative levels and those past the last digit
  // have no place in the code.
  auto level = levels.lower_bound(0);
  for (std::int64_t i = 0; i < length; ++i) {
    int b = 0;
    // Levels ascend and those of earlier groups are already consumed, so the shift lies between 0
    // and 3. With K = 7 and levels 1, 4 and 6, b is 2 and then 5, the patterns are "0100" and
    // "1010", and the code is "4a".
    for (; level != levels.end() && *level - 4 * i < 4; ++level) {
      b |= 1 << (*level - 4 * i);
    }
    if (digit[b] == '\0') {
      std::string pattern(4, '0');
      for (int k = 0; k < 4; ++k) {
        if (b & (1 << k)) pattern[k] = '1';
      }
      Rcpp::Rcout << "[set_to_hex]: temporary string " << pattern << std::endl;
      Rcpp::stop("string not found in str_to_hex_lookup!");
    }
    code[static_cast<std::size_t>(i)] = digit[b];
  }
  return code;
}

namespace {

// Level counts of a record that has none: every lookup is out of range.
const std::vector<int>& level_counts(const tree_prior_info& tree_pi,
                                     const std::vector<int>& none) {
  // The result is a reference, so the empty fallback has to belong to the caller; a local vector
  // here would be gone on return.
  return tree_pi.K ? *tree_pi.K : none;
}

void append_int(std::string& out, int value) {
  // The longest 32-bit value, -2147483648, takes 11 characters, so the conversion cannot run out
  // of room and its error code is not looked at.
  char buffer[16];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

}  // namespace

void append_double(std::string& out, double value) {
  char buffer[64];
  // Seventeen significant digits already identify a double, so 32 let read_double recover a finite
  // value exactly. Sign, point and exponent still fit in the buffer, and to_chars ignores the
  // locale.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 std::chars_format::general, 32)
                       .ptr;
  out.append(buffer, end);
}

// Appends one line per node to out, parents before children. The two writers set the format of
// leaf values and of axis-aligned cutpoints; the numbers of a combination rule go through
// append_double regardless. A split on input 3 at 0.5 can read "1 r 1 0 0.5 3", cutpoint before
// input, and read_line relies on that order.
void write_tree_with(tree& t, tree_prior_info& tree_pi,
                     set_str_conversion& conversion, std::string& out,
                     const number_writer& leaf, const number_writer& cut) {
  const std::vector<int> none;
  const std::vector<int>& K = level_counts(tree_pi, none);
  std::vector<tree*> nodes;
  t.get_nodes(nodes);
  out.reserve(out.size() + nodes.size() * 48);
  for (tree* node : nodes) {
    append_int(out, node->get_nid());
    out += ' ';
    if (!node->l) {
      out += "m ";
      leaf(out, node->mu);
      out += " \n";
      continue;
    }
    rule_t& rule = node->rule;
    if (rule.is_aa && rule.is_cat) {
      Rcpp::stop(
          "[write tree]: rule cannot be both axis-aligned and categorical!");
    }
    if (rule.is_aa) {
      out += "r 1 0 ";
      cut(out, rule.c);
      out += ' ';
      append_int(out, rule.v_aa);
      out += '\n';
    } else if (rule.is_cat) {
      // The checked access throws when v_cat is no index into K, before a code of arbitrary length
      // could be written.
      const int levels = K.at(static_cast<std::size_t>(rule.v_cat));
      out += "r 0 1 ";
      append_int(out, rule.v_cat);
      out += ' ';
      append_int(out, levels);
      out += ' ';
      out += set_to_hex(conversion.str_to_hex_lookup, levels, rule.l_vals);
      out += ' ';
      out += set_to_hex(conversion.str_to_hex_lookup, levels, rule.r_vals);
      out += " \n";
    } else {
      out += "r 0 0 ";
      append_double(out, rule.c);
      out += ' ';
      for (const auto& [index, weight] : rule.rc_weight) {
        append_int(out, index);
        out += ' ';
        append_double(out, weight);
        out += ' ';
      }
      out += '\n';
    }
  }
}

std::string write_tree(tree& t, tree_prior_info& tree_pi,
                       set_str_conversion& conversion) {
  std::string out;
  write_tree_with(t, tree_pi, conversion, out, append_double, append_double);
  return out;
}

namespace {

// One line of a tree string, read the way a C-locale input stream with
// whitespace skipping reads it: once a read fails every later read fails and
// leaves its target alone, and a failed numeric conversion stores 0 (or the
// extreme value on overflow).
struct line_cursor {
  std::string_view text;
  std::size_t pos = 0;
  bool failed = false;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips leading whitespace; false when nothing can be read.
bool start_read(line_cursor& in) {
  if (in.failed) return false;
  while (in.pos < in.text.size() && is_space(in.text[in.pos])) ++in.pos;
  // Running out of text counts as a failure, which is also what ends the loop over weights in
  // read_line.
  if (in.pos == in.text.size()) in.failed = true;
  return !in.failed;
}

// On failure value keeps what the caller put there, so read_line gives its type and flag
// characters a meaningful start.
void read_char(line_cursor& in, char& value) {
  if (start_read(in)) value = in.text[in.pos++];
}

void read_word(line_cursor& in, std::string& value) {
  if (!start_read(in)) return;
  const std::size_t first = in.pos;
  while (in.pos < in.text.size() && !is_space(in.text[in.pos])) ++in.pos;
  value.assign(in.text.data() + first, in.pos - first);
}

void read_int(line_cursor& in, int& value) {
  if (!start_read(in)) return;
  const std::string_view s = in.text;
  bool negative = false;
  if (s[in.pos] == '-' || s[in.pos] == '+') {
    negative = s[in.pos] == '-';
    ++in.pos;
  }
  // Past 2^40 the value is out of range for int whatever digits follow.
  const std::int64_t saturated = std::int64_t{1} << 40;
  std::int64_t magnitude = 0;
  bool any_digit = false;
  // Stops at the first non-digit without failing: "12x" yields 12 and leaves the x for the next
  // read.
  for (; in.pos < s.size() && is_digit(s[in.pos]); ++in.pos) {
    any_digit = true;
    // Below 2^40 one more digit leads to about 1.1e13 at most, far inside 64 bits. Later digits
    // are still consumed, so that the cursor ends behind the number.
    if (magnitude < saturated) magnitude = magnitude * 10 + (s[in.pos] - '0');
  }
  if (!any_digit) {
    value = 0;
    in.failed = true;
    return;
  }
  const std::int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value < INT_MIN) {
    value = INT_MIN;
    in.failed = true;
  } else if (signed_value > INT_MAX) {
    value = INT_MAX;
    in.failed = true;
  } else {
    value = static_cast<int>(signed_value);
  }
}

// Decimal exponent of the leading significant digit of a number with a
// non-zero digit. Only its sign is used, to tell overflow from underflow: for
// a value beyond the range of double it is hundreds away from zero.
std::int64_t leading_exponent(std::string_view number) {
  // Capping each count keeps very long runs of digits from overflowing the sum at the end.
  const std::int64_t cap = std::int64_t{1} << 40;
  std::size_t i = 0;
  std::int64_t integer_digits = 0, leading_fraction_zeros = 0;
  bool seen_nonzero = false, after_point = false;
  for (; i < number.size() && (is_digit(number[i]) || number[i] == '.'); ++i) {
    const char c = number[i];
    if (c == '.') {
      after_point = true;
    } else if (!after_point) {
      if (seen_nonzero || c != '0') {
        seen_nonzero = true;
        if (integer_digits < cap) ++integer_digits;
      }
    } else if (!seen_nonzero) {
      if (c == '0') {
        if (leading_fraction_zeros < cap) ++leading_fraction_zeros;
      } else {
        seen_nonzero = true;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < number.size()) {  // 'e' or 'E', then an optional sign and digits
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) {
      negative = number[i++] == '-';
    }
    for (; i < number.size() && is_digit(number[i]); ++i) {
      if (exponent < cap) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // For "12.5e400" the lead is 1 and the result 401. For "0.003e-400" two zeros follow the point,
  // so the lead is -3 and the result -403.
  const std::int64_t lead =
      integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
  return lead + exponent;
}

// Marks out the number's extent by hand and then has from_chars convert exactly that piece.
// Neither a second point nor a point after the exponent mark is taken in: "1.5e3.2" reads as 1500
// and leaves ".2" unread.
void read_double(line_cursor& in, double& value) {
  if (!start_read(in)) return;
  const std::string_view s = in.text;
  const std::size_t first = in.pos;
  if (s[in.pos] == '-' || s[in.pos] == '+') ++in.pos;
  bool mantissa = false, point = false, scientific = false;
  for (; in.pos < s.size(); ++in.pos) {
    const char c = s[in.pos];
    if (c == '.' && !point && !scientific) {
      point = true;
    } else if (is_digit(c)) {
      mantissa = true;
    } else if ((c == 'e' || c == 'E') && !scientific && mantissa) {
      scientific = true;
      if (in.pos + 1 < s.size() &&
          (s[in.pos + 1] == '-' || s[in.pos + 1] == '+')) {
        ++in.pos;
      }
    } else {
      break;
    }
  }
  // Text without a digit, such as "nan" or "inf", fails here; from_chars would accept those words.
  if (!mantissa) {
    value = 0.0;
    in.failed = true;
    return;
  }
  const bool negative = s[first] == '-';
  // from_chars takes no leading '+'.
  const char* begin = s.data() + first + (s[first] == '+' ? 1 : 0);
  const char* end = s.data() + in.pos;
  double parsed = 0.0;
  const auto result = std::from_chars(begin, end, parsed);
  // from_chars reports the same error for values too large and too small, so the decimal exponent
  // decides. "-1e400" stores the most negative double and fails, while "1e-400" stores 0 and
  // reading goes on.
  if (result.ec == std::errc::result_out_of_range) {
    const std::size_t digits_from =
        first + (s[first] == '-' || s[first] == '+' ? 1 : 0);
    if (leading_exponent(s.substr(digits_from, in.pos - digits_from)) > 0) {
      const double largest = std::numeric_limits<double>::max();
      value = negative ? -largest : largest;
      in.failed = true;
    } else {
      value = negative ? -0.0 : 0.0;
    }
  } else if (result.ec != std::errc() || result.ptr != end) {
    // An exponent mark without digits, as in "1e": a stream rejects the text.
    value = 0.0;
    in.failed = true;
  } else {
    value = parsed;
  }
}

// The lines of one tree by node id. The ordered map of rules is what lets read_tree split parents
// before children; the two strings are buffers reused from line to line.
struct parsed_tree {
  std::map<int, double> leaf_values;
  std::map<int, rule_t> rules;
  std::string left_code;
  std::string right_code;
};

// Files one line under its id. An unreadable id makes the read of the type fail too, so type stays
// '\0' and the line is ignored, as is one of another type. When an id repeats, the first line of
// that kind counts, because emplace and try_emplace keep an existing entry.
void read_line(line_cursor& in, parsed_tree& parsed, const std::vector<int>& K,
               set_str_conversion& conversion) {
  int id = 0;
  char type = '\0';
  read_int(in, id);
  read_char(in, type);
  if (type == 'm') {
    double mu = 0.0;
    read_double(in, mu);
    // A stream would store 0 (or the largest double) here; a damaged leaf
    // must not turn into a plausible but wrong prediction.
    if (in.failed) {
      Rcpp::stop("[read_tree]: leaf line for node " + std::to_string(id) +
                 " has no readable value");
    }
    parsed.leaf_values.emplace(id, mu);
    return;
  }
  if (type != 'r') return;

  rule_t rule;
  rule.clear();
  char f1 = '0', f2 = '0';
  read_char(in, f1);
  read_char(in, f2);
  rule.is_aa = f1 != '0';
  rule.is_cat = f2 != '0';
  if (rule.is_aa && rule.is_cat) {
    Rcpp::stop("[read tree]: rule cannot be axis-aligned and categorical");
  }
  if (rule.is_aa) {
    read_double(in, rule.c);
    read_int(in, rule.v_aa);
  } else if (rule.is_cat) {
    int levels = 0;
    parsed.left_code.clear();
    parsed.right_code.clear();
    read_int(in, rule.v_cat);
    read_int(in, levels);
    read_word(in, parsed.left_code);
    read_word(in, parsed.right_code);
    // A negative v_cat turns into a huge index in the cast, so the checked access throws for it as
    // well as for one past the end.
    const int expected = K.at(static_cast<std::size_t>(rule.v_cat));
    // The level count fixes how long the codes are, so a tree written under another count is
    // refused before its codes are decoded.
    if (levels != expected) {
      Rcpp::Rcout << "v_cat = " << rule.v_cat << std::endl;
      Rcpp::Rcout << "Read in K = " << levels << " total categorical levels"
                  << std::endl;
      Rcpp::Rcout << "Corresponding entry of di.K has length " << expected
                  << std::endl;
      Rcpp::stop(
          "mismatch in number of levels recorded in cat_levels & in saved "
          "tree!");
    }
    rule.l_vals = conversion.hex_to_set(levels, parsed.left_code);
    rule.r_vals = conversion.hex_to_set(levels, parsed.right_code);
  } else {
    read_double(in, rule.c);
    // Takes index and weight pairs until the line runs out. The pair whose read fails is dropped,
    // so the trailing space written after the last weight does no harm.
    while (!in.failed) {
      int index = 0;
      double weight = 0.0;
      read_int(in, index);
      read_double(in, weight);
      if (!in.failed) rule.rc_weight.emplace(index, weight);
    }
  }
  parsed.rules.try_emplace(id, std::move(rule));
}

}  // namespace

void read_tree(tree& t, std::string& tree_string, tree_prior_info& tree_pi,
               set_str_conversion& conversion) {
  const std::vector<int> none;
  const std::vector<int>& K = level_counts(tree_pi, none);
  parsed_tree parsed;
  const std::string_view text(tree_string);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline; start then moves past the end of the text and the loop
    // stops.
    if (end == std::string_view::npos) end = text.size();
    line_cursor in;
    in.text = text.substr(start, end - start);
    start = end + 1;
    if (!in.text.empty()) read_line(in, parsed, K, conversion);
  }

  // Clearing p makes t a root with id 1, which the stored ids count from. birth looks up each id
  // from t, so a rule whose parent was not split stops the call.
  t.to_null();
  // Ascending ids split every parent before its children.
  for (auto& [id, rule] : parsed.rules) t.birth(id, std::move(rule));
  std::vector<tree*> leaves;
  // Without rules t itself is the single leaf and needs a value under id 1, so an empty string
  // ends in the stop below. Values stored for ids that are not leaves of the rebuilt tree are
  // passed over.
  t.get_bots(leaves);
  for (tree* leaf : leaves) {
    const int id = leaf->get_nid();
    const auto found = parsed.leaf_values.find(id);
    if (found == parsed.leaf_values.end()) {
      Rcpp::Rcout << "[read_tree]: we didn't read a leaf node with nid" << id
                  << std::endl;
      Rcpp::stop("mistake in reading in tree");
    }
    leaf->mu = found->second;
  }
}
