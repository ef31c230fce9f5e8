// Internal: numbers in messages and in model texts, written in the shortest
// form that reads back to the same double.
#ifndef TESK_API_NUMBER_TEXT_HPP
#define TESK_API_NUMBER_TEXT_HPP

#include <charconv>
#include <string>

namespace tesk::detail {

inline std::string number_text(double value) {
  char buffer[32];  // the shortest form of a double needs at most 24
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

}  // namespace tesk::detail

#endif  // TESK_API_NUMBER_TEXT_HPP
