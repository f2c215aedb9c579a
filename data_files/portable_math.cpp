#include "data_files/portable_math.h"

#include <bit>
#include <cmath>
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

// To about 2^-104 relative: one correction of the double quotient.
constexpr DoubleDouble divide(DoubleDouble a, DoubleDouble b) {
  const double q1 = a.hi / b.hi;
  const DoubleDouble r = add(a, negate(multiply(b, q1)));
  return quick_two_sum(q1, r.hi / b.hi);
}

constexpr DoubleDouble reciprocal_of(double d) { return divide({1, 0}, {d, 0}); }

// ln 2 in three parts; LN2_HI has 35 bits, so n * LN2_HI is exact for |n| < 2^18.
constexpr double LN2_HI = 0x1.62e42fef8p-1;
constexpr double LN2_MID = 0x1.1cf79abc9e3b4p-36;
constexpr double LN2_LO = -0x1.9ff0342542fc3p-90;
constexpr double SIXTY_FOUR_OVER_LN2 = 0x1.71547652b82fep+6;

// Tables of double-doubles, each entry the exact value rounded to 106 bits
// (from 70-digit decimal arithmetic): 2^(j/64), and log(1 + j/64).
constexpr DoubleDouble EXP2_OF_SIXTY_FOURTHS[64] = {
    {0x1.0000000000000p+0, 0},
    {0x1.02c9a3e778061p+0, -0x1.19083535b085dp-56},
    {0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55},
    {0x1.0874518759bc8p+0, 0x1.186be4bb284ffp-57},
    {0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54},
    {0x1.0e3ec32d3d1a2p+0, 0x1.03a1727c57b53p-59},
    {0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54},
    {0x1.1429aaea92de0p+0, -0x1.32fbf9af1369ep-54},
    {0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55},
    {0x1.1a35beb6fcb75p+0, 0x1.e5b4c7b4968e4p-55},
    {0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54},
    {0x1.2063b88628cd6p+0, 0x1.dc775814a8495p-55},
    {0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54},
    {0x1.26b4565e27cddp+0, 0x1.2bd339940e9d9p-55},
    {0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55},
    {0x1.2d285a6e4030bp+0, 0x1.0024754db41d5p-54},
    {0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55},
    {0x1.33c08b26416ffp+0, 0x1.32721843659a6p-54},
    {0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54},
    {0x1.3a7db34e59ff7p+0, -0x1.5e436d661f5e3p-56},
    {0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55},
    {0x1.4160a21f72e2ap+0, -0x1.ef3691c309278p-58},
    {0x1.44e086061892dp+0, 0x1.89b7a04ef80d0p-59},
    {0x1.486a2b5c13cd0p+0, 0x1.3c1a3b69062f0p-56},
    {0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56},
    {0x1.4f9b2769d2ca7p+0, -0x1.4b309d25957e3p-54},
    {0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55},
    {0x1.56f4736b527dap+0, 0x1.9bb2c011d93adp-54},
    {0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54},
    {0x1.5e76f15ad2148p+0, 0x1.ba6f93080e65ep-54},
    {0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54},
    {0x1.6623882552225p+0, -0x1.bb60987591c34p-54},
    {0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54},
    {0x1.6dfb23c651a2fp+0, -0x1.bbe3a683c88abp-57},
    {0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55},
    {0x1.75feb564267c9p+0, -0x1.0245957316dd3p-54},
    {0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55},
    {0x1.7e2f336cf4e62p+0, 0x1.05d02ba15797ep-56},
    {0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54},
    {0x1.868d99b4492edp+0, -0x1.fc6f89bd4f6bap-54},
    {0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54},
    {0x1.8f1ae99157736p+0, 0x1.5cc13a2e3976cp-55},
    {0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57},
    {0x1.97d829fde4e50p+0, -0x1.d185b7c1b85d1p-54},
    {0x1.9c49182a3f090p+0, 0x1.c7c46b071f2bep-56},
    {0x1.a0c667b5de565p+0, -0x1.359495d1cd533p-54},
    {0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54},
    {0x1.a9e6b5579fdbfp+0, 0x1.0fac90ef7fd31p-54},
    {0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54},
    {0x1.b33a2b84f15fbp+0, -0x1.2805e3084d708p-57},
    {0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56},
    {0x1.bcc1e904bc1d2p+0, 0x1.23dd07a2d9e84p-55},
    {0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55},
    {0x1.c67f12e57d14bp+0, 0x1.2884dff483cadp-54},
    {0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56},
    {0x1.d072d4a07897cp+0, -0x1.cbc3743797a9cp-54},
    {0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55},
    {0x1.da9e603db3285p+0, 0x1.c2300696db532p-54},
    {0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54},
    {0x1.e502ee78b3ff6p+0, 0x1.39e8980a9cc8fp-55},
    {0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54},
    {0x1.efa1bee615a27p+0, 0x1.dc7f486a4b6b0p-54},
    {0x1.f50765b6e4540p+0, 0x1.9d3e12dd8a18bp-54},
    {0x1.fa7c1819e90d8p+0, 0x1.74853f3a5931ep-55},
};
constexpr DoubleDouble LOG_OF_ONE_PLUS_SIXTY_FOURTHS[64] = {
    {0, 0},
    {0x1.fc0a8b0fc03e4p-7, -0x1.83092c59642a1p-62},
    {0x1.f829b0e783300p-6, 0x1.33e3f04f1ef23p-60},
    {0x1.77458f632dcfcp-5, 0x1.18d3ca87b9296p-59},
    {0x1.f0a30c01162a6p-5, 0x1.85f325c5bbacdp-59},
    {0x1.341d7961bd1d1p-4, -0x1.b599f227becbbp-58},
    {0x1.6f0d28ae56b4cp-4, -0x1.906d99184b992p-58},
    {0x1.a926d3a4ad563p-4, 0x1.942f48aa70ea9p-58},
    {0x1.e27076e2af2e6p-4, -0x1.61578001e0162p-60},
    {0x1.0d77e7cd08e59p-3, 0x1.9a5dc5e9030acp-57},
    {0x1.29552f81ff523p-3, 0x1.301771c407dbfp-57},
    {0x1.44d2b6ccb7d1ep-3, 0x1.9f4f6543e1f88p-57},
    {0x1.5ff3070a793d4p-3, -0x1.bc60efafc6f6ep-58},
    {0x1.7ab890210d909p-3, 0x1.be36b2d6a0608p-59},
    {0x1.9525a9cf456b4p-3, 0x1.d904c1d4e2e26p-57},
    {0x1.af3c94e80bff3p-3, -0x1.398cff3641985p-58},
    {0x1.c8ff7c79a9a22p-3, -0x1.4f689f8434012p-57},
    {0x1.e27076e2af2e6p-3, -0x1.61578001e0162p-59},
    {0x1.fb9186d5e3e2bp-3, -0x1.caaae64f21acbp-57},
    {0x1.0a324e27390e3p-2, 0x1.7dcfde8061c03p-56},
    {0x1.1675cababa60ep-2, 0x1.ce63eab883717p-61},
    {0x1.22941fbcf7966p-2, -0x1.76f5eb09628afp-56},
    {0x1.2e8e2bae11d31p-2, -0x1.8f4cdb95ebdf9p-56},
    {0x1.3a64c556945eap-2, -0x1.c68651945f97cp-57},
    {0x1.4618bc21c5ec2p-2, 0x1.f42decdeccf1dp-56},
    {0x1.51aad872df82dp-2, 0x1.3927ac19f55e3p-59},
    {0x1.5d1bdbf5809cap-2, 0x1.4236383dc7fe1p-56},
    {0x1.686c81e9b14afp-2, -0x1.ddea0f7f58e3dp-57},
    {0x1.739d7f6bbd007p-2, -0x1.8c76ceb014b04p-56},
    {0x1.7eaf83b82afc3p-2, 0x1.92ce979ed2950p-56},
    {0x1.89a3386c1425bp-2, -0x1.29639dfbbf0fbp-56},
    {0x1.947941c2116fbp-2, -0x1.16cc8bae0bbe4p-56},
    {0x1.9f323ecbf984cp-2, -0x1.a92e513217f5cp-59},
    {0x1.a9cec9a9a084ap-2, -0x1.cadec02b436afp-56},
    {0x1.b44f77bcc8f63p-2, -0x1.cd04495459c78p-56},
    {0x1.beb4d9da71b7cp-2, -0x1.0f3c590a887cap-59},
    {0x1.c8ff7c79a9a22p-2, -0x1.4f689f8434012p-56},
    {0x1.d32fe7e00ebd5p-2, 0x1.877b232fafa37p-56},
    {0x1.dd46a04c1c4a1p-2, -0x1.0467656d8b892p-56},
    {0x1.e744261d68788p-2, -0x1.c825c90c344b9p-58},
    {0x1.f128f5faf06edp-2, -0x1.328df13bb38c3p-56},
    {0x1.faf588f78f31fp-2, -0x1.328260d8abca0p-57},
    {0x1.02552a5a5d0ffp-1, -0x1.cb1cb51408c00p-56},
    {0x1.0723e5c1cdf40p-1, 0x1.395e58e2445bbp-55},
    {0x1.0be72e4252a83p-1, -0x1.259da11330801p-55},
    {0x1.109f39e2d4c97p-1, -0x1.0e09b27a4373ap-60},
    {0x1.154c3d2f4d5eap-1, -0x1.59c33171a6876p-55},
    {0x1.19ee6b467c96fp-1, -0x1.9d1a11443f10cp-56},
    {0x1.1e85f5e7040d0p-1, 0x1.ef62cd2f9f1e3p-56},
    {0x1.23130d7bebf43p-1, -0x1.f48725e374d6ep-55},
    {0x1.2795e1289b11bp-1, -0x1.487c0c246978ep-57},
    {0x1.2c0e9ed448e8cp-1, -0x1.1a158f3917586p-55},
    {0x1.307d7334f10bep-1, 0x1.fb590a1f566dap-57},
    {0x1.34e289d9ce1d3p-1, 0x1.6eb92d885ce4fp-57},
    {0x1.393e0d3562a1ap-1, -0x1.58eef67f2483ap-55},
    {0x1.3d9026a7156fbp-1, -0x1.6fef670bd4b62p-55},
    {0x1.41d8fe84672aep-1, 0x1.9192f30bd1806p-55},
    {0x1.4618bc21c5ec2p-1, 0x1.f42decdeccf1dp-55},
    {0x1.4a4f85db03ebbp-1, 0x1.13dfa3d3761b6p-60},
    {0x1.4e7d811b75bb1p-1, -0x1.8d3d9ea6e9ea9p-55},
    {0x1.52a2d265bc5abp-1, -0x1.1883750ea4d0ap-57},
    {0x1.56bf9d5b3f399p-1, 0x1.0471885cd8ff3p-55},
    {0x1.5ad404c359f2dp-1, -0x1.35955683f7196p-59},
    {0x1.5ee02a9241675p-1, 0x1.c358257f49082p-55},
};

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
  // m = c (1 + t) with c = 1 + j/64 the nearest; next to 2, c = 2 is taken
  // as 2 * 1 rather than as a table entry, so that log x just below 1 does
  // not come out of -ln 2 + ln 2.
  int j = static_cast<int>((m - 1) * 64 + 0.5);
  if (j == 64) {
    m *= 0.5;
    ++exponent;
    j = 0;
  }
  const double c = 1 + j / 64.0;
  // log(m / c) = 2 atanh(s) = 2s (1 + z/3 + z^2/5 + ...) with s = (m - c) / (m + c),
  // |s| <= 2^-8, z = s^2: to z^5 the series reaches 2^-99; its first two
  // levels are carried in double-double, the small tail in double.
  const DoubleDouble s = divide({m - c, 0}, two_sum(m, c));  // m - c is exact
  const DoubleDouble z = multiply(s, s);
  const double tail = 1.0 / 5 + z.hi * (1.0 / 7 + z.hi * (1.0 / 9 + z.hi * (1.0 / 11)));
  constexpr DoubleDouble THIRD = reciprocal_of(3);
  const DoubleDouble series = add({1, 0}, multiply(z, add(THIRD, multiply(z, tail))));
  const DoubleDouble log_m_over_c = multiply(multiply(s, series), 2.0);
  return add(add(times_ln2(exponent), LOG_OF_ONE_PLUS_SIXTY_FOURTHS[j]), log_m_over_c);
}

