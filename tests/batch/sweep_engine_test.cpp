#include "batch/sweep_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "simulation/simulation_run.h"
#include "tests/support/figures_match.h"
#include "tests/support/mixed_runs.h"

namespace stagesim {
namespace {

// What `stagesim metrics` takes from a table written every step: the rows'
// own doubles, before they are printed.
RunFigures figures_of_every_row(ParameterSet params, std::optional<double> target_mm) {
  params.output_interval = 1;
  std::vector<ResultRow> rows;
  RunContext context;
  run_simulation(params, context, [&](const ResultRow& row) {
    rows.push_back(row);
    return true;
  });
  RowFigures figures(targets_of(target_mm, rows.back()));
  for (const ResultRow& row : rows) figures.accept(row);
  return run_figures_of(figures.accumulator());
}

// Whatever a run's output interval, its figures are those of every step: the
// figures of its table written with an interval of 1, bit for bit.
TEST(SweepEngine, ARunsFiguresAreThoseOfItsTableWrittenEveryStep) {
  const std::vector<ParameterSet> runs = testing::mixed_runs();
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (const std::optional<double> target_mm : {std::optional<double>(), std::optional(0.0)}) {
      const SweepRunResult result = single_run_result(runs[r], target_mm);
      if (result.diverged) continue;
      EXPECT_EQ(testing::figure_difference(result.figures, figures_of_every_row(runs[r], target_mm)),
                "")
          << "run " << r << (target_mm ? ", target 0" : ", no target");
    }
  }
}

TEST(SweepEngine, WithoutATargetEachResponseIsTakenAgainstItsFinalValue) {
  ParameterSet p = testing::base_stage();
  p.position_gain = 5;
  p.friction_force = 200;  // held short of 0, more than the band's 2 % of the step
  const RunFigures against_final = single_run_result(p).figures;
  const RunFigures against_zero = single_run_result(p, 0.0).figures;
  EXPECT_EQ(against_final.stage.target, against_final.stage.final);
  EXPECT_EQ(against_final.nut.target, against_final.nut.final);
  EXPECT_EQ(against_final.stage.final_error, 0);
  EXPECT_EQ(against_zero.stage.target, 0);
  EXPECT_EQ(against_zero.stage.final_error, against_zero.stage.final);
  EXPECT_GT(std::fabs(against_zero.stage.final), 0.02) << "friction holds it off 0";
  EXPECT_EQ(against_zero.stage.settled, false);
  EXPECT_EQ(against_final.stage.settled, true);
  EXPECT_EQ(against_final.samples, static_cast<std::size_t>(p.step_count) + 1);
}

}  // namespace
}  // namespace stagesim
