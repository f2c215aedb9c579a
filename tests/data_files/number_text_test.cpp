#include "data_files/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace stagesim {
namespace {

struct RealCase {
  const char* text;
  double expected;
};

TEST(ParseRealPrefix, FollowsTheCLibraryPrefixRules) {
  const RealCase cases[] = {
      {"1e-3", 0.001},
      {"  2.5 mm", 2.5},
      {"\t\v\f\r\n 7", 7},
      {"+4.25", 4.25},
      {"-0.5x", -0.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e", 1},         // an exponent without digits is not part of the prefix
      {"1e+", 1},
      {"2E2", 200},
      {"1.5e-3mm", 0.0015},
      {"0x1p3", 8},      // hexadecimal, as atof reads it
      {"0x", 0},
      {"0xg", 0},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"- 1", 0},
      {".", 0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0},
      {"0.000628318530717958", 0.000628318530717958},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"-INF", -std::numeric_limits<double>::infinity()},
  };
  for (const RealCase& c : cases) {
    EXPECT_EQ(parse_real_prefix(c.text), c.expected) << '"' << c.text << '"';
  }
  EXPECT_TRUE(std::isnan(parse_real_prefix("nan")));
  EXPECT_TRUE(std::signbit(parse_real_prefix("-0")));
}

TEST(ParseRealPrefix, AgreesWithTheHostAtofOnDecimalText) {
#ifdef _WIN32
  GTEST_SKIP() << "older Windows C runtimes do not round atof correctly";
#else
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int> exponent(-320, 310);
  char text[64];
  for (int i = 0; i < 20000; ++i) {
    const double mantissa = std::uniform_real_distribution<double>(-10, 10)(random);
    std::snprintf(text, sizeof text, "%.17ge%d", mantissa, exponent(random));
    const double expected = std::atof(text);
    const double parsed = parse_real_prefix(text);
    EXPECT_EQ(std::memcmp(&expected, &parsed, sizeof parsed), 0) << text;
  }
#endif
}

struct IntCase {
  const char* text;
  int expected;
};

TEST(ParseIntPrefix, FollowsTheCLibraryPrefixRulesAndSaturates) {
  const IntCase cases[] = {
      {"10000", 10000}, {"  -10", -10},   {"+7", 7},
      {"12.9", 12},     {"1e3", 1},       {"abc", 0},
      {"", 0},          {"- 5", 0},       {"0x10", 0},
      {"2147483647", 2147483647},         {"2147483648", 2147483647},
      {"-2147483648", -2147483647 - 1},   {"-99999999999999999999", -2147483647 - 1},
      {"007", 7},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(parse_int_prefix(c.text), c.expected) << '"' << c.text << '"';
  }
}

// The text a value field's number occupies, which an edit replaces.
struct SpanCase {
  const char* text;
  bool integer;
  std::size_t begin;
  std::size_t end;
};

TEST(PrefixSpan, CoversExactlyWhatTheReaderReads) {
  const SpanCase cases[] = {
      {"  2.5 mm", false, 2, 5},   {"+4.25", false, 0, 5},     {"1e", false, 0, 1},
      {"1e-3mm", false, 0, 4},     {"1.5.5", false, 0, 3},     {"0x1p3", false, 0, 5},
      {"0x", false, 0, 1},         {"0xg", false, 0, 1},       {"abc", false, 0, 0},
      {"  abc", false, 2, 2},      {"- 1", false, 0, 0},       {"", false, 0, 0},
      {"1e400", false, 0, 5},      {"-infinity!", false, 0, 9}, {"nan(1)x", false, 0, 6},
      {"  300steps", true, 2, 5},  {"+3", true, 0, 2},         {"12.9", true, 0, 2},
      {"-99999999999999999999", true, 0, 21},                  {"abc", true, 0, 0},
  };
  for (const SpanCase& c : cases) {
    const PrefixSpan span = c.integer ? int_prefix_span(c.text) : real_prefix_span(c.text);
    EXPECT_EQ(span.begin, c.begin) << '"' << c.text << '"';
    EXPECT_EQ(span.end, c.end) << '"' << c.text << '"';
  }
}

std::string fixed6(double value) {
  char buffer[FIXED6_MAX_CHARS];
  return std::string(buffer, format_fixed6(buffer, value));
}

struct FormatCase {
  double value;
  const char* expected;
};

