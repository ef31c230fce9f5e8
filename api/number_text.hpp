// Internal: numbers in messages and in model texts, written in the shortest
// form that reads back to the same double (tesk::format_number).
#ifndef TESK_API_NUMBER_TEXT_HPP
#define TESK_API_NUMBER_TEXT_HPP

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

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

// A value rounded to `significant` digits as a model text writes it for a
// reader to paste: the shortest form that reads back to the rounded double,
// in positional notation ("0.0006", not "6e-04") unless that is more than
// two characters longer.
inline std::string decimal_text(double value, int significant) {
  if (!std::isfinite(value)) return number_text(value);
  const std::string digits = format_number(value, significant);
  double rounded = value;
  std::from_chars(digits.data(), digits.data() + digits.size(), rounded);
  const std::string shortest = number_text(rounded);
  char buffer[400];  // fixed notation of a double needs at most 327 + sign
  const std::to_chars_result r = std::to_chars(
      buffer, buffer + sizeof buffer, rounded, std::chars_format::fixed);
  if (r.ec != std::errc()) return shortest;
  std::string fixed(buffer, r.ptr);
  return fixed.size() <= shortest.size() + 2 ? fixed : shortest;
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
