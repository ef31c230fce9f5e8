// The text form of covariance models: "0.05 Nug + 0.59 Sph(897)",
// "1 Nug + 8 Exp(150, anis = (30, 0.5))", "2 Mat(40, nu = 1.5)".
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "number_text.hpp"
#include "tesk/errors.hpp"
#include "tesk/model.hpp"
#include "tesk/text.hpp"

namespace tesk {

using detail::number_text;

namespace {

// The reader recognises only the types listed here; a new StructureType needs an entry as well as
// a name in structure_name().
constexpr StructureType all_types[] = {
    StructureType::nugget, StructureType::spherical, StructureType::exponential,
    StructureType::gaussian, StructureType::matern};

// Whole words must match, so "Sphe" is not "Sph". The casts matter because std::tolower is
// undefined for negative char values.
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) !=
        std::tolower(static_cast<unsigned char>(b[k])))
      return false;
  return true;
}

// Negative zero equals 0.0 but prints as "-0", so it does not count as the default and gets
// written out, which keeps its sign when the text is read back.
bool is_isotropic(const Anisotropy &a) {
  return a.azimuth == 0.0 && !std::signbit(a.azimuth) && a.ratio == 1.0;
}

// A recursive-descent reader of the grammar
//   model     := structure ('+' structure)*
//   structure := VALUE 'Nug' | VALUE TYPE '(' VALUE option* ')'
//   option    := ',' 'nu' '=' VALUE | ',' 'anis' '=' '(' VALUE ',' VALUE ')'
//   VALUE     := '='? NUMBER          ('=': the value is fixed)
// with free spaces and case-insensitive words.
class Reader {
 public:
  // Only a view is kept: the characters must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  Model model() {
    Model m;
    m.structures.push_back(structure());
    while (accept('+')) m.structures.push_back(structure());
    skip_spaces();
    // A text that starts with a valid model but goes on with something else is refused here.
    if (pos_ != text_.size()) fail("'+' or the end of the text");
    return m;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;

  // Reports the current pos_, a byte offset from 0, so callers that have read past the offending
  // token set pos_ back to its start first.
  [[noreturn]] void fail(const std::string &expected) const {
    std::string message = "model text, position " + std::to_string(pos_) +
                          ": expected " + expected;
    throw ParseError(message, pos_);
  }

  void skip_spaces() {
    while (pos_ < text_.size() &&
           std::isspace(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
  }

  // Leading spaces are consumed even when c is not found, so a failure reported afterwards points
  // at the next visible character.
  bool accept(char c) {
    skip_spaces();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c, const std::string &context) {
    if (!accept(c)) fail(std::string("'") + c + "' " + context);
  }

  // A VALUE: a number, fixed when written with a leading '='.
  double value(const std::string &what, bool &fixed) {
    // Written on both paths, so the flag never keeps an earlier value.
    fixed = accept('=');
    return number(what);
  }

  double number(const std::string &what) {
    skip_spaces();
    const std::size_t start = pos_;
    std::size_t at = pos_;
    if (at < text_.size() && text_[at] == '+') ++at;  // from_chars takes no '+'
    double value = 0.0;
    const char *first = text_.data() + at;
    const char *last = text_.data() + text_.size();
    // Does not depend on the locale. It also reads "inf" and "nan", which check_model() refuses
    // later.
    const std::from_chars_result r = std::from_chars(first, last, value);
    if (r.ec == std::errc::result_out_of_range) {
      pos_ = start;
      fail(what + " within the range of a double");
    }
    // Having skipped a '+', from_chars would still take the minus of "+-5"; a second sign is an
    // error. Reading *first is valid because the first test has ruled out an empty remainder.
    if (r.ec != std::errc() ||
        (at > start && (*first == '+' || *first == '-'))) {
      pos_ = start;
      fail(what);
    }
    pos_ = static_cast<std::size_t>(r.ptr - text_.data());
    return value;
  }

  // May return an empty view, which matches no type or option name and so ends in the caller's
  // error.
  std::string_view word() {
    skip_spaces();
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::isalpha(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
    return text_.substr(start, pos_ - start);
  }

  Structure structure() {
    Structure s;
    s.psill = value("a number (partial sill)", s.fixed.psill);
    skip_spaces();
    // Taken after the spaces, so that an unknown type is reported at its first letter.
    const std::size_t type_at = pos_;
    const std::string_view name = word();
    bool known = false;
    for (StructureType t : all_types)
      if (same_word(name, structure_name(t))) {
        s.type = t;
        known = true;
      }
    if (!known) {
      pos_ = type_at;
      fail(
          "a structure type (Nug, Sph, Exp, Gau, Mat) after the partial "
          "sill");
    }
    // A nugget takes no parentheses: in "1 Nug(5)" the '(' is left for model(), which fails at
    // position 5.
    if (s.type == StructureType::nugget) return s;
    const std::string type_name(structure_name(s.type));
    expect('(', "after " + type_name);
    s.range = value("a number (range of " + type_name + ")", s.fixed.range);
    bool has_nu = false, has_anis = false;
    while (accept(',')) {
      skip_spaces();
      const std::size_t option_at = pos_;
      const std::string_view option = word();
      // Options may come in either order, each at most once. A repeated option, or nu on a type
      // other than Mat, falls through to the error branch.
      if (same_word(option, "nu") && s.type == StructureType::matern &&
          !has_nu) {
        expect('=', "after nu");
        s.nu = value("a number (nu)", s.fixed.nu);
        has_nu = true;
      } else if (same_word(option, "anis") && !has_anis) {
        expect('=', "after anis");
        expect('(', "after anis =");
        s.anisotropy.azimuth =
            value("a number (anisotropy azimuth)", s.fixed.azimuth);
        expect(',', "after the anisotropy azimuth");
        s.anisotropy.ratio =
            value("a number (anisotropy ratio)", s.fixed.ratio);
        expect(')', "after the anisotropy ratio");
        has_anis = true;
      } else {
        pos_ = option_at;
        // Names only what could still follow: "nu or anis" for a Mat without options, "anis" once
        // nu is given, and a closing ')' when nothing is left.
        std::string options;
        if (s.type == StructureType::matern && !has_nu) options = "nu";
        if (!has_anis) options += options.empty() ? "anis" : " or anis";
        fail(options.empty() ? "')' after " + type_name
                             : options + " after ',' in " + type_name);
      }
    }
    expect(')', "to close " + type_name);
    return s;
  }
};

}  // namespace

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
  char buffer[32];  // the shortest form of a double needs at most 24
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating zero, so the end must come from r.ptr.
  return std::string(buffer, r.ptr);
}

std::string format_number(double value, int significant_digits) {
  if (!std::isfinite(value)) return format_number(value);
  // Clamped to 1 to 17 digits; 17 are enough to tell any two doubles apart.
  const int digits = significant_digits < 1    ? 1
                     : significant_digits > 17 ? 17
                                               : significant_digits;
  char buffer[40];
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    std::chars_format::general, digits);
  return std::string(buffer, r.ptr);
}

