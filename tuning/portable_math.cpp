#include "tuning/portable_math.h"

#include <cmath>
#include <limits>

namespace stagesim::tuning {
namespace {

// ln 2 split so that k * LN2_HIGH is exact for |k| < 2^11.
constexpr double LN2_HIGH = 6.93147180369123816490e-01;
constexpr double LN2_LOW = 1.90821492927058770002e-10;
constexpr double SQRT_HALF = 0.70710678118654752440;

}  // namespace

double portable_exp(double x) {
  if (std::isnan(x)) return x;
  if (x > 709.8) return std::numeric_limits<double>::infinity();
  if (x < -745.2) return 0.0;
  // x = k ln 2 + r with |r| <= ln 2 / 2, then e^r by its Taylor series.
  const double k = std::nearbyint(x / 0.69314718055994530942);
  const double r = (x - k * LN2_HIGH) - k * LN2_LOW;
  double term = 1.0;
  double sum = 1.0;
  for (int n = 1; n <= 18; ++n) {
    term = term * r / n;
    sum = sum + term;
  }
  // Two scalings, so that a result near the smallest doubles is not lost.
  const int half = static_cast<int>(k) / 2;
  return std::ldexp(std::ldexp(sum, half), static_cast<int>(k) - half);
}

double portable_log(double x) {
  if (std::isnan(x) || x < 0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0) return -std::numeric_limits<double>::infinity();
  if (std::isinf(x)) return x;
  // x = m 2^e with m in [sqrt(1/2), sqrt(2)); ln m = 2 atanh(s), s = (m-1)/(m+1).
  int exponent = 0;
  double m = std::frexp(x, &exponent);
  if (m < SQRT_HALF) {
    m = m * 2;
    exponent = exponent - 1;
  }
  const double s = (m - 1) / (m + 1);
  const double s2 = s * s;
  double power = s;
  double series = s;
  for (int n = 3; n <= 31; n += 2) {
    power = power * s2;
    series = series + power / n;
  }
  const double e = exponent;
  return (e * LN2_HIGH + 2 * series) + e * LN2_LOW;
}

}  // namespace stagesim::tuning