// exp y, rounded once.
double exp_of_double_double(DoubleDouble y) {
  if (std::isnan(y.hi)) return y.hi;
  if (y.hi > 710) return std::numeric_limits<double>::infinity();
  if (y.hi < -746) return 0;
  // y = (64n + j) ln 2 / 64 + r with |r| <= ln 2 / 128, so exp y = 2^n 2^(j/64) exp r;
  // exp r - 1 by its series to r^8, which reaches 2^-86, the first three
  // levels in double-double.
  const double sixty_fourths = std::floor(y.hi * SIXTY_FOUR_OVER_LN2 + 0.5);
  const DoubleDouble r = add(y, negate(times_ln2(sixty_fourths * 0x1p-6)));  // exact scaling
  const int j = static_cast<int>(sixty_fourths - 64 * std::floor(sixty_fourths / 64));
  const int n = static_cast<int>((sixty_fourths - j) / 64);
  const double rh = r.hi;
  const double tail = 1.0 / 24 + rh * (1.0 / 120 + rh * (1.0 / 720 + rh * (1.0 / 5040 + rh * (1.0 / 40320))));
  constexpr DoubleDouble SIXTH = reciprocal_of(6);
  const DoubleDouble half_plus = add({0.5, 0}, multiply(r, add(SIXTH, multiply(r, tail))));
  const DoubleDouble e = add(r, multiply(multiply(r, r), half_plus));  // exp r - 1
  const DoubleDouble table = EXP2_OF_SIXTY_FOURTHS[j];
  const DoubleDouble result = add(table, multiply(table, e));
  return scaled_by_power_of_two(rounded_for_exponent(result, n), n);
}

