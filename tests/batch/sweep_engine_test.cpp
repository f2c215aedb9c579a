#include "batch/sweep_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "simulation/simulation_run.h"
#include "tests/support/figures_match.h"
#include "tests/support/mixed_runs.h"

namespace stagesim {
namespace {

// What `stagesim metrics` takes from a table written every step: the rows'
// own doubles, before they are printed; and the clipped steps, which no row
// shows, from the end of that same run.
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
  RunFigures run = run_figures_of(figures.accumulator());
  run.current_saturated_s = params.time_step * context.saturated_steps;
  return run;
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

// Without a delay the plant gets the limited current of each step, which the
// next row shows: a clipped step's row shows the limit itself.
TEST(SweepEngine, TheTimeSaturatedIsTheStepsWhoseCurrentIsAtTheLimit) {
  for (const double limit : {2.5, 40.0, 1e9, 0.0, -3.0, std::nan("")}) {
    ParameterSet p = testing::base_stage();
    p.current_limit = limit;
    p.output_interval = 1;
    std::int64_t at_limit = 0;
    bool first = true;
    RunContext context;
    run_simulation(p, context, [&](const ResultRow& row) {
      // Without a limit (0 or below, NaN) nothing is clipped, though a current may be 0.
      if (!first && limit > 0 && std::fabs(row.control_current_a) == limit) ++at_limit;
      first = false;
      return true;
    });
    const SweepRunResult run = single_run_result(p, 0.0);
    ASSERT_FALSE(run.diverged);
    ASSERT_TRUE(run.figures.current_saturated_s) << limit;
    EXPECT_EQ(*run.figures.current_saturated_s, p.time_step * static_cast<double>(at_limit)) << limit;
    EXPECT_EQ(at_limit > 0, limit == 2.5 || limit == 40.0) << limit;
  }
}

// What a table cannot show, from a run of its parameters at every step.
TEST(SweepEngine, FiguresOfStepsSayTheKickWhereItDoesTheWork) {
  struct Case {
    const char* what;
    std::function<void(ParameterSet&)> change;
    bool kicks;
  };
  const Case cases[] = {
      {"the base", [](ParameterSet&) {}, true},
      {"bumpless", [](ParameterSet& p) { p.bumpless_start = 1; }, false},
      // The plant gets 0 A in the first step; the kick comes later, counted after it.
      {"a delay", [](ParameterSet& p) { p.control_delay_steps = 1; }, false},
      // Clipped, the first step's 25 A is no more than ten times what follows.
      {"a 25 A limit", [](ParameterSet& p) { p.current_limit = 25; }, false},
      {"diverging", [](ParameterSet& p) { p.position_gain = 1e6; }, false},
  };
  for (const Case& c : cases) {
    ParameterSet p = testing::base_stage();
    c.change(p);
    TableFigures table;
    table.kick_line = "stale";
    add_figures_of_steps(p, table);
    const SweepRunResult run = single_run_result(p, 0.0);
    EXPECT_EQ(table.kick_line.has_value(), c.kicks) << c.what;
    EXPECT_EQ(table.figures.current_saturated_s.has_value(), !run.diverged) << c.what;
    if (c.kicks) {
      EXPECT_EQ(*table.kick_line, first_step_kick_line(run.figures.current_peak_abs_a)) << c.what;
      EXPECT_GT(run.figures.current_peak_abs_a, 1000) << c.what;
    }
  }
}

}  // namespace
}  // namespace stagesim
