#include "batch/sweep_engine.h"

#include "simulation/simulation_run.h"

namespace stagesim {

void RunFiguresCollector::restart(std::optional<double> target_mm) {
  target_mm_ = target_mm;
  final_values_known_ = target_mm.has_value();
  targets_ = target_mm ? FigureTargets{*target_mm, *target_mm} : FigureTargets{};
  result_ = SweepRunResult{};
}

StepAccumulator<double> RunFiguresCollector::start(const ParameterSet& params) const {
  // Before the final values are known, any target serves: that pass's
  // figures are not used.
  return start_step_accumulator(current_row(start_context(params), params), targets_);
}

bool RunFiguresCollector::end_pass(const ParameterSet& params, const RunContext& end,
                                   const StepAccumulator<double>& accumulated) {
  if (const auto divergence = divergence_of(accumulated)) {
    result_.diverged = true;
    result_.divergence = *divergence;
    return false;
  }
  if (!final_values_known_) {
    final_values_known_ = true;
    targets_ = targets_of(std::nullopt, current_row(end, params));
    return true;
  }
  result_.figures = run_figures_of(accumulated);
  // h times the clipped steps, a whole count held as a double.
  result_.figures.current_saturated_s = params.time_step * end.saturated_steps;
  return false;
}

SweepRunResult single_run_result(const ParameterSet& params, std::optional<double> target_mm) {
  RunFiguresCollector collector;
  collector.restart(target_mm);
  RunContext context;
  while (true) {
    StepAccumulator<double> accumulated = collector.start(params);
    run_simulation(
        params, context, [&](const ResultRow&) { return !diverged(accumulated); }, accumulated);
    if (!collector.end_pass(params, context, accumulated)) return collector.result();
  }
}

void add_figures_of_steps(const ParameterSet& params, TableFigures& table) {
  // The currents do not depend on the target: any one saves the second pass.
  const SweepRunResult run = single_run_result(params, 0.0);
  table.figures.current_saturated_s.reset();
  table.kick_line.reset();
  if (run.diverged) return;
  table.figures.current_saturated_s = run.figures.current_saturated_s;
  if (const auto kick = first_step_kick_a(params, run.figures)) table.kick_line = first_step_kick_line(*kick);
}

}  // namespace stagesim
