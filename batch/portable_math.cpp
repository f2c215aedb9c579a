#include "batch/portable_math.h"

#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace stagesim {
namespace {

// A value hi + lo with |lo| at most half an ulp of hi: about 106 bits.
struct DoubleDouble {
  double hi = 0;
  double lo = 0;
};

constexpr DoubleDouble two_sum(double a, double b) {
  const double s = a + b;
  const double b_part = s - a;
  return {s, (a - (s - b_part)) + (b - b_part)};
}

// Only for |a| >= |b|.
constexpr DoubleDouble quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

// Dekker's product without a fused multiply-add; exact for |a|, |b| < 2^995.
constexpr DoubleDouble two_product(double a, double b) {
  constexpr double SPLITTER = 134217729.0;  // 2^27 + 1
  const double a_scaled = SPLITTER * a;
  const double a_hi = a_scaled - (a_scaled - a);
  const double a_lo = a - a_hi;
  const double b_scaled = SPLITTER * b;
  const double b_hi = b_scaled - (b_scaled - b);
  const double b_lo = b - b_hi;
  const double p = a * b;
  return {p, ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo};
}

constexpr DoubleDouble add(DoubleDouble a, DoubleDouble b) {
  DoubleDouble s = two_sum(a.hi, b.hi);
  const DoubleDouble t = two_sum(a.lo, b.lo);
  s.lo += t.hi;
  s = quick_two_sum(s.hi, s.lo);
  s.lo += t.lo;
  return quick_two_sum(s.hi, s.lo);
}

constexpr DoubleDouble negate(DoubleDouble a) { return {-a.hi, -a.lo}; }

constexpr DoubleDouble multiply(DoubleDouble a, DoubleDouble b) {
  DoubleDouble p = two_product(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return quick_two_sum(p.hi, p.lo);
}

constexpr DoubleDouble multiply(DoubleDouble a, double b) {
  DoubleDouble p = two_product(a.hi, b);
  p.lo += a.lo * b;
  return quick_two_sum(p.hi, p.lo);
}

constexpr DoubleDouble divide(DoubleDouble a, DoubleDouble b) {
  const double q1 = a.hi / b.hi;
  DoubleDouble r = add(a, negate(multiply(b, q1)));
  const double q2 = r.hi / b.hi;
  r = add(r, negate(multiply(b, q2)));
  const double q3 = r.hi / b.hi;
  return add(quick_two_sum(q1, q2), {q3, 0});
}

constexpr DoubleDouble reciprocal_of(double d) { return divide({1, 0}, {d, 0}); }

// ln 2 in three parts; LN2_HI has 42 bits, so n * LN2_HI is exact for |n| < 2048.
constexpr double LN2_HI = 0x1.62e42fefa38p-1;
constexpr double LN2_MID = 0x1.ef35793c7673p-45;
constexpr double LN2_LO = 0x1.f97b57a079a19p-103;
constexpr double INV_LN2 = 0x1.71547652b82fep+0;
constexpr double SQRT2 = 0x1.6a09e667f3bcdp+0;

// n * ln 2 to about 2^-100 relative.
DoubleDouble times_ln2(double n) {
  return add(add({n * LN2_HI, 0}, two_product(n, LN2_MID)), {n * LN2_LO, 0});
}

// x * 2^n, exact while the result is a normal number.
double scaled_by_power_of_two(double x, int n) {
  auto power = [](int e) { return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + e) << 52); };
  while (n > 1023) {
    x *= power(1023);
    n -= 1023;
  }
  while (n < -1022) {
    x *= power(-1022);
    n += 1022;
  }
  return x * power(n);
}

// The double nearest to x.hi + x.lo on the grid that x * 2^n, a subnormal
// when n <= -1022 and x < 1, is rounded to: rounding x.hi first and then its product
// would round twice.
double rounded_for_exponent(DoubleDouble x, int n) {
  if (n > -1022) return x.hi;
  const double quantum = std::bit_cast<double>(static_cast<std::uint64_t>(1023 - 1074 - n) << 52);
  const double shifter = quantum * 0x1p52;  // its ulp is the quantum
  double kept = (x.hi + shifter) - shifter;
  const double rest = (x.hi - kept) + x.lo;
  if (rest > quantum / 2 || (rest == quantum / 2 && std::fmod(kept / quantum, 2) != 0)) kept += quantum;
  if (rest < -quantum / 2 || (rest == -quantum / 2 && std::fmod(kept / quantum, 2) != 0)) kept -= quantum;
  return kept;
}

