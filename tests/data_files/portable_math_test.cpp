#include "data_files/portable_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace stagesim {
namespace {

struct Case {
  double x;
  double expected;  // the correctly rounded value, from 60-digit decimal arithmetic
};

TEST(PortableMath, ExpIsCorrectlyRoundedOnKnownValues) {
  const Case cases[] = {
      {0x1.0000000000000p+0, 0x1.5bf0a8b145769p+1},     // 1
      {-0x1.0000000000000p+0, 0x1.78b56362cef38p-2},    // -1
      {0x1.0000000000000p-1, 0x1.a61298e1e069cp+0},     // 0.5
      {0x1.b7cdfd9d7bdbbp-34, 0x1.000000006df38p+0},    // 1e-10
      {-0x1.b7cdfd9d7bdbbp-34, 0x1.ffffffff24190p-1},   // -1e-10
      {0x1.4000000000000p+3, 0x1.5829dcf950560p+14},    // 10
      {-0x1.4000000000000p+3, 0x1.7cd79b5647c9bp-15},   // -10
      {0x1.9000000000000p+6, 0x1.3494a9b171bf5p+144},   // 100
      {0x1.5e00000000000p+9, 0x1.d945df4f8ec8ep+1009},  // 700
      {-0x1.5e00000000000p+9, 0x1.14f2b0fb9307fp-1010}, // -700
      {0x1.62e3d70a3d70ap+9, 0x1.fe9ce5c4c52b4p+1023},  // 709.78
      {0x1.62e42fefa39efp+9, 0x1.fffffffffff2ap+1023},  // ln of the largest double, rounded
      {-0x1.6240000000000p+9, 0x0.e6cf6d08897acp-1022}, // -708.5, a subnormal
      {-0x1.6254ca6e53fa4p+9, 0x0.c434e4deeb721p-1022}, // one that rounding twice would miss
      {-0x1.7400000000000p+9, 0x0.0000000000002p-1022}, // -744
      {-0x1.74910d52d3051p+9, 0x0.0000000000001p-1022}, // just above half the smallest subnormal
      {0x1.56e1fc2f8f359p-997, 1},                      // 1e-300
      {0, 1},
      {-0.0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(portable_exp(c.x), c.expected) << std::hexfloat << c.x;
}

TEST(PortableMath, LogIsCorrectlyRoundedOnKnownValues) {
  const Case cases[] = {
      {0x1.0000000000000p+1, 0x1.62e42fefa39efp-1},      // 2
      {0x1.4000000000000p+3, 0x1.26bb1bbb55516p+1},      // 10
      {0x1.8000000000000p+1, 0x1.193ea7aad030bp+0},      // 3
      {0x1.999999999999ap-4, -0x1.26bb1bbb55515p+1},     // 0.1
      {0x1.6666666666666p-1, -0x1.6d3c324e13f50p-2},     // 0.7
      {0x1.8000000000000p+0, 0x1.9f323ecbf984cp-2},      // 1.5
      {0x1.7e43c8800759cp+996, 0x1.5963447f87fb5p+9},    // 1e300
      {0x1.56e1fc2f8f359p-997, -0x1.5963447f87fb5p+9},   // 1e-300
      {0x1.0000000000001p+0, 0x1.fffffffffffffp-53},     // the double after 1
      {0x1.fffffffffffffp-1, -0x1.0000000000000p-53},    // the double before 1
      {0x0.0000000000001p-1022, -0x1.74385446d71c3p+9},  // the smallest subnormal
      {0x1.fffffffffffffp+1023, 0x1.62e42fefa39efp+9},   // the largest double
      {0x1.6a09e667f3bcdp+0, 0x1.62e42fefa39f0p-2},      // either side of sqrt 2, where
      {0x1.6a09e667f3bcep+0, 0x1.62e42fefa39f3p-2},      // the reduction changes
      {1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(portable_log(c.x), c.expected) << std::hexfloat << c.x;
  // Powers of two: k ln 2, correctly rounded.
  const std::pair<int, double> powers[] = {
      {1, 0x1.62e42fefa39efp-1},     {-1, -0x1.62e42fefa39efp-1},   {2, 0x1.62e42fefa39efp+0},
      {10, 0x1.bb9d3beb8c86bp+2},    {53, 0x1.25e4f7b2737fap+5},    {-1022, -0x1.6232bdd7abcd2p+9},
      {1023, 0x1.628b76e3a7b61p+9},  {-1074, -0x1.74385446d71c3p+9},
  };
  for (const auto& [k, expected] : powers) EXPECT_EQ(portable_log(std::ldexp(1.0, k)), expected) << k;
}

TEST(PortableMath, SpecialValuesAreThoseOfTheCLibrary) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(portable_exp(inf), inf);
  EXPECT_EQ(portable_exp(-inf), 0);
  EXPECT_EQ(portable_exp(710), inf);
  EXPECT_EQ(portable_exp(-746), 0);
  EXPECT_TRUE(std::isnan(portable_exp(nan)));
  EXPECT_EQ(portable_log(0), -inf);
  EXPECT_EQ(portable_log(-0.0), -inf);
  EXPECT_EQ(portable_log(inf), inf);
  EXPECT_TRUE(std::isnan(portable_log(-1)));
  EXPECT_TRUE(std::isnan(portable_log(-inf)));
  EXPECT_TRUE(std::isnan(portable_log(nan)));
}

// On every platform, whatever its C library: a few units in the last place
// at most, over the ranges a search uses and beyond.
TEST(PortableMath, AgreesWithTheCLibraryToTheLastBits) {
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> exponent_range(-700, 700);
  std::uniform_real_distribution<double> log_range(-300, 300);
  for (int i = 0; i < 200000; ++i) {
    const double x = exponent_range(random);
    const double e = std::exp(x);
    ASSERT_NEAR(portable_exp(x), e, 4 * (std::nextafter(e, INFINITY) - e)) << x;
    const double y = std::pow(10.0, log_range(random));
    const double l = std::log(y);
    ASSERT_NEAR(portable_log(y), l, 4 * std::fabs(std::nextafter(l, INFINITY) - l) + 1e-300) << y;
  }
}

#ifdef __GLIBC__
// glibc's exp and log are correctly rounded in all but rare cases too, so
// over the whole range the two agree to the last bit nearly always and
// never differ by more than one ulp.
std::int64_t ulps_apart(double a, double b) {
  const auto ordered = [](double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
  };
  const std::int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

TEST(PortableMath, AgreesWithGlibcOverTheWholeRange) {
  std::mt19937_64 random(12);
  std::uniform_real_distribution<double> exponent(-745.2, 709.8), decade(-323, 308);
  int exp_differences = 0, log_differences = 0;
  constexpr int SAMPLES = 100000;
  for (int i = 0; i < SAMPLES; ++i) {
    const double x = exponent(random);
    ASSERT_LE(ulps_apart(portable_exp(x), std::exp(x)), 1) << std::hexfloat << x;
    exp_differences += portable_exp(x) != std::exp(x);
    const double y = std::pow(10.0, decade(random));
    ASSERT_LE(ulps_apart(portable_log(y), std::log(y)), 1) << std::hexfloat << y;
    log_differences += portable_log(y) != std::log(y);
  }
  EXPECT_LT(exp_differences, SAMPLES / 1000);
  EXPECT_LT(log_differences, SAMPLES / 1000);
}
#endif

TEST(PortableMath, Atan2HasTheCLibrarysQuadrantsZerosAndInfinities) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double pi = 0x1.921fb54442d18p+1;
  struct Case {
    double y, x, expected;
  };
  const Case cases[] = {
      {0.0, 1, 0.0},          {-0.0, 1, -0.0},      {0.0, -1, pi},         {-0.0, -1, -pi},
      {0.0, 0.0, 0.0},        {0.0, -0.0, pi},      {-0.0, -0.0, -pi},     {1, 0.0, pi / 2},
      {-1, 0.0, -pi / 2},     {1, 1, pi / 4},       {-1, -1, -3 * pi / 4}, {1, -1, 3 * pi / 4},
      {inf, 1, pi / 2},       {1, inf, 0.0},        {1, -inf, pi},         {inf, inf, pi / 4},
      {-inf, -inf, -3 * pi / 4},
  };
  for (const Case& c : cases) {
    const double angle = portable_atan2(c.y, c.x);
    EXPECT_EQ(angle, c.expected) << c.y << ", " << c.x;
    EXPECT_EQ(std::signbit(angle), std::signbit(c.expected)) << c.y << ", " << c.x;
  }
  EXPECT_TRUE(std::isnan(portable_atan2(std::numeric_limits<double>::quiet_NaN(), 1)));
}

// The angles a loop analysis takes, to the bit: the same on every platform
// (the third and the fifth an ulp from the correctly rounded ones).
TEST(PortableMath, Atan2GivesTheseBitsEverywhere) {
  struct Case {
    double y, x, expected;
  };
  const Case cases[] = {
      {0.014987330579693061, 0.999650100448172, 0x1.eb3d6cd056f6bp-7},
      {-0.0023581471787180908, 0.998168225833987, -0x1.35a7596240213p-9},
      {3.5e-7, -0.9999999, 0x1.921fb254a443ap+1},
      {1e300, 3e-300, 0x1.921fb54442d18p+0},
      {0.3, 0.7, 0x1.9e9bf3d20dc72p-2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(portable_atan2(c.y, c.x), c.expected) << std::hexfloat << portable_atan2(c.y, c.x);
  }
}

TEST(PortableMath, Atan2AgreesWithTheCLibraryToTheLastBits) {
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> coordinate(-1, 1), decade(-30, 30);
  for (int i = 0; i < 200000; ++i) {
    const double y = coordinate(random) * std::pow(10.0, decade(random));
    const double x = coordinate(random) * std::pow(10.0, decade(random));
    const double a = std::atan2(y, x);
    ASSERT_NEAR(portable_atan2(y, x), a, 2 * std::fabs(std::nextafter(a, INFINITY) - a)) << y << ", " << x;
  }
}

TEST(PortableMath, GeometricPointsHitExactValuesAndEnds) {
  // Powers of ten up to 1e22 are doubles: every one is hit exactly.
  double powers_of_ten[23] = {1};
  for (int i = 1; i <= 22; ++i) powers_of_ten[i] = powers_of_ten[i - 1] * 10;
  for (int i = 0; i <= 22; ++i) {
    EXPECT_EQ(geometric_point(1, 1e22, i, 22), powers_of_ten[i]) << i;
    EXPECT_EQ(geometric_point(1e22, 1, i, 22), powers_of_ten[22 - i]) << i;
  }
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(geometric_point(0.5, 512, i, 10), std::ldexp(1.0, i - 1)) << i;
  EXPECT_EQ(geometric_point(1, 2, 1, 2), 0x1.6a09e667f3bcdp+0);  // sqrt 2, correctly rounded
  EXPECT_EQ(geometric_point(3, 27, 1, 2), 9);
  EXPECT_EQ(geometric_point(0.1, 0.3, 0, 7), 0.1);
  EXPECT_EQ(geometric_point(0.1, 0.3, 7, 7), 0.3);
  EXPECT_EQ(geometric_point(5e-324, 1.7976931348623157e308, 1, 2), 0x1.fffffffffffffp-26);
}

TEST(PortableMath, GeometricPointsAreMonotone) {
  struct Grid {
    double from, to;
    std::int64_t last_index;
  };
  const Grid grids[] = {
      {1e-300, 1e300, 100000},        // the widest
      {1, 1 + 0x1p-40, 50000},        // narrower than its number of points
      {0.02, 0.2, 999},
      {7e5, 3e-4, 4321},              // falling
      {5e-324, 1.7976931348623157e308, 20000},
  };
  for (const Grid& g : grids) {
    const double direction = g.to > g.from ? 1 : -1;
    double previous = geometric_point(g.from, g.to, 0, g.last_index);
    EXPECT_EQ(previous, g.from);
    for (std::int64_t i = 1; i <= g.last_index; ++i) {
      const double point = geometric_point(g.from, g.to, i, g.last_index);
      ASSERT_GE(direction * (point - previous), 0) << g.from << " " << g.to << " at " << i;
      previous = point;
    }
    EXPECT_EQ(previous, g.to);
  }
}

}  // namespace
}  // namespace stagesim
