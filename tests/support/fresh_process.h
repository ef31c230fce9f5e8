// Results of a fresh process: a test program runs itself again, and the new
// process prints what a function computes and exits before any test starts.
#ifndef TESK_TEST_FRESH_PROCESS_H
#define TESK_TEST_FRESH_PROCESS_H

#include <string>

namespace tesk_test {

// When the environment variable `variable` is set, prints results() between
// markers and ends the process. Call it from a namespace-scope initialiser,
// so that it runs before the tests.
bool print_results_and_exit_if(const char *variable, std::string (*results)());

// Runs this program again with `variable`=1 and the extra environment
// assignments `environment` (e.g. "OPENBLAS_NUM_THREADS=4"), and returns
// what it printed between the markers, or a description of what went wrong.
std::string fresh_process_results(const char *variable,
                                  const std::string &environment = "");

}  // namespace tesk_test

#endif  // TESK_TEST_FRESH_PROCESS_H