namespace {

// The model text with numbers written by `number`, a fixed one after '='.
template <class Number>
std::string model_text(const Model &model, Number number) {
  // Puts the '=' before the number, where Reader::value() looks for it.
  const auto value = [&](double v, bool fixed) {
    std::string text = fixed ? "=" : "";
    text += number(v);
    return text;
  };
  std::string text;
  for (const Structure &s : model.structures) {
    if (!text.empty()) text += " + ";
    text += value(s.psill, s.fixed.psill);
    text += ' ';
    text += structure_name(s.type);
    if (s.type == StructureType::nugget) continue;
    text += '(';
    text += value(s.range, s.fixed.range);
    if (s.type == StructureType::matern) {
      text += ", nu = ";
      text += value(s.nu, s.fixed.nu);
    }
    // The default anisotropy is left out unless part of it is fixed, since omitting it would lose
    // the flag: a fixed azimuth gives "anis = (=0, 1)".
    if (!is_isotropic(s.anisotropy) || s.fixed.azimuth || s.fixed.ratio) {
      text += ", anis = (";
      text += value(s.anisotropy.azimuth, s.fixed.azimuth);
      text += ", ";
      text += value(s.anisotropy.ratio, s.fixed.ratio);
      text += ")";
    }
    text += ')';
  }
  return text;
}

}  // namespace

std::string format_model(const Model &model) {
  return model_text(model, [](double v) { return number_text(v); });
}

// Rounding can change the model that the text stands for: with 2 digits a range of 897 is written
// "9e+02" and reads back as 900.
std::string format_model(const Model &model, int significant_digits) {
  return model_text(
      model, [&](double v) { return format_number(v, significant_digits); });
}

// Bad syntax throws ParseError with a position; well-formed text with values out of bounds throws
// InvalidArgument from check_model().
Model parse_model(std::string_view text) {
  Model model = Reader(text).model();
  check_model(model);
  return model;
}

Model parse_start_model(std::string_view text) {
  const Model model = Reader(text).model();
  // Zeros stand for values from the data: check the model with them filled.
  Model filled = model;
  // Only zero partial sills and ranges are filled, so "0 Nug + 0 Sph(0)" passes while negative
  // values or nu = 0 are still refused.
  for (Structure &s : filled.structures) {
    if (s.psill == 0.0) s.psill = 1.0;
    if (s.range == 0.0 && s.type != StructureType::nugget) s.range = 1.0;
  }
  check_model(filled);
  // The zeros are returned as read, not the filled copy, so the caller must replace them before
  // using the model.
  return model;
}

}  // namespace tesk
