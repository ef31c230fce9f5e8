/*
 * Redraws one line on standard error with a bar, a percentage and the time left while a long
 * computation reports its counts. Reports reach update() through the function that callback()
 * returns. The first one sets the clock and the count from which the rate is measured, and the
 * destructor wipes the line if one was drawn.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace tesk::cli {

namespace {

std::string format_duration(double seconds) {
  char buffer[32];
  if (seconds < 60)
    std::snprintf(buffer, sizeof buffer, "%.0f s", std::ceil(seconds));
  else if (seconds < 3600)
    std::snprintf(buffer, sizeof buffer, "%d min %02d s", int(seconds) / 60,
                  int(seconds) % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%d h %02d min", int(seconds) / 3600,
                  int(seconds) / 60 % 60);
  return buffer;
}

}  // namespace

ProgressBar::ProgressBar(std::string label, bool wanted)
    : label_(std::move(label)),
      shown_(wanted && isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

ProgressBar::~ProgressBar() {
  if (drawn_) std::fputs("\r\033[K", stderr);
}

// The returned function holds this object's address, so the bar must outlive the work that calls
// it.
tesk::Progress ProgressBar::callback() {
  if (!shown_) return {};
  return [this](std::size_t done, std::size_t total) { update(done, total); };
}

void ProgressBar::update(std::size_t done, std::size_t total) {
  if (!shown_ || total == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    start_ = now;
    first_done_ = done;
  }
  // The first and the final report are drawn whatever the interval; others within 200 ms of the
  // last drawing are dropped.
  if (drawn_ && done < total && now - last_ < std::chrono::milliseconds(200))
    return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double fraction = double(done) / double(total);
  constexpr int width = 30;
  const int filled = static_cast<int>(fraction * width);
  std::string bar(filled, '#');
  bar.resize(width, '.');
  std::string left = done == total ? "" : "estimating the time left";
  // Going from 10 to 30 of 100 in 20 s gives 20 * 70 / 20 = 70, shown as "1 min 10 s left".
  if (done > first_done_ && done < total && elapsed > 0.5)
    left = format_duration(elapsed * double(total - done) /
                           double(done - first_done_)) +
           " left";
  std::fprintf(stderr, "\r\033[K%s [%s] %3.0f%%  %s", label_.c_str(),
               bar.c_str(), 100 * fraction, left.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace tesk::cli
