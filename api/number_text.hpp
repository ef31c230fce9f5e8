// Internal: numbers in messages and in model texts, written in the shortest
// form that reads back to the same double (tesk::format_number).
#ifndef TESK_API_NUMBER_TEXT_HPP
#define TESK_API_NUMBER_TEXT_HPP

#include <cmath>
#include <string>

#include "tesk/data.hpp"
#include "tesk/text.hpp"

namespace tesk::detail {

// format_number, but messages spell the values that are not finite as C
// does: "nan", "inf", "-inf".
inline std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return format_number(value);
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
