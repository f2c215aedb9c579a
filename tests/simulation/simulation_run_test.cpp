#include "simulation/simulation_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/stage_fixtures.h"

namespace stagesim {
namespace {

ParameterSet small_stage(int step_count, int output_interval) {
  ParameterSet p = testing::base_stage();
  p.time_step = 0.125;  // exact in binary: a row's time tells its step
  p.step_count = step_count;
  p.output_interval = output_interval;
  return p;
}

std::vector<ResultRow> rows_of(const ParameterSet& params, RunContext& context) {
  std::vector<ResultRow> rows;
  run_simulation(params, context, [&](const ResultRow& row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

TEST(RunSimulation, WritesRowsAtTheIntervalAndOnceAtTheEnd) {
  struct Case {
    int step_count;
    int output_interval;
    std::vector<int> row_steps;
  };
  const Case cases[] = {
      {10, 5, {0, 5, 10}},
      {10, 3, {0, 3, 6, 9, 10}},
      {10, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {10, 10, {0, 10}},
      {10, 20, {0, 10}},
      {0, 5, {0}},
      {-4, 5, {0}},
      {10, -3, {0, 3, 6, 9, 10}},  // a truncating remainder: the absolute value
      {4, 0, {0, 1, 2, 3, 4}},     // no interval: every step
      {3, -2147483647 - 1, {0, 3}},
  };
  for (const Case& c : cases) {
    RunContext context;
    const ParameterSet params = small_stage(c.step_count, c.output_interval);
    std::vector<int> steps;
    for (const ResultRow& row : rows_of(params, context)) {
      steps.push_back(static_cast<int>(row.elapsed_time_s / 0.125));
    }
    EXPECT_EQ(steps, c.row_steps) << c.step_count << " steps, interval " << c.output_interval;
    EXPECT_EQ(scheduled_row_count(params), static_cast<std::int64_t>(c.row_steps.size()))
        << c.step_count << " steps, interval " << c.output_interval;
  }
}

TEST(RunSimulation, FirstRowIsTheInitialStateWithNoCurrent) {
  ParameterSet p = small_stage(3, 1);
  p.initial_nut_position = 2.5;
  p.initial_nut_velocity = -1.25;
  p.initial_stage_position = 2.25;
  p.initial_stage_velocity = 0.5;
  RunContext context;
  context.control_current = 99;  // left from an earlier run
  const ResultRow first = rows_of(p, context).front();
  EXPECT_EQ(first.elapsed_time_s, 0);
  EXPECT_DOUBLE_EQ(first.nut_position_mm, 2.5);
  EXPECT_DOUBLE_EQ(first.nut_velocity_mm_s, -1.25);
  EXPECT_EQ(first.stage_position_mm, 2.25);
  EXPECT_EQ(first.stage_velocity_mm_s, 0.5);
  EXPECT_EQ(first.control_current_a, 0);
}

TEST(RunSimulation, ARepeatedRunGivesTheSameRows) {
  ParameterSet p = small_stage(200, 7);
  p.time_step = 1e-5;
  RunContext context;
  const std::vector<ResultRow> first = rows_of(p, context);
  const std::vector<ResultRow> second = rows_of(p, context);
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(std::memcmp(&first[i], &second[i], sizeof(ResultRow)), 0) << "row " << i;
  }
}

TEST(RunSimulation, StopsWhenTheSinkRefuses) {
  RunContext context;
  int accepted = 0;
  const bool complete = run_simulation(small_stage(100, 1), context, [&](const ResultRow&) {
    return ++accepted < 3;
  });
  EXPECT_FALSE(complete);
  EXPECT_EQ(accepted, 3);
}

}  // namespace
}  // namespace stagesim
