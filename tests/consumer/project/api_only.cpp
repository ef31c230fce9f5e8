// Uses only the C++ API: a model read from its text and written back, a
// distance range, and an error that crosses the library's boundary as a
// typed exception.
#include <string>

#include "check.hpp"
#include "tesk/tesk.hpp"

int main() {
  const std::string text = "0.05 Nug + 0.8 Exp(250, anis = (60, 0.5))";
  const tesk::Model model = tesk::parse_model(text);
  check(tesk::format_model(model) == text, "model text " + tesk::format_model(model));
  check(model.sill() == 0.05 + 0.8, "sill " + std::to_string(model.sill()));

  const tesk::Points points{{0, 3, 6}, {0, 4, 8}};
  const tesk::DistanceRange range = tesk::distance_range(points);
  check(range.min == 5 && range.max == 10,
        "distance range " + std::to_string(range.min) + ".." + std::to_string(range.max));

  try {
    tesk::parse_model("1 Cube(3)");
    check(false, "no exception for an unknown model type");
  } catch (const tesk::Error &) {
  }
  return report("api_only");
}
