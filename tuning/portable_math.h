#pragma once

// exp and log from additions, multiplications, divisions and exact scalings
// alone. The C libraries' exp and log may differ in the last bit between
// platforms, and one bit in a step size sends a search elsewhere: the tuner
// must find the same gains on every platform.

namespace stagesim::tuning {

// e^x within a few units in the last place; 0 and infinity beyond the range
// of doubles.
double portable_exp(double x);

// The natural logarithm of x > 0 within a few units in the last place; -inf
// for 0, NaN below it.
double portable_log(double x);

}  // namespace stagesim::tuning
