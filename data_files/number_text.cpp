#include "data_files/number_text.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace stagesim {
namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit_in_base(char c, int base) {
  if (c >= '0' && c <= '9') return true;
  if (base != 16) return false;
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// from_chars leaves the value alone when it is out of range, where atof gives
// HUGE_VAL or 0. The text's order of magnitude tells which: out-of-range values
// are far beyond 1 or far below it.
bool magnitude_exceeds_one(std::string_view number, bool hex) {
  const int base = hex ? 16 : 10;
  const char exponent_mark_lower = hex ? 'p' : 'e';
  const char exponent_mark_upper = hex ? 'P' : 'E';
  const long digit_weight = hex ? 4 : 1;  // a hex digit is four binary places
  std::size_t i = 0;
  long integer_digits = 0;
  long leading_fraction_zeros = 0;
  bool seen_nonzero = false;
  for (; i < number.size() && is_digit_in_base(number[i], base); ++i) {
    if (number[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++integer_digits;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && is_digit_in_base(number[i], base); ++i) {
      if (number[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++leading_fraction_zeros;
    }
  }
  long exponent = 0;
  if (i < number.size() && (number[i] == exponent_mark_lower || number[i] == exponent_mark_upper)) {
    ++i;
    bool exponent_negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) {
      exponent_negative = number[i] == '-';
      ++i;
    }
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
      if (exponent < 100000000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  const long order = integer_digits > 0 ? integer_digits * digit_weight + exponent
                                        : exponent - leading_fraction_zeros * digit_weight;
  return order > 0;
}

}  // namespace

double parse_real_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string_view rest = text.substr(i);
  // from_chars takes a '-' of its own; atof takes only one sign.
  if (rest.empty() || rest[0] == '-' || rest[0] == '+') return 0.0;

  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  std::string_view number = hex ? rest.substr(2) : rest;
  double value = 0.0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value,
                                      hex ? std::chars_format::hex : std::chars_format::general);
  if (result.ec == std::errc::invalid_argument) {
    if (!hex) return 0.0;  // no conversion at all: atof gives +0 whatever the sign
    value = 0.0;           // "0x" without hex digits: atof reads the "0"
  } else if (result.ec == std::errc::result_out_of_range) {
    value = magnitude_exceeds_one(number, hex) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

std::int32_t parse_int_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint64_t magnitude = 0;
  const auto result = std::from_chars(text.data() + i, text.data() + text.size(), magnitude, 10);
  if (result.ec == std::errc::invalid_argument) return 0;
  if (result.ec == std::errc::result_out_of_range) magnitude = std::numeric_limits<std::uint64_t>::max();

  constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t highest = std::numeric_limits<std::int32_t>::max();
  if (negative) {
    if (magnitude >= static_cast<std::uint64_t>(highest) + 1) return lowest;
    return -static_cast<std::int32_t>(magnitude);
  }
  if (magnitude >= static_cast<std::uint64_t>(highest)) return highest;
  return static_cast<std::int32_t>(magnitude);
}

char* format_fixed6(char* out, double value) {
  return std::to_chars(out, out + FIXED6_MAX_CHARS, value, std::chars_format::fixed, 6).ptr;
}

}  // namespace stagesim
