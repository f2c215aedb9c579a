#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "analysis/metrics_report.h"
#include "analysis/step_accumulator.h"
#include "analysis/step_metrics.h"

namespace stagesim::testing {

// Equal to the last bit, optional figures present in both or in neither.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

// The first figure whose bits differ, by its CSV name, or "" when none does.
inline std::string figure_difference(const RunFigures& a, const RunFigures& b) {
  if (a.samples != b.samples) return "samples";
  const std::vector<NamedFigure> x = named_figures(a), y = named_figures(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!same_bits(x[i].value, y[i].value)) return x[i].name;
  }
  return "";
}

inline bool same_bits(const RunFigures& a, const RunFigures& b) {
  return figure_difference(a, b).empty();
}

// Every value an accumulator holds, bit for bit.
inline bool same_bits(const StepAccumulator<double>& a, const StepAccumulator<double>& b) {
  bool same = true;
  std::apply(
      [&](const auto&... x) {
        std::apply([&](const auto&... y) { ((same = same && same_bits(x, y)), ...); },
                   b.tie_members());
      },
      a.tie_members());
  return same;
}

}  // namespace stagesim::testing
