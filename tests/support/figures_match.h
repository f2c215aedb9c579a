#pragma once

#include <cstring>
#include <optional>

#include "analysis/step_metrics.h"

namespace stagesim::testing {

// Equal to the last bit, optional figures present in both or in neither.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

inline bool same_bits(const ResponseFigures& x, const ResponseFigures& y) {
  return same_bits(x.initial, y.initial) && same_bits(x.final, y.final) && same_bits(x.peak, y.peak) &&
         same_bits(x.peak_time_s, y.peak_time_s) &&
         same_bits(x.overshoot_percent, y.overshoot_percent) &&
         same_bits(x.rise_time_s, y.rise_time_s) && same_bits(x.settling_time_s, y.settling_time_s);
}

inline bool same_bits(const RunFigures& a, const RunFigures& b) {
  return a.rows == b.rows && same_bits(a.stage, b.stage) && same_bits(a.nut, b.nut) &&
         same_bits(a.peak_abs_current_a, b.peak_abs_current_a) &&
         same_bits(a.rms_current_a, b.rms_current_a) &&
         same_bits(a.max_deflection_mm, b.max_deflection_mm);
}

}  // namespace stagesim::testing
