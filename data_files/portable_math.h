#pragma once

// exp, log and atan2 that give the same bits on every platform. The C library's are
// not correctly rounded everywhere: glibc's and mingw-w64's pow differ in the
// last bit for about one argument in a thousand, which would give a sweep
// other grid values on Windows than on Linux. These use + - * / and exact
// scaling by powers of two only, in double-double arithmetic, and round once
// at the end: the result is the correctly rounded one but in rare cases where
// the exact value lies within about 2^-80 of a halfway point, and the same on
// every IEEE machine whatever it does there.

#include <cstdint>

namespace stagesim {

double portable_exp(double x);
double portable_log(double x);

// atan2 with the C library's quadrants and signed zeros, from + - * / only;
// within an ulp or so of the exact angle, and the same bits everywhere.
double portable_atan2(double y, double x);

// Point index of last_index + 1 geometrically spaced from `from` to `to`
// (both above 0): from * (to / from)^(index / last_index), rounded once.
// The ends are from and to themselves, and the points are monotone in index.
double geometric_point(double from, double to, std::int64_t index, std::int64_t last_index);

}  // namespace stagesim
