#include "tuning/portable_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace stagesim::tuning {
namespace {

// Within 4 units in the last place of the C library's values, over the
// ranges the search uses and beyond.
TEST(PortableMath, AgreesWithTheCLibraryToTheLastBits) {
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> exponent_range(-700, 700);
  std::uniform_real_distribution<double> log_range(-300, 300);
  for (int i = 0; i < 200000; ++i) {
    const double x = exponent_range(random);
    const double e = std::exp(x);
    EXPECT_NEAR(portable_exp(x), e, 4 * (std::nextafter(e, INFINITY) - e)) << x;
    const double y = std::pow(10.0, log_range(random));
    const double l = std::log(y);
    EXPECT_NEAR(portable_log(y), l, 4 * std::fabs(std::nextafter(l, INFINITY) - l) + 1e-300) << y;
  }
}

TEST(PortableMath, ExactCasesAndLimits) {
  EXPECT_EQ(portable_exp(0), 1);
  EXPECT_EQ(portable_log(1), 0);
  EXPECT_EQ(portable_log(2), std::log(2.0));
  EXPECT_EQ(portable_exp(1000), INFINITY);
  EXPECT_EQ(portable_exp(-1000), 0);
  EXPECT_GT(portable_exp(-740), 0) << "a result among the smallest doubles is kept";
  EXPECT_EQ(portable_log(0), -INFINITY);
  EXPECT_TRUE(std::isnan(portable_log(-1)));
  EXPECT_EQ(portable_log(INFINITY), INFINITY);
}

}  // namespace
}  // namespace stagesim::tuning
