/*
 * Checks how trees become text and are rebuilt from it. Each node is one line with its id and a
 * type letter, m for a leaf value or r for a rule, and categorical rules store their two level
 * sets as hex codes. strings_env holds the level counts and conversion tables that write_tree and
 * read_tree need. The code tests come first, then round trips that compare doubles bit by bit,
 * then hand-written, faulty and truncated texts whose console output and errors are matched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "rule_builders.h"
#include "tree_strings.h"

namespace {

// Plain equality treats 0.0 and -0.0 as the same value; comparing the bytes tells them apart.
// memcpy is the defined way to read a double's bytes as an integer.
std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Produces the number format that the writer is expected to use. 32 significant digits with sign,
// point and exponent fit easily into 64 characters.
std::string printf_g32(double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.32g", x);
  return buffer;
}

// What the standard library says for an unchecked index into level counts.
std::string out_of_range_text(std::size_t index, std::size_t size) {
  // The wording differs between standard libraries, so the expected text is taken from a real
  // failed access instead of being written out.
  try {
    (void)std::vector<int>(size).at(index);
  } catch (std::out_of_range& e) {
    return e.what();
  }
  return "<no error>";
}

// Everything a reader or writer needs besides the tree.
struct strings_env {
  std::vector<int> K;
  tree_prior_info tree_pi;
  set_str_conversion conversion;

  explicit strings_env(std::vector<int> levels) : K(std::move(levels)) {
    // tree_pi points at this object's own K. A copied strings_env would still point at the first
    // object's vector, so each test builds its own and keeps it in place.
    tree_pi.K = &K;
  }
  std::string write(tree& t) { return write_tree(t, tree_pi, conversion); }
  void read(tree& t, std::string text) {
    read_tree(t, text, tree_pi, conversion);
  }
  // Reading and then writing reduces a text to its standard layout, so differently laid out inputs
  // can be compared with one expected string.
  std::string rewrite(const std::string& text) {
    tree t;
    read(t, text);
    return write(t);
  }
};

// Root splits continuous input 2 at 0.5; node 3 splits categorical input 0
// (6 levels) into {0, 2, 5} and {1, 3, 4}.
void build_example(tree& t) {
  t.birth(1, aa_rule(2, 0.5));
  t.birth(3, cat_rule(0, {0, 2, 5}, {1, 3, 4}));
  t.get_ptr(2)->mu = -0.25;
  t.get_ptr(6)->mu = 0.125;
  t.get_ptr(7)->mu = 2;
}

// Lines follow the depth-first node order. After the id and r come the axis-aligned and
// categorical flags. An axis-aligned rule continues with cutpoint and input, a categorical one
// with input, number of levels, left code and right code. In each hex digit the highest bit is the
// lowest level: a4 is 1010 0100, so levels 0, 2 and 5, and 58 is 0101 1000, so 1, 3 and 4. This
// must stay an array, because a later test uses sizeof on it.
const char example_text[] = "1 r 1 0 0.5 2\n"
                            "2 m -0.25 \n"
                            "3 r 0 1 0 6 a4 58 \n"
                            "6 m 0.125 \n"
                            "7 m 2 \n";

// Same shape, same rules and the same doubles bit for bit.
void expect_same_tree(const tree& a, const tree& b, int nid) {
  SCOPED_TRACE("node " + std::to_string(nid));
  // If the shapes differ, this call must end here, as the code below follows the children of both
  // trees.
  ASSERT_EQ(a.l == nullptr, b.l == nullptr);
  if (!a.l) {
    EXPECT_EQ(bits(a.mu), bits(b.mu));
    return;
  }
  EXPECT_EQ(a.rule.is_aa, b.rule.is_aa);
  EXPECT_EQ(a.rule.is_cat, b.rule.is_cat);
  // Only the fields that this kind of rule writes to the text are compared; the others are not
  // stored and cannot come back.
  if (a.rule.is_aa) {
    EXPECT_EQ(a.rule.v_aa, b.rule.v_aa);
    EXPECT_EQ(bits(a.rule.c), bits(b.rule.c));
  } else if (a.rule.is_cat) {
    EXPECT_EQ(a.rule.v_cat, b.rule.v_cat);
    EXPECT_EQ(a.rule.l_vals, b.rule.l_vals);
    EXPECT_EQ(a.rule.r_vals, b.rule.r_vals);
  } else {
    EXPECT_EQ(bits(a.rule.c), bits(b.rule.c));
    // The loop tests the end of a's map only, so equal sizes are needed before j can move along
    // with i.
    ASSERT_EQ(a.rule.rc_weight.size(), b.rule.rc_weight.size());
    for (auto i = a.rule.rc_weight.begin(), j = b.rule.rc_weight.begin();
         i != a.rule.rc_weight.end(); ++i, ++j) {
      EXPECT_EQ(i->first, j->first);
      EXPECT_EQ(bits(i->second), bits(j->second));
    }
  }
  // nid serves the failure trace alone and follows the same numbering as the tree.
  expect_same_tree(*a.l, *b.l, 2 * nid);
  expect_same_tree(*a.r, *b.r, 2 * nid + 1);
}

// decoded is kept apart from levels because encoding may drop some of them, so the two sets need
// not be equal.
struct code_case {
  int K;
  std::set<int> levels;
  const char* code;
  std::set<int> decoded;
};

// K holds the number of levels of each categorical input, console the text printed before the
// stop, and error the message of the stop itself.
struct failure_case {
  std::string text;
  std::vector<int> K;
  std::string console;
  std::string error;
};

}  // namespace

TEST(HexCodes, EncodeAndDecode) {
  // Digit d of the code covers levels 4d to 4d + 3, so these levels make position d show the digit
  // d. Position 5, for instance, is 0101 and contributes levels 21 and 23.
  const std::set<int> every_digit = {7,  10, 14, 15, 17, 21, 23, 25, 26, 29, 30,
                                     31, 32, 36, 39, 40, 42, 44, 46, 47, 48, 49,
                                     52, 53, 55, 56, 57, 58, 60, 61, 62, 63};
  // A code has K / 4 + 1 digits in integer division, so K = 4 already takes two and gives "f0".
  // With K = 9 there are three digits: level 0 gives 8, levels 4 to 7 are absent and give 0, and
  // levels 8 and 11 give 1001, which is 9. In the case with dropped levels, two digits reach level
  // 7, so 8 and 40 have no place and {2, 7} remains as "21".
  const code_case cases[] = {
      {3, {2}, "2", {2}},
      {4, {0, 1, 2, 3}, "f0", {0, 1, 2, 3}},
      {0, {}, "0", {}},
      {6, {0, 2, 5}, "a4", {0, 2, 5}},
      {6, {1, 3, 4}, "58", {1, 3, 4}},
      // Bits past level K - 1 up to the end of the last digit are kept.
      {6, {0, 2, 4, 5, 6, 7}, "af", {0, 2, 4, 5, 6, 7}},
      {8,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       "fff",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {9, {0, 8, 11}, "809", {0, 8, 11}},
      // Negative levels and levels without a digit are left out silently.
      {6, {-4, -1, 2, 7, 8, 40}, "21", {2, 7}},
      {60, every_digit, "0123456789abcdef", every_digit},
  };
  set_str_conversion conversion;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    int K = c.K;
    std::set<int> levels = c.levels;
    EXPECT_EQ(set_to_hex(conversion.str_to_hex_lookup, K, levels), c.code);
    std::string code = c.code;
    EXPECT_EQ(conversion.hex_to_set(K, code), c.decoded);
  }
}

TEST(HexCodes, EverySubsetOfSmallInputsRoundTrips) {
  set_str_conversion conversion;
  for (int K = 0; K <= 9; ++K) {
    // The number of levels that the digits can hold, which exceeds K: for K = 9 it is 12, so 4096
    // subsets are tried.
    const int covered = 4 * (K / 4) + 4;
    for (int mask = 0; mask < (1 << covered); ++mask) {
      std::set<int> levels;
      for (int level = 0; level < covered; ++level) {
        // Bit number level of mask decides membership, so counting through mask visits each subset
        // once.
        if (mask & (1 << level)) levels.insert(level);
      }
      std::string code = set_to_hex(conversion.str_to_hex_lookup, K, levels);
      ASSERT_EQ(code.size(), static_cast<std::size_t>(K / 4 + 1));
      ASSERT_EQ(conversion.hex_to_set(K, code), levels)
          << "K = " << K << ", code " << code;
    }
  }
}

TEST(HexCodes, DecodingFailures) {
  // Digits above 9 must be lower case, so A fails although a is valid. The length has to match K /
  // 4 + 1 exactly: K = 9 needs 3 digits, K = 0 still needs 1, and for K = 3 two digits are already
  // too many.
  const struct {
    int K;
    const char* code;
    const char* console;
    const char* error;
  } cases[] = {
      {6, "A4", "[hex_to_set]: character A\n",
       "character not found in hex_to_str_lookup!"},
      {6, "4g", "[hex_to_set]: character g\n",
       "character not found in hex_to_str_lookup!"},
      {9, "ab",
       "[hex_to_set]: hex_str = ab is wrong size\n"
       "[hex_to_set]: for K = 9 values, hex_str must be of length 3\n",
       "hex_str is of wrong size!"},
      {0, "",
       "[hex_to_set]: hex_str =  is wrong size\n"
       "[hex_to_set]: for K = 0 values, hex_str must be of length 1\n",
       "hex_str is of wrong size!"},
      {3, "00",
       "[hex_to_set]: hex_str = 00 is wrong size\n"
       "[hex_to_set]: for K = 3 values, hex_str must be of length 1\n",
       "hex_str is of wrong size!"},
  };
  set_str_conversion conversion;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    int K = c.K;
    std::string code = c.code;
    auto out = run_capturing([&] { conversion.hex_to_set(K, code); });
    EXPECT_EQ(out.console, c.console);
    EXPECT_EQ(out.error, c.error);
  }
}

TEST(HexCodes, PatternMissingFromTableStops) {
  set_str_conversion conversion;
  // The entry is removed from a copy, so the table inside conversion stays complete.
  auto lookup = conversion.str_to_hex_lookup;
  lookup.erase("1010");
  // Levels 0 and 2 form the pattern 1010 for the first digit, which is the entry just removed.
  std::set<int> levels = {0, 2};
  auto out = run_capturing([&] { set_to_hex(lookup, 6, levels); });
  EXPECT_EQ(out.console, "[set_to_hex]: temporary string 1010\n");
  EXPECT_EQ(out.error, "string not found in str_to_hex_lookup!");
}

TEST(TreeStrings, ExampleTreeByteForByte) {
  strings_env env({6});
  tree t;
  build_example(t);
  EXPECT_EQ(env.write(t), example_text);

  tree back;
  env.read(back, example_text);
  expect_same_tree(t, back, 1);
  EXPECT_EQ(env.write(back), example_text);

  // A new tree is a single leaf with value 0, the shortest text the writer gives.
  tree leaf;
  EXPECT_EQ(env.write(leaf), "1 m 0 \n");
  // Reading replaces whatever the tree held.
  env.read(back, "1 m 0 \n");
  EXPECT_EQ(back.get_treesize(), 1);
  EXPECT_EQ(bits(back.mu), bits(0.0));
}

TEST(TreeStrings, EveryRuleKindRoundTrips) {
  // Two categorical inputs with 3 and 9 levels, so their codes are 1 and 3 digits long.
  strings_env env({3, 9});
  tree t;
  t.birth(1, rc_rule({{0, 0.1}, {3, -2.5}, {7, 1e-300}}, 1.5));
  t.birth(2, cat_rule(1, {0, 4, 8}, {1, 2, 3, 5, 6, 7}));
  t.birth(3, aa_rule(4, -1.0 / 3));
  // Negative zero and the smallest positive double must survive as a weight or cutpoint, sign
  // included.
  t.birth(5, rc_rule({{1, -0.0}, {2, 4.9406564584124654e-324}}, -0.0));
  // An empty left set is written as 0, and levels 0, 1 and 2 as 1110, which is e.
  t.birth(6, cat_rule(0, {}, {0, 1, 2}));
  const double values[] = {
      0.1, -7.25e-5, 1e300, 3.0, 0.30000000000000004, -123456789.125};
  std::vector<tree*> leaves;
  t.get_bots(leaves);
  ASSERT_EQ(leaves.size(), 6u);
  // get_bots lists the leaves as 4, 10, 11, 12, 13, 7, so node 7 receives the last value although
  // its id is smaller than most.
  for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i]->mu = values[i];

  const std::string text = env.write(t);
  // A weighted-sum rule has both flags 0, then the cutpoint and pairs of input and weight in
  // rising input order. At node 2, levels 0, 4 and 8 each open their digit, giving 888, and the
  // remaining ones give 0111 0111 0000, or 770. Axis-aligned lines end without the trailing space
  // that the other lines have.
  const std::string expected =
      "1 r 0 0 1.5 0 0.10000000000000000555111512312578 3 -2.5 7 " +
      printf_g32(1e-300) +
      " \n"
      "2 r 0 1 1 9 888 770 \n"
      "4 m " +
      printf_g32(0.1) +
      " \n"
      "5 r 0 0 -0 1 -0 2 4.9406564584124654417656879286822e-324 \n"
      "10 m " +
      printf_g32(-7.25e-5) +
      " \n"
      "11 m " +
      printf_g32(1e300) +
      " \n"
      "3 r 1 0 -0.33333333333333331482961625624739 4\n"
      "6 r 0 1 0 3 0 e \n"
      "12 m 3 \n"
      "13 m 0.30000000000000004440892098500626 \n"
      "7 m -123456789.125 \n";
  EXPECT_EQ(text, expected);

  tree back;
  env.read(back, text);
  expect_same_tree(t, back, 1);
  EXPECT_EQ(env.write(back), text);
}

TEST(TreeStrings, AwkwardDoublesReadBackExactly) {
  // 17 significant digits are enough to identify any double, and the writer gives up to 32. The
  // literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so the value stored and
  // written is 9007199254740992. 1e-4 is still written without an exponent, while 1e-5 gets one.
  const double cases[] = {
      0.1,
      1.0 / 3,
      -0.0,
      0.0,
      std::numeric_limits<double>::denorm_min(),
      -2.2250738585072009e-308,  // largest denormal
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      1e300,
      -1e-300,
      0.30000000000000004,  // needs 17 significant digits
      9007199254740993.0,
      1e31,  // last power of ten written without an exponent
      1e32,  // first one written with an exponent
      1e-4,
      1e-5,
      2.5,
  };
  strings_env env({});
  for (double x : cases) {
    const std::string g = printf_g32(x);
    SCOPED_TRACE(g);
    tree t;
    // The value is used as weight, cutpoint and leaf value, so one text tests each place where the
    // format stores a double.
    t.birth(1, rc_rule({{2, x}}, x));
    t.l->mu = x;
    t.r->mu = x;
    const std::string text = env.write(t);
    EXPECT_EQ(text, "1 r 0 0 " + g + " 2 " + g + " \n2 m " + g + " \n3 m " + g +
                        " \n");
    tree back;
    env.read(back, text);
    expect_same_tree(t, back, 1);
  }
}

TEST(TreeStrings, ReaderToleratesLayout) {
  // Lines may precede the line that creates their node, as 7 before 3 and 1 in the first text, so
  // rules and leaf values cannot simply be applied in the order they arrive.
  const std::string cases[] = {
      // any line order, blank lines, no final newline, no trailing spaces
      "\n7 m 2\n\n3 r 0 1 0 6 a4 58\n1 r 1 0 0.5 2\n\n6 m 0.125\n2 m -0.25",
      // tabs, carriage returns, runs of spaces
      "1\tr 1 0 0.5 2\r\n   2 m   -0.25\t\r\n3 r 0 1 0 6 a4 58 \r\n6 m "
      "0.125\r\n7 m 2\r\n",
      // for a repeated id the first line wins, for leaves and for rules
      "7 m 2 \n1 r 1 0 0.5 2\n3 r 0 1 0 6 a4 58 \n2 m -0.25 \n6 m 0.125 \n"
      "7 m 9 \n2 m 5 \n1 r 1 0 0.75 1\n3 r 0 1 0 6 ff 00 \n",
      // any flag character other than 0 sets the flag
      "1 r x 0 0.5 2\n2 m -0.25 \n3 r 0 7 0 6 a4 58 \n6 m 0.125 \n7 m 2 \n",
      // unknown types, unreadable ids, and values for nodes that are not leaves
      "5 q 1 2\njunk\n   \n1 m 4 \n4 m 8 \n-3 m 1 \n" +
          std::string(example_text),
      // numbers as any C-locale stream reads them
      "+1 r 1 0 +.5 +2\n2 m -25e-2\n3 r 0 1 00 6 a4 58\n6 m 1.25E-1\n7 m 2.\n",
  };
  strings_env env({6});
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(env.rewrite(text), example_text);
  }
}

TEST(TreeStrings, LeafValuesAsAStreamReadsThem) {
  // Reading takes the longest leading part that forms a number and ignores the rest: 7.5.5 gives
  // 7.5 and 0x10 gives 0. A value too small for a double becomes zero but keeps its sign, so
  // -1e-400 reads as -0.0; the bit comparison below is what checks that.
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"1 m 1e-400", 0.0},  // underflow reads as zero
      {"1 m -1e-400", -0.0},
      {"1 m 0.0000001e-320", 0.0},
      {"1 m 0x10", 0.0},  // the number ends at the x
      {"1 m 7.5.5", 7.5},
      {"1 m 2e+3x", 2000.0},
      {"1 m 4.9406564584124654e-324",
       std::numeric_limits<double>::denorm_min()},
  };
  strings_env env({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tree t;
    env.read(t, c.text);
    ASSERT_EQ(t.get_treesize(), 1);
    EXPECT_EQ(bits(t.mu), bits(c.value));
  }
}

TEST(TreeStrings, ReaderFailures) {
  // The id is printed directly after "nid" without a space, in this message and in the rows below
  // that spell it out.
  const std::string no_root =
      "[read_tree]: we didn't read a leaf node with nid1\n";
  const std::string hex_size = "hex_str is of wrong size!";
  // After the rules are applied, each leaf needs a value line. An id too large for int makes its
  // line count for nothing, while an oversized level count reads as 2147483647 and fails the
  // comparison with K. A rule for an absent node stops, although a leaf line for one is skipped.
  // The row that cuts example_text drops the closing null, newline, space, 2 and space, leaving "7
  // m". 1000000e303 is 1e309, beyond the largest double. An unreadable value stops the reader even
  // on a repeated leaf line.
  const failure_case cases[] = {
      {"", {6}, no_root, "mistake in reading in tree"},
      {"\n\n\n", {6}, no_root, "mistake in reading in tree"},
      {"99999999999 m 1\n", {}, no_root, "mistake in reading in tree"},
      {"1 r 1 0 0.5 0\n2 m 1 \n",
       {},
       "[read_tree]: we didn't read a leaf node with nid3\n",
       "mistake in reading in tree"},
      {example_text,
       {7},
       "v_cat = 0\nRead in K = 6 total categorical levels\n"
       "Corresponding entry of di.K has length 7\n",
       "mismatch in number of levels recorded in cat_levels & in saved tree!"},
      {"1 r 0 1 0 99999999999 a4 58 \n",
       {6},
       "v_cat = 0\nRead in K = 2147483647 total categorical levels\n"
       "Corresponding entry of di.K has length 6\n",
       "mismatch in number of levels recorded in cat_levels & in saved tree!"},
      {"1 r 1 1 0.5 0\n2 m 0 \n3 m 0 \n",
       {},
       "",
       "[read tree]: rule cannot be axis-aligned and categorical"},
      {"1 r 1 0 0.5 0\n4 r 1 0 0.5 0\n2 m 0 \n3 m 0 \n",
       {},
       "Trying birth at node w/ id 4 but pointer is invalid!\n",
       "[birth]: invalid pointer to node!"},
      {"-2 r 1 0 0.5 0\n1 m 0 \n",
       {},
       "Trying birth at node w/ id -2 but pointer is invalid!\n",
       "[birth]: invalid pointer to node!"},
      {"1 r 0 1 0 6 A4 58 \n2 m 0 \n3 m 0 \n",
       {6},
       "[hex_to_set]: character A\n",
       "character not found in hex_to_str_lookup!"},
      {"1 r 0 1 0 6 a4 58c \n2 m 0 \n3 m 0 \n",
       {6},
       "[hex_to_set]: hex_str = 58c is wrong size\n"
       "[hex_to_set]: for K = 6 values, hex_str must be of length 2\n",
       hex_size},
      // a truncated line leaves the right code empty
      {"1 r 0 1 0 6 a4\n2 m 0 \n3 m 0 \n",
       {6},
       "[hex_to_set]: hex_str =  is wrong size\n"
       "[hex_to_set]: for K = 6 values, hex_str must be of length 2\n",
       hex_size},
      {"1 r 0 1 1 6 a4 58 \n", {6}, "", out_of_range_text(1, 1)},
      {"1 r 0 1 -1 6 a4 58 \n",
       {6},
       "",
       out_of_range_text(static_cast<std::size_t>(-1), 1)},
      {"1 r 0 1 0 6 a4 58 \n", {}, "", out_of_range_text(0, 0)},
      // a leaf value that does not read, wherever its line stands
      {std::string(example_text, sizeof example_text - 5) + "\n",
       {6},
       "",
       "[read_tree]: leaf line for node 7 has no readable value"},
      {"7 m abc \n1 r 1 0 0.5 2\n2 m -0.25 \n3 r 0 1 0 6 a4 58 \n6 m 0.125 \n",
       {6},
       "",
       "[read_tree]: leaf line for node 7 has no readable value"},
      {"1 m 2 \n1 m\n",
       {},
       "",
       "[read_tree]: leaf line for node 1 has no readable value"},
      {"1 m 1e",
       {},
       "",
       "[read_tree]: leaf line for node 1 has no readable value"},
      {"1 m nan",
       {},
       "",
       "[read_tree]: leaf line for node 1 has no readable value"},
      {"1 m -1e400",
       {},
       "",
       "[read_tree]: leaf line for node 1 has no readable value"},
      {"1 m 1000000e303",
       {},
       "",
       "[read_tree]: leaf line for node 1 has no readable value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    strings_env env(c.K);
    tree t;
    auto out = run_capturing([&] { env.read(t, c.text); });
    EXPECT_EQ(out.console, c.console);
    EXPECT_EQ(out.error, c.error);
  }
}

TEST(TreeStrings, LevelCountsAreCheckedWithoutAnyGiven) {
  // A record that carries no level counts at all behaves like an empty list.
  tree_prior_info bare;
  set_str_conversion conversion;
  std::string text = "1 r 0 1 0 6 a4 58 \n2 m 0 \n3 m 0 \n";
  tree t;
  EXPECT_EQ(error_message([&] { read_tree(t, text, bare, conversion); }),
            out_of_range_text(0, 0));
  tree example;
  // Node 3 of the example splits categorical input 0, which is what makes the writer ask for a
  // level count.
  build_example(example);
  EXPECT_EQ(error_message([&] { write_tree(example, bare, conversion); }),
            out_of_range_text(0, 0));
}

TEST(TreeStrings, WriterFailures) {
  strings_env env({6});
  tree both;
  rule_t rule = aa_rule(0, 0.5);
  rule.is_cat = true;
  // birth does not object to the two flags, so the conflict reaches the writer.
  both.birth(1, rule);
  EXPECT_EQ(error_message([&] { env.write(both); }),
            "[write tree]: rule cannot be both axis-aligned and categorical!");

  tree beyond;
  // The rule refers to categorical input 1, but env has a count for input 0 only.
  beyond.birth(1, cat_rule(1, {0}, {1}));
  EXPECT_EQ(error_message([&] { env.write(beyond); }), out_of_range_text(1, 1));
}

TEST(TreeStrings, DeepestIdsReadBackAndDeeperOnesStop) {
  // A chain that splits the rightmost node 30 times reaches id 2^31 - 1.
  std::string text;
  std::int64_t id = 1;
  // Each round writes a rule and its left leaf, then moves to the right child, which is the
  // writer's own depth-first order. That is why the text can be expected back unchanged. The ids
  // run 1, 3, 7 and so on, ending at 2^31 - 1 after 30 rounds.
  for (int depth = 0; depth < 30; ++depth) {
    text += std::to_string(id) + " r 1 0 0.5 0\n";
    text += std::to_string(2 * id) + " m " + std::to_string(depth) + " \n";
    id = 2 * id + 1;
  }
  ASSERT_EQ(id, std::numeric_limits<int>::max());
  text += std::to_string(id) + " m 30 \n";
  strings_env env({});
  EXPECT_EQ(env.rewrite(text), text);

  // An id beyond int does not stand in for the largest one.
  const std::string beyond =
      text.substr(0, text.rfind('\n', text.size() - 2) + 1) +
      "2147483648 m 30 \n";
  EXPECT_EQ(run_capturing([&] { env.rewrite(beyond); }).console,
            "[read_tree]: we didn't read a leaf node with nid2147483647\n");

  // The added rule would split the deepest node, whose children need ids above INT_MAX. It takes
  // effect although a leaf line for the same id comes earlier.
  const std::string deeper = text + std::to_string(id) + " r 1 0 0.5 0\n";
  const std::string error = error_message([&] { env.rewrite(deeper); });
  EXPECT_EQ(error.rfind("[birth]: node id 2147483647", 0), 0u) << error;
}

TEST(TreeStrings, TruncatedTextStopsCleanlyOrReadsAConsistentTree) {
  strings_env env({3, 9});
  tree t;
  t.birth(1, rc_rule({{0, 0.1}, {3, -2.5}}, 1.5));
  t.birth(2, cat_rule(1, {0, 4, 8}, {1, 2, 3}));
  t.birth(3, aa_rule(4, 0.25));
  t.get_ptr(4)->mu = 0.5;
  t.get_ptr(5)->mu = -1.5;
  t.get_ptr(6)->mu = 3;
  t.get_ptr(7)->mu = 4;
  const std::string text = env.write(t);
  // The only stops that a shortened text may cause. Anything else, such as an index error, fails
  // the test.
  std::set<std::string> known = {
      "mistake in reading in tree",
      "hex_str is of wrong size!",
      "mismatch in number of levels recorded in cat_levels & in saved tree!",
  };
  for (int leaf : {4, 5, 6, 7}) {
    known.insert("[read_tree]: leaf line for node " + std::to_string(leaf) +
                 " has no readable value");
  }
  // The bound is inclusive, so the last round reads the complete text.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const std::string prefix = text.substr(0, cut);
    SCOPED_TRACE(prefix);
    tree back;
    // Filled only when both reading and writing succeed.
    std::string rebuilt;
    auto out = run_capturing([&] {
      env.read(back, prefix);
      rebuilt = env.write(back);
    });
    if (out.error == "<no error>") {
      // Whatever was read must survive another round unchanged.
      EXPECT_EQ(env.rewrite(rebuilt), rebuilt);
    } else {
      EXPECT_EQ(known.count(out.error), 1u) << out.error;
    }
  }
  EXPECT_EQ(env.rewrite(text), text);
}