TEST(FormatFixed6, PrintsThePercentFFormCorrectlyRounded) {
  const double inf = std::numeric_limits<double>::infinity();
  const FormatCase cases[] = {
      {0, "0.000000"},
      {-0.0, "-0.000000"},
      {-1e-9, "-0.000000"},
      {1.5, "1.500000"},
      {-488.738931, "-488.738931"},
      // Exact binary ties go to even, where some C runtimes round away from zero.
      {0.0078125, "0.007812"},
      {-0.0078125, "-0.007812"},
      {0.0390625, "0.039062"},
      {-0.0390625, "-0.039062"},
      {0.0000005, "0.000000"},  // just below the tie in binary
      {2.5e-7, "0.000000"},
      {1e15, "1000000000000000.000000"},
      {999999.9999996, "1000000.000000"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(fixed6(c.value), c.expected) << c.value;
  EXPECT_EQ(fixed6(std::nan("")).substr(fixed6(std::nan("")).size() - 3), "nan");
}

TEST(FormatFixed6, WritesTheLargestDoubleWhole) {
  const std::string text = fixed6(-std::numeric_limits<double>::max());
  EXPECT_EQ(text.size(), 1 + 309 + 7u);
  EXPECT_LE(text.size(), FIXED6_MAX_CHARS);
  EXPECT_EQ(text.substr(0, 6), "-17976");
  EXPECT_EQ(text.substr(text.size() - 7), ".000000");
}

TEST(FormatFixed6, AgreesWithTheHostPrintf) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows C runtime's printf does not round ties to even";
#else
  std::mt19937_64 random(11);
  char expected[400];
  for (int i = 0; i < 100000; ++i) {
    double value;
    const std::uint64_t bits = random();
    std::memcpy(&value, &bits, sizeof value);
    if (std::isnan(value)) continue;
    std::snprintf(expected, sizeof expected, "%f", value);
    EXPECT_EQ(fixed6(value), expected);
  }
#endif
}

// The fast formatter must agree with the standard library's exact one on
// every kind of double: ten million and more, from five families.
TEST(FormatFixed6, AgreesWithToCharsOnTenMillionDoubles) {
  std::mt19937_64 random(20261222);
  std::size_t checked = 0;
  std::size_t mismatches = 0;
  auto check = [&](double value) {
    char fast[FIXED6_MAX_CHARS];
    char exact[FIXED6_MAX_CHARS];
    const char* fast_end = format_fixed6(fast, value);
    const char* exact_end =
        std::to_chars(exact, exact + sizeof exact, value, std::chars_format::fixed, 6).ptr;
    ++checked;
    const std::string_view fast_text(fast, static_cast<std::size_t>(fast_end - fast));
    const std::string_view exact_text(exact, static_cast<std::size_t>(exact_end - exact));
    if (fast_text != exact_text && ++mismatches <= 10) {
      ADD_FAILURE() << std::hexfloat << value << ": " << fast_text << " vs " << exact_text;
    }
  };
  auto both_signs = [&](double value) {
    check(value);
    check(-value);
  };
  std::uniform_real_distribution<double> unit(0, 1);

  for (int i = 0; i < 2'000'000; ++i) {  // random bit patterns
    const std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    check(value);
  }
  for (int i = 0; i < 1'500'000; ++i) {  // every magnitude from 1e-9 to 1e17
    both_signs(std::pow(10.0, -9 + 26 * unit(random)));
  }
  for (std::int64_t k = 0; k < 1'000'000; ++k) {  // exact ties and near-ties k/128
    both_signs(static_cast<double>(k) / 128);
  }
  for (int i = 0; i < 1'000'000; ++i) {  // the neighbours of rounding boundaries
    const double digits = std::pow(10.0, 13 * unit(random));
    const double boundary = (std::floor(digits) + 0.5) / 1e6;
    check(boundary);
    check(std::nextafter(boundary, 0.0));
    check(std::nextafter(boundary, 1e300));
  }
  check(0.0);
  check(-0.0);
  for (int i = 0; i < 500'000; ++i) {  // negatives that round to "-0.000000"
    check(-5e-7 * unit(random));
    check(-std::ldexp(unit(random), -static_cast<int>(random() % 1070)));
  }
  for (double limit = 1e12; limit < 1e14; limit *= 1.0001) {  // across the fast path's limit
    both_signs(limit);
  }
  EXPECT_GE(checked, 10'000'000u);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace stagesim
