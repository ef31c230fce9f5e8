// A progress bar with the expected time left, on standard error when it is
// a terminal.
#ifndef TESK_CLI_PROGRESS_HPP
#define TESK_CLI_PROGRESS_HPP

#include <chrono>
#include <cstddef>
#include <string>

#include "tesk/kriging.hpp"

namespace tesk::cli {

class ProgressBar {
 public:
  // Shows the bar when `wanted` (the work is long enough to need one) and
  // standard error is a terminal.
  ProgressBar(std::string label, bool wanted);
  ~ProgressBar();  // clears the bar's line
  ProgressBar(const ProgressBar &) = delete;
  ProgressBar &operator=(const ProgressBar &) = delete;

  // The callback to hand to the API (calls are serialised by the API); an
  // empty function when nothing is shown.
  tesk::Progress callback();
  void update(std::size_t done, std::size_t total);

 private:
  std::string label_;
  bool shown_;
  bool drawn_ = false;
  // The time left is estimated from the first report on (`first_done`
  // then done), not from the bar's making: work before it (a fit) would
  // count as this stage's.
  bool started_ = false;
  std::size_t first_done_ = 0;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace tesk::cli

#endif  // TESK_CLI_PROGRESS_HPP
