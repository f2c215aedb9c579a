#pragma once

// What a batch computes of each run: whether and when it diverged, else its
// figures from every step.

#include <optional>

#include "analysis/metrics_report.h"
#include "analysis/step_metrics.h"
#include "data_files/parameter_set.h"
#include "simulation/stage_state.h"

namespace stagesim {

struct SweepRunResult {
  bool diverged = false;
  Divergence divergence;  // only when diverged
  RunFigures figures;     // not meaningful when diverged
};

// A run's figures pass by pass. With a target the first pass gives them all.
// Without one each response's final value is the target, so a first pass
// finds it and a second takes the figures against it: twice the steps.
class RunFiguresCollector {
 public:
  void restart(std::optional<double> target_mm);
  // The accumulator the next pass starts with.
  StepAccumulator<double> start(const ParameterSet& params) const;
  // True when another pass is needed.
  bool end_pass(const ParameterSet& params, const RunContext& end,
                const StepAccumulator<double>& accumulated);
  const SweepRunResult& result() const { return result_; }

 private:
  bool final_values_known_ = false;
  std::optional<double> target_mm_;
  FigureTargets targets_;
  SweepRunResult result_;
};

// The same figures by the single-run path (run_simulation), for reference.
SweepRunResult single_run_result(const ParameterSet& params,
                                 std::optional<double> target_mm = std::nullopt);

// What a table of the run of params cannot show, taken from a run of params
// at every step, as a sweep takes it: its current_saturated_s and the first
// step's kick line. A run that diverged gives neither.
void add_figures_of_steps(const ParameterSet& params, TableFigures& table);

}  // namespace stagesim
