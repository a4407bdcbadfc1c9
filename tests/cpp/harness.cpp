// Test program entry: starts an embedded R session so that R's generator,
// Rcpp's types and the console are the real ones, then runs GoogleTest.
#include "harness.h"

#define R_INTERFACE_PTRS
#define CSTACK_DEFNS
#include <R_ext/Parse.h>
#include <Rembedded.h>
#include <Rinterface.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Parses all the expressions in code (-1 sets no limit) and evaluates them in turn, so the value
// is that of the last one, or R_NilValue for empty code. *error is written on a parse failure or
// by R_tryEval, so callers set it to 0 first. The result comes back unprotected and must be
// wrapped before R allocates again.
SEXP eval_protected(const std::string& code, int* error) {
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code.c_str()));
  SEXP parsed = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  if (status != PARSE_OK) {
    UNPROTECT(2);
    *error = 1;
    return R_NilValue;
  }
  SEXP result = R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(parsed); ++i) {
    result = R_tryEval(VECTOR_ELT(parsed, i), R_GlobalEnv, error);
    if (*error) break;
  }
  UNPROTECT(2);
  return result;
}

class EmbeddedR : public ::testing::Environment {
 public:
  void SetUp() override {
    char arg0[] = "R", arg1[] = "--vanilla", arg2[] = "--silent",
         arg3[] = "--no-echo";
    char* argv[] = {arg0, arg1, arg2, arg3};
    // R works out its stack limit while initializing, so the limit is lifted after this call and
    // before the main loop is set up.
    Rf_initialize_R(4, argv);
    R_CStackLimit = static_cast<uintptr_t>(-1);  // gtest's stack is not R's
    setup_Rmainloop();
    int error = 0;
    eval_protected("suppressPackageStartupMessages(loadNamespace('Rcpp'))",
                   &error);
    if (error) {
      std::fprintf(stderr, "could not load Rcpp's namespace\n");
      std::exit(2);
    }
  }
  void TearDown() override { Rf_endEmbeddedR(0); }
};

}  // namespace

// Wrapping the value in an RObject keeps R's garbage collector from freeing it.
Rcpp::RObject r_eval(const std::string& code) {
  int error = 0;
  SEXP result = eval_protected(code, &error);
  if (error) throw std::runtime_error("R code failed: " + code);
  return Rcpp::RObject(result);
}

void set_seed(int seed) { r_eval("set.seed(" + std::to_string(seed) + ")"); }

std::vector<double> r_numbers(const std::string& code) {
  return Rcpp::as<std::vector<double>>(r_eval(code));
}

// The sink's connection sits in one global R variable so that restore can close it, which is why
// calls must not nest. Binary mode keeps line ends as written, and the file is read only after
// close has flushed it.
std::string capture_console(const std::function<void()>& f) {
  const std::string path = Rcpp::as<std::string>(r_eval("tempfile()"));
  r_eval(".orvex_sink <- file('" + path + "', open = 'wb'); sink(.orvex_sink)");
  auto restore = [&]() {
    r_eval("sink(); close(.orvex_sink); rm(.orvex_sink)");
  };
  try {
    f();
  } catch (...) {
    restore();
    std::remove(path.c_str());
    throw;
  }
  restore();
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::remove(path.c_str());
  return buffer.str();
}

std::string error_message(const std::function<void()>& f) {
  try {
    f();
  } catch (std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The error is caught inside the captured call, so text printed before it is kept.
console_and_error run_capturing(const std::function<void()>& f) {
  console_and_error out;
  out.console = capture_console([&]() { out.error = error_message(f); });
  return out;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new EmbeddedR);
  return RUN_ALL_TESTS();
}
