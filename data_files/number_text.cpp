#include "data_files/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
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

// Skips leading white space and one sign, as atof and atoi do; true for '-'.
// spaces counts the white space skipped.
bool skip_space_and_sign(std::string_view& text, std::size_t& spaces) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  spaces = i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  text.remove_prefix(i);
  return negative;
}

// The value atof gives and the span of text it reads.
double read_real_prefix(std::string_view text, PrefixSpan& span) {
  const std::size_t size = text.size();
  std::size_t spaces = 0;
  const bool negative = skip_space_and_sign(text, spaces);
  span = {spaces, spaces};
  std::string_view rest = text;
  // from_chars takes a '-' of its own; atof takes only one sign.
  if (rest.empty() || rest[0] == '-' || rest[0] == '+') return 0.0;

  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  std::string_view number = hex ? rest.substr(2) : rest;
  double value = 0.0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value,
                                      hex ? std::chars_format::hex : std::chars_format::general);
  std::size_t number_end = static_cast<std::size_t>(result.ptr - text.data());
  if (result.ec == std::errc::invalid_argument) {
    if (!hex) return 0.0;  // no conversion at all: atof gives +0 whatever the sign
    value = 0.0;           // "0x" without hex digits: atof reads the "0"
    number_end = 1;
  } else if (result.ec == std::errc::result_out_of_range) {
    value = magnitude_exceeds_one(number, hex) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  span.end = size - text.size() + number_end;
  return negative ? -value : value;
}

// The value atoi gives and the span of text it reads.
std::int32_t read_int_prefix(std::string_view text, PrefixSpan& span) {
  const std::size_t size = text.size();
  std::size_t spaces = 0;
  const bool negative = skip_space_and_sign(text, spaces);
  span = {spaces, spaces};
  std::uint64_t magnitude = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (result.ec == std::errc::invalid_argument) return 0;
  span.end = size - text.size() + static_cast<std::size_t>(result.ptr - text.data());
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

}  // namespace

double parse_real_prefix(std::string_view text) {
  PrefixSpan span;
  return read_real_prefix(text, span);
}

std::int32_t parse_int_prefix(std::string_view text) {
  PrefixSpan span;
  return read_int_prefix(text, span);
}

PrefixSpan real_prefix_span(std::string_view text) {
  PrefixSpan span;
  read_real_prefix(text, span);
  return span;
}

PrefixSpan int_prefix_span(std::string_view text) {
  PrefixSpan span;
  read_int_prefix(text, span);
  return span;
}

namespace {

// Below this magnitude, value x 10^6 rounded fits in 64 bits.
constexpr double FAST_FIXED6_LIMIT = 1e13;
constexpr std::uint64_t MICRO_UNITS_PER_UNIT = 1000000;

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// round(magnitude x 10^6), ties to even, computed exactly from the double's
// significand and exponent. magnitude must be finite, >= 0 and below
// FAST_FIXED6_LIMIT.
std::uint64_t rounded_micro_units(double magnitude) {
  std::uint64_t bits;
  std::memcpy(&bits, &magnitude, sizeof bits);
  const int biased_exponent = static_cast<int>(bits >> 52);
  std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = -1074;
  if (biased_exponent != 0) {
    significand |= std::uint64_t{1} << 52;
    exponent = biased_exponent - 1075;
  }
  if (exponent >= 0) return (significand << exponent) * MICRO_UNITS_PER_UNIT;

  // significand x 10^6 < 2^73, as a 128-bit (high, low) pair.
  const std::uint64_t low_product = (significand & 0xFFFFFFFFu) * MICRO_UNITS_PER_UNIT;
  const std::uint64_t high_product = (significand >> 32) * MICRO_UNITS_PER_UNIT;
  const std::uint64_t low = low_product + (high_product << 32);
  const std::uint64_t high = (high_product >> 32) + (low < low_product ? 1 : 0);

  const int shift = -exponent;
  if (shift >= 74) return 0;  // below half a micro unit
  std::uint64_t quotient, remainder_high, remainder_low, half_high, half_low;
  if (shift < 64) {
    quotient = (low >> shift) | (high << (64 - shift));
    remainder_high = 0;
    remainder_low = low & ((std::uint64_t{1} << shift) - 1);
    half_high = 0;
    half_low = std::uint64_t{1} << (shift - 1);
  } else {
    const int high_shift = shift - 64;
    quotient = high >> high_shift;
    remainder_high = high & ((std::uint64_t{1} << high_shift) - 1);
    remainder_low = low;
    half_high = high_shift == 0 ? 0 : std::uint64_t{1} << (high_shift - 1);
    half_low = high_shift == 0 ? std::uint64_t{1} << 63 : 0;
  }
  const bool above_half = remainder_high > half_high ||
                          (remainder_high == half_high && remainder_low > half_low);
  const bool at_half = remainder_high == half_high && remainder_low == half_low;
  if (above_half || (at_half && (quotient & 1) != 0)) ++quotient;
  return quotient;
}

}  // namespace

char* format_fixed6(char* out, double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude < FAST_FIXED6_LIMIT)) {  // large, infinite or NaN
    return std::to_chars(out, out + FIXED6_MAX_CHARS, value, std::chars_format::fixed, 6).ptr;
  }
  if (std::signbit(value)) *out++ = '-';  // "%f" keeps the sign of -0 and of tiny negatives
  const std::uint64_t micro_units = rounded_micro_units(magnitude);
  out = std::to_chars(out, out + 20, micro_units / MICRO_UNITS_PER_UNIT).ptr;
  *out++ = '.';
  std::uint32_t fraction = static_cast<std::uint32_t>(micro_units % MICRO_UNITS_PER_UNIT);
  for (int pair = 2; pair >= 0; --pair) {
    std::memcpy(out + pair * 2, DIGIT_PAIRS + (fraction % 100) * 2, 2);
    fraction /= 100;
  }
  return out + 6;
}

std::optional<double> parse_whole_real(std::string_view text) {
  double value = 0;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  if (error != std::errc{} || end != last || text.empty()) return std::nullopt;
  return value;
}

std::string format_shortest(double value) {
  char buffer[32];  // the longest shortest form, "-2.2250738585072014e-308", has 24
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

}  // namespace stagesim
