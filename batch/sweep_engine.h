#pragma once

// What a batch computes of each run: whether it diverged, else its figures.

#include <optional>

#include "analysis/step_metrics.h"
#include "data_files/parameter_set.h"

namespace stagesim {

// A run whose state turns non-finite or travels beyond this is diverged.
inline constexpr double DIVERGED_POSITION_MM = 1e6;

struct SweepRunResult {
  bool diverged = false;
  RunFigures figures;  // not meaningful when diverged
};

// A run's figures come from one pass as a rule. A response that keeps too
// many candidate rows for it (a slow, monotone one) is made a second time,
// with its ends known from the first.
struct RunFiguresCollector {
  int pass = 1;
  bool diverged = false;
  StreamedRunFigures streamed;
  std::optional<RunFiguresSecondPass> second;

  void restart();
  // False when the run diverged and need not go on.
  bool accept(const ResultRow& row);
  // True when another pass is needed.
  bool end_pass();
  SweepRunResult result() const;
};

// The same figures by the single-run path (run_simulation), for reference.
SweepRunResult single_run_result(const ParameterSet& params);

}  // namespace stagesim
