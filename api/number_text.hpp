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

// "(x, y)". Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict)
// on a literal + std::string&&.
inline std::string point_text(double x, double y) {
  std::string text = "(";
  text += number_text(x);
  text += ", ";
  text += number_text(y);
  text += ")";
  return text;
}

// "[xmin, xmax] x [ymin, ymax]"
inline std::string box_text(const Box &b) {
  std::string text = "[";
  text += number_text(b.xmin);
  text += ", ";
  text += number_text(b.xmax);
  text += "] x [";
  text += number_text(b.ymin);
  text += ", ";
  text += number_text(b.ymax);
  text += "]";
  return text;
}

}  // namespace tesk::detail

#endif  // TESK_API_NUMBER_TEXT_HPP
