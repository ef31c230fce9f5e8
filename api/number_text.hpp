// Internal: numbers in messages and in model texts, written in the shortest
// form that reads back to the same double.
#ifndef TESK_API_NUMBER_TEXT_HPP
#define TESK_API_NUMBER_TEXT_HPP

#include <charconv>
#include <string>

#include "tesk/data.hpp"

namespace tesk::detail {

inline std::string number_text(double value) {
  char buffer[32];  // the shortest form of a double needs at most 24
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

// "(x, y)"
inline std::string point_text(double x, double y) {
  return "(" + number_text(x) + ", " + number_text(y) + ")";
}

// "[xmin, xmax] x [ymin, ymax]"
inline std::string box_text(const Box &b) {
  return "[" + number_text(b.xmin) + ", " + number_text(b.xmax) + "] x [" +
         number_text(b.ymin) + ", " + number_text(b.ymax) + "]";
}

}  // namespace tesk::detail

#endif  // TESK_API_NUMBER_TEXT_HPP
