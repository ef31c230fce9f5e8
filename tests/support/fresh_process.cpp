/*
 * Passes a string between two runs of one executable: the parent starts itself through the shell
 * with a variable set, and the child prints its results between markers that the parent cuts out
 * of the captured output.
 */
#include "fresh_process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tesk_test {

bool print_results_and_exit_if(const char *variable, std::string (*results)()) {
  if (std::getenv(variable) == nullptr) return false;
  std::printf("<<<%s>>>\n", results().c_str());
  // The flush must come first, since _Exit runs no exit handlers and may drop buffered output.
  std::fflush(stdout);
  std::_Exit(0);
}

std::string fresh_process_results(const char *variable,
                                  const std::string &environment) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "no executable";
  const std::string command =
      std::string(variable) + "=1 " + environment + " '" + self + "'";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot start";
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    text.append(buffer, got);
  pclose(pipe);
  const std::size_t begin = text.find("<<<"), end = text.find(">>>");
  if (begin == std::string::npos || end == std::string::npos) return "no results: " + text;
  return text.substr(begin + 3, end - begin - 3);
}

}  // namespace tesk_test
