// Numbers as text, the same in every door: the model text, the command's
// tables and messages, legends.
#ifndef TESK_TEXT_HPP
#define TESK_TEXT_HPP

#include <string>

namespace tesk {

// The shortest decimal text that reads back to the same double
// (std::to_chars: "0.1", "-3", "1e+300"); "NaN", "Inf" and "-Inf" for the
// values that are not finite, as R and the command's CSV reader read them.
// Throws nothing but std::bad_alloc.
std::string format_number(double value);

// The value rounded to `significant_digits` (1 to 17) as printf's %g
// gives it ("871.2" for 871.2426 and 4 digits), for legends and reports;
// non-finite values as above.
std::string format_number(double value, int significant_digits);

}  // namespace tesk

#endif  // TESK_TEXT_HPP
