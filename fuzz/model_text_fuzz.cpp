// tesk::parse_model (and parse_start_model) on any text: a model that
// parses prints to a text that parses back to the same model, and printing
// that gives the same text; a text that does not parse is refused with a
// ParseError at a position inside the text, or an InvalidArgument from the
// model's checks, and nothing else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "tesk/errors.hpp"
#include "tesk/model.hpp"

namespace {
constexpr const char *kName = "model_text";

void check(const std::string_view text, tesk::Model (*parse)(std::string_view)) {
  tesk::Model model;
  try {
    model = parse(text);
  } catch (const tesk::ParseError &e) {
    TESK_FUZZ_CHECK(kName, e.position() <= text.size());
    TESK_FUZZ_CHECK(kName, std::string(e.what()).rfind("model text, position ", 0) == 0);
    return;
  } catch (const tesk::InvalidArgument &) {
    return;  // the checks of a model that parsed
  }
  const std::string printed = tesk::format_model(model);
  tesk::Model again;
  try {
    again = tesk::parse_model(printed);
  } catch (const tesk::Error &) {
    // A starting model may hold zeros that only parse_start_model takes.
    TESK_FUZZ_CHECK(kName, parse != &tesk::parse_model);
    again = tesk::parse_start_model(printed);
  }
  TESK_FUZZ_CHECK(kName, again == model);
  TESK_FUZZ_CHECK(kName, tesk::format_model(again) == printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The first byte chooses the parser, the rest is the text.
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  check(text, (data[0] & 1) ? &tesk::parse_start_model : &tesk::parse_model);
  return 0;
}
