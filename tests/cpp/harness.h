// Helpers for C++ tests that run inside an embedded R session: evaluating R
// code, seeding R's generator, capturing what the library prints to the R
// console, and catching the message of an error the library raises.
#ifndef ORVEX_TEST_HARNESS_H
#define ORVEX_TEST_HARNESS_H

#include <RcppArmadillo.h>

#include <functional>
#include <string>
#include <vector>

// Parses and evaluates R code in the global environment; fails the process
// with a message if R signals an error.
Rcpp::RObject r_eval(const std::string& code);

// The numbers an R expression gives.
std::vector<double> r_numbers(const std::string& code);

// set.seed(seed) in R.
void set_seed(int seed);

// Runs f and returns everything it wrote to R's console (Rprintf), byte for
// byte. Exceptions thrown by f pass through after the console is restored.
std::string capture_console(const std::function<void()>& f);

// Runs f, which is expected to stop; returns the error message, or the text
// "<no error>" when f returned normally.
std::string error_message(const std::function<void()>& f);

// Both at once: the console text and the error message.
struct console_and_error {
  std::string console;
  std::string error;
};
console_and_error run_capturing(const std::function<void()>& f);

#endif
