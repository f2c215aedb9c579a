#pragma once

// Locale-independent, correctly rounded conversions between text and numbers,
// with the prefix rules of the C library's atof/atoi and the "%f" form, so that
// every platform reads and writes the same digits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stagesim {

// Like atof in the C locale: leading white space, an optional sign, then the
// longest valid prefix (decimal or hexadecimal, inf, nan); 0 when there is none.
double parse_real_prefix(std::string_view text);

// The whole of text as a number, as std::from_chars reads it (no white space,
// no '+'; "inf", "nan" and "-nan" are numbers), or nothing.
std::optional<double> parse_whole_real(std::string_view text);

// Like atoi: leading white space, an optional sign, digits. Values outside the
// 32-bit range saturate to the nearest limit.
std::int32_t parse_int_prefix(std::string_view text);

// Where in text the number that parse_real_prefix or parse_int_prefix reads
// lies: from after the leading white space (its sign included) to the end of
// what is read. begin == end when no number is read.
struct PrefixSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
PrefixSpan real_prefix_span(std::string_view text);
PrefixSpan int_prefix_span(std::string_view text);

// Enough for "%f" of any finite double (309 integer digits, sign, point, six
// decimals) with room to spare.
inline constexpr std::size_t FIXED6_MAX_CHARS = 330;

// Writes value as printf's "%f" would with correct rounding: sign, digits,
// '.', six decimals ("-0.000000" for negative zero, "inf", "nan").
// Returns the end of what was written; no terminator.
char* format_fixed6(char* out, double value);

// The shortest text that reads back to the same double ("inf", "nan" as such).
std::string format_shortest(double value);

}  // namespace stagesim
