// Starts the embedded R session the fuzz targets run in, once per process,
// with the console sunk: the library's messages are expected noise here.
#ifndef ORVEX_FUZZ_R_SESSION_H
#define ORVEX_FUZZ_R_SESSION_H

#define R_INTERFACE_PTRS
#define CSTACK_DEFNS
#include <Rembedded.h>
#include <Rinterface.h>
#include <R_ext/Parse.h>
#include <Rinternals.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline void start_r_session() {
  char arg0[] = "R", arg1[] = "--vanilla", arg2[] = "--silent",
       arg3[] = "--no-echo";
  char* argv[] = {arg0, arg1, arg2, arg3};
  Rf_initialize_R(4, argv);
  R_CStackLimit = static_cast<uintptr_t>(-1);  // the fuzzer's stack is not R's
  setup_Rmainloop();
  const char* code =
      "suppressPackageStartupMessages(loadNamespace('Rcpp'));"
      "sink(file(nullfile(), open = 'w'))";
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code));
  SEXP parsed = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  int error = status != PARSE_OK;
  for (R_xlen_t i = 0; !error && i < Rf_xlength(parsed); ++i) {
    R_tryEval(VECTOR_ELT(parsed, i), R_GlobalEnv, &error);
  }
  UNPROTECT(2);
  if (error) {
    std::fprintf(stderr, "could not start the R session\n");
    std::exit(2);
  }
}

#endif
