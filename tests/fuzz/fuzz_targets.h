// Bodies of the fuzz targets, shared by the libFuzzer entry points and by the
// corpus replay test so that both run exactly the same code. Each body takes
// raw bytes, treats errors the library raises as expected outcomes and returns
// a description of a broken property, or an empty string when all held.
// Crashes and sanitizer reports surface on their own. An R session must be
// running.
#ifndef ORVEX_FUZZ_TARGETS_H
#define ORVEX_FUZZ_TARGETS_H

#include <RcppArmadillo.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "predict.h"
#include "sampler.h"
#include "tree.h"
#include "tree_strings.h"

namespace orvex_fuzz {

// Four observations with two continuous inputs (one missing value, so that
// a rule cannot be resolved) and two categorical inputs of 3 and 6 levels
// (one observation holds a level outside the recorded ones).
struct tree_string_data {
  Rcpp::NumericMatrix x_cont;
  Rcpp::IntegerMatrix x_cat;
  Rcpp::List cat_levels;
  std::vector<int> K;
};

inline const tree_string_data& fixed_data() {
  static const tree_string_data data = [] {
    tree_string_data d;
    d.x_cont = Rcpp::NumericMatrix(2, 4);
    const double cont[] = {0.5, -1.0, 3.0, 0.25, R_NaN, 2.0, -7.5, 1e300};
    std::copy(cont, cont + 8, d.x_cont.begin());
    d.x_cat = Rcpp::IntegerMatrix(2, 4);
    const int cat[] = {0, 5, 1, 2, 2, 0, 1, 7};
    std::copy(cat, cat + 8, d.x_cat.begin());
    d.cat_levels = Rcpp::List::create(Rcpp::IntegerVector::create(0, 1, 2),
                                      Rcpp::IntegerVector::create(0, 1, 2, 3, 4, 5));
    d.K = {3, 6};
    return d;
  }();
  return data;
}

// The bytes are one tree string (up to the first NUL). It is read and evaluated the way stored
// draws are, for both ensembles; a string that reads without error must
// also write back to a string that reads to the same tree.
inline std::string run_tree_string(const std::uint8_t* bytes, std::size_t size) {
  const tree_string_data& data = fixed_data();
  // R strings hold no NUL, so a tree string from R ends at the first one.
  std::string text(reinterpret_cast<const char*>(bytes), size);
  text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));
  Rcpp::List draws =
      Rcpp::List::create(Rcpp::CharacterVector::create(Rcpp::String(text)));
  arma::mat read[2];
  bool was_read[2] = {false, false};
  for (bool is_tau : {false, true}) {
    try {
      read[is_tau] = predict_kestrum(draws, data.x_cont, data.x_cat, is_tau,
                                     0.0, 1.0, data.cat_levels, false, 1);
      was_read[is_tau] = true;
    } catch (...) {
    }
  }

  set_str_conversion conversion;
  std::vector<int> K = data.K;
  tree_prior_info tree_pi;
  tree_pi.K = &K;
  tree t;
  std::string input = text;
  try {
    read_tree(t, input, tree_pi, conversion);
  } catch (...) {
    return "";
  }

  // What the reader gave must be the observation-by-observation fit of the
  // same tree, bit for bit (NaN where an observation cannot be routed).
  for (bool is_tau : {false, true}) {
    if (!was_read[is_tau]) continue;
    data_info di = one_side_data(data.x_cont.ncol(), is_tau, data.x_cont.begin(),
                                 data.x_cont.nrow(), data.x_cat.begin(),
                                 data.x_cat.nrow());
    std::vector<tree> trees(1);
    std::string again = text;
    read_tree(trees[0], again, tree_pi, conversion);
    std::vector<double> fit(di.n, 0.0);
    Rcpp::Rcout.setstate(std::ios::badbit);  // only the values are compared
    if (is_tau) fit_ensemble_tau(fit, trees, di);
    else fit_ensemble_mu(fit, trees, di);
    Rcpp::Rcout.clear();
    for (int i = 0; i < di.n; ++i) {
      const double a = read[is_tau](0, i);
      const double b = fit[i];
      if (!(a == b || (std::isnan(a) && std::isnan(b)))) {
        return "reader gives " + std::to_string(a) + " for observation " +
               std::to_string(i) + ", the tree gives " + std::to_string(b);
      }
    }
  }
  std::string first, second;
  try {
    first = write_tree(t, tree_pi, conversion);
  } catch (...) {
    return "";  // a read tree can hold a categorical rule on an unknown input
  }
  tree again;
  try {
    read_tree(again, first, tree_pi, conversion);
    second = write_tree(again, tree_pi, conversion);
  } catch (std::exception& e) {
    return std::string("written tree does not read back: ") + e.what() +
           "\n" + first;
  }
  if (first != second) {
    return "tree changes on a second write:\n" + first + "---\n" + second;
  }
  return "";
}

// First two bytes: the number of levels K, from -8 to 1015. Third byte: even
// for a code to decode (the remaining bytes), odd for a set of levels to
// encode (signed 16-bit values). Decoding then encoding must give back the
// code; encoding then decoding gives back the levels that have a place in
// the code.
inline std::string run_level_codes(const std::uint8_t* bytes, std::size_t size) {
  if (size < 3) return "";
  int K = ((bytes[0] << 8 | bytes[1]) % 1024) - 8;
  const bool decode = bytes[2] % 2 == 0;
  bytes += 3;
  size -= 3;
  set_str_conversion conversion;
  if (decode) {
    std::string code(reinterpret_cast<const char*>(bytes), size);
    std::set<int> levels;
    try {
      levels = conversion.hex_to_set(K, code);
    } catch (...) {
      return "";
    }
    const std::string back = set_to_hex(conversion.str_to_hex_lookup, K, levels);
    if (back != code) return "code " + code + " encodes back as " + back;
    return "";
  }
  std::set<int> levels;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    levels.insert(static_cast<std::int16_t>(bytes[i] << 8 | bytes[i + 1]));
  }
  const int length = K / 4 + 1;
  std::string code;
  try {
    code = set_to_hex(conversion.str_to_hex_lookup, K, levels);
  } catch (std::exception& e) {
    return std::string("encoding failed: ") + e.what();
  }
  if (static_cast<int>(code.size()) != std::max(length, 0)) {
    return "code " + code + " has the wrong length for K = " + std::to_string(K);
  }
  std::set<int> placed;
  for (int level : levels) {
    if (level >= 0 && level < 4 * length) placed.insert(level);
  }
  std::set<int> decoded;
  try {
    decoded = conversion.hex_to_set(K, code);
  } catch (std::exception& e) {
    if (length < 0) return "";  // no code has a negative length
    return std::string("code ") + code + " does not decode: " + e.what();
  }
  if (decoded != placed) return "code " + code + " decodes to other levels";
  return "";
}

}  // namespace orvex_fuzz

#endif
