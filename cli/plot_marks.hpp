// How a map marks its data: fewer and smaller marks for more data, so that
// the map under them stays visible.
#ifndef TESK_CLI_PLOT_MARKS_HPP
#define TESK_CLI_PLOT_MARKS_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tesk::cli {

struct DataMarks {
  double scale = 0.7;      // of PLplot's symbol size (plssym)
  bool outlined = true;    // a light disc in a dark ring, else a dark dot
  std::size_t stride = 1;  // every stride-th datum is marked
  std::size_t drawn = 0;   // how many are marked
};

// The marks for `count` data: at most most_marked of them, every
// stride-th; their size falls with the square root of the number marked
// (the spacing of marks spread over the map), from 0.7 for up to 150 to
// 0.25; rings only up to 500 marks, where dots would crowd less.
inline DataMarks data_marks(std::size_t count) {
  constexpr std::size_t most_marked = 2000;
  DataMarks marks;
  marks.stride = count > most_marked ? (count + most_marked - 1) / most_marked : 1;
  marks.drawn = (count + marks.stride - 1) / marks.stride;
  const double spacing = std::sqrt(150.0 / std::max<std::size_t>(marks.drawn, 1));
  marks.scale = std::clamp(0.7 * spacing, 0.25, 0.7);
  marks.outlined = marks.drawn <= 500;
  return marks;
}

}  // namespace tesk::cli

#endif  // TESK_CLI_PLOT_MARKS_HPP