// log x for finite x > 0.
DoubleDouble log_double_double(double x) {
  int exponent = 0;
  if (x < std::numeric_limits<double>::min()) {  // subnormal: made normal, exactly
    x *= 0x1p54;
    exponent = -54;
  }
  const auto bits = std::bit_cast<std::uint64_t>(x);
  exponent += static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  double m = std::bit_cast<double>((bits & 0x000f'ffff'ffff'ffffull) | (1023ull << 52));  // [1, 2)
  if (m > SQRT2) {
    m *= 0.5;
    ++exponent;
  }
  // log m = log(1 + f) = 2 atanh(s) = 2s (1 + z/3 + z^2/5 + ...), with s = f / (2 + f),
  // z = s^2 <= 0.0295. The series to z^15 reaches 2^-82; its first five levels
  // are carried in double-double, the small tail in double.
  const double f = m - 1;  // exact
  const DoubleDouble s = divide({f, 0}, two_sum(2, f));
  const DoubleDouble z = multiply(s, s);
  double tail = 1.0 / 31;
  for (int j = 14; j >= 5; --j) tail = 1.0 / (2 * j + 1) + z.hi * tail;
  constexpr DoubleDouble NINTH = reciprocal_of(9), SEVENTH = reciprocal_of(7),
                         FIFTH = reciprocal_of(5), THIRD = reciprocal_of(3);
  DoubleDouble series = add(NINTH, multiply(z, tail));
  for (const DoubleDouble& c : {SEVENTH, FIFTH, THIRD}) series = add(c, multiply(z, series));
  series = add({1, 0}, multiply(z, series));
  const DoubleDouble log_m = multiply(multiply(s, series), 2.0);
  return add(times_ln2(exponent), log_m);
}

// exp y, rounded once.
double exp_of_double_double(DoubleDouble y) {
  if (std::isnan(y.hi)) return y.hi;
  if (y.hi > 710) return std::numeric_limits<double>::infinity();
  if (y.hi < -746) return 0;
  // y = n ln 2 + r with |r| <= 0.35; exp r from r / 256, whose series to the
  // 7th power reaches 2^-91, squared eight times.
  const double n = std::floor(y.hi * INV_LN2 + 0.5);
  const DoubleDouble r = add(y, negate(times_ln2(n)));
  const DoubleDouble t = {r.hi * 0x1p-8, r.lo * 0x1p-8};
  const double th = t.hi;
  const double tail = 1.0 / 6 + th * (1.0 / 24 + th * (1.0 / 120 + th * (1.0 / 720 + th * (1.0 / 5040))));
  const DoubleDouble half_plus = add({0.5, 0}, multiply(t, tail));
  DoubleDouble e = add(t, multiply(multiply(t, t), half_plus));  // exp t - 1
  // (1 + e)^2 - 1 = 2e + e^2: the small part keeps its precision.
  for (int i = 0; i < 8; ++i) e = add({2 * e.hi, 2 * e.lo}, multiply(e, e));
  const DoubleDouble result = add({1, 0}, e);
  return scaled_by_power_of_two(rounded_for_exponent(result, static_cast<int>(n)), static_cast<int>(n));
}

}  // namespace

double portable_exp(double x) { return exp_of_double_double({x, 0}); }

double portable_log(double x) {
  if (std::isnan(x) || x < 0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0) return -std::numeric_limits<double>::infinity();
  if (std::isinf(x)) return x;
  return log_double_double(x).hi;
}

double geometric_point(double from, double to, std::int64_t index, std::int64_t last_index) {
  if (index <= 0 || last_index <= 0) return from;
  if (index >= last_index) return to;
  const DoubleDouble log_from = log_double_double(from);
  const DoubleDouble log_ratio = add(log_double_double(to), negate(log_from));
  const DoubleDouble exponent = add(
      log_from, divide(multiply(log_ratio, static_cast<double>(index)), {static_cast<double>(last_index), 0}));
  return exp_of_double_double(exponent);
}

}  // namespace stagesim