// atan(k/8), rounded, for k = 0 to 8 (from 60-digit decimal arithmetic).
constexpr double ATAN_OF_EIGHTHS[9] = {
    0,
    0x1.fd5ba9aac2f6ep-4,
    0x1.f5b75f92c80ddp-3,
    0x1.6f61941e4def1p-2,
    0x1.dac670561bb4fp-2,
    0x1.1e00babdefeb4p-1,
    0x1.4978fa3269ee1p-1,
    0x1.700a7c5784634p-1,
    0x1.921fb54442d18p-1,
};
constexpr double HALF_PI_HI = 0x1.921fb54442d18p+0;
constexpr double HALF_PI_LO = 0x1.1a62633145c07p-54;
constexpr double PI_HI = 0x1.921fb54442d18p+1;
constexpr double PI_LO = 0x1.1a62633145c07p-53;

// atan q for q in [0, 1]: atan c + atan r with c = k/8 the nearest and
// r = (q - c) / (1 + q c), |r| <= 1/16, whose series to r^13 reaches 2^-66.
double atan_of_unit(double q) {
  const int k = static_cast<int>(q * 8 + 0.5);
  const double c = k / 8.0;
  const double r = (q - c) / (1 + q * c);
  const double z = r * r;
  const double series =
      z * (-1.0 / 3 + z * (1.0 / 5 + z * (-1.0 / 7 + z * (1.0 / 9 + z * (-1.0 / 11 + z * (1.0 / 13))))));
  return ATAN_OF_EIGHTHS[k] + (r + r * series);
}

}  // namespace

double portable_exp(double x) { return exp_of_double_double({x, 0}); }

double portable_atan2(double y, double x) {
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  const double ay = std::fabs(y);
  const double ax = std::fabs(x);
  double angle;  // of (|x|, |y|), in [0, pi/2]
  if (std::isinf(ax) && std::isinf(ay)) {
    angle = HALF_PI_HI / 2;
  } else if (ay <= ax) {
    angle = ax == 0 ? 0 : atan_of_unit(ay / ax);
  } else {
    angle = (HALF_PI_HI - atan_of_unit(ax / ay)) + HALF_PI_LO;
  }
  if (std::signbit(x)) angle = (PI_HI - angle) + PI_LO;
  return std::signbit(y) ? -angle : angle;
}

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
