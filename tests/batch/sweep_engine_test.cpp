#include "batch/sweep_engine.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "tests/support/figures_match.h"
#include "tests/support/stage_fixtures.h"

namespace stagesim {
namespace {

using testing::same_bits;

// Runs of different parameters, step counts and intervals, to share batches.
std::vector<ParameterSet> mixed_runs() {
  std::vector<ParameterSet> runs;
  const int step_counts[] = {0, 1, 7, 333, 2000, 4500};
  const int intervals[] = {1, 3, 10, -4, 0, 1000};
  for (int i = 0; i < 40; ++i) {
    ParameterSet p = testing::base_stage();
    p.feedback_source = i % 3;
    p.position_gain = 5 + i * 0.7;
    p.velocity_gain = 0.02 + 0.01 * (i % 7);
    p.friction_force = (i % 4) * 2.0;
    p.current_offset = (i % 5) * 0.1 - 0.2;
    p.initial_nut_position = 1 + 0.05 * i;
    p.initial_stage_velocity = (i % 2) * 3.0;
    p.step_count = step_counts[i % 6];
    p.output_interval = intervals[(i / 6) % 6];
    runs.push_back(p);
  }
  // Pushed away by a steady current with no control: every row is beyond
  // all before it, too many to decide the figures in one pass.
  ParameterSet runaway = testing::base_stage();
  runaway.position_gain = 0;
  runaway.velocity_gain = 0;
  runaway.current_offset = 0.5;
  runaway.step_count = 4500;
  runaway.output_interval = 1;
  runs.push_back(runaway);
  ParameterSet diverging = testing::base_stage();
  diverging.position_gain = 5e4;  // far past stability
  runs.push_back(diverging);
  ParameterSet broken = testing::base_stage();
  broken.stage_mass = 0;  // non-finite from the first step
  runs.push_back(broken);
  return runs;
}

std::map<std::uint64_t, SweepRunResult> run_batched(const std::vector<ParameterSet>& runs, int lanes) {
  std::map<std::uint64_t, SweepRunResult> results;
  std::uint64_t next = 0;
  std::atomic<bool> stop{false};
  run_in_lanes(
      lanes,
      [&]() -> std::optional<std::uint64_t> {
        if (next >= runs.size()) return std::nullopt;
        return next++;
      },
      [&](std::uint64_t run) { return runs[run]; },
      [&](std::uint64_t run, const SweepRunResult& result) { results[run] = result; }, stop);
  return results;
}

TEST(SweepEngine, EveryLaneGivesTheSingleRunsFiguresBitForBit) {
  const std::vector<ParameterSet> runs = mixed_runs();
  for (const int lanes : {1, 3, 16}) {
    const auto batched = run_batched(runs, lanes);
    ASSERT_EQ(batched.size(), runs.size()) << lanes << " lanes";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const SweepRunResult single = single_run_result(runs[i]);
      const SweepRunResult& lane = batched.at(i);
      ASSERT_EQ(lane.diverged, single.diverged) << "run " << i << ", " << lanes << " lanes";
      if (!single.diverged) {
        EXPECT_TRUE(same_bits(lane.figures, single.figures)) << "run " << i << ", " << lanes << " lanes";
      }
    }
  }
}

TEST(SweepEngine, MarksDivergedRuns) {
  const std::vector<ParameterSet> runs = mixed_runs();
  const auto batched = run_batched(runs, 16);
  EXPECT_TRUE(batched.at(runs.size() - 2).diverged) << "a gain far past stability";
  EXPECT_TRUE(batched.at(runs.size() - 1).diverged) << "a zero mass";
  EXPECT_FALSE(batched.at(4).diverged);
}

TEST(SweepEngine, StopsLoadingRunsOnceStopped) {
  std::atomic<bool> stop{true};
  int loaded = 0;
  run_in_lanes(
      16, [&]() -> std::optional<std::uint64_t> { return loaded++; },
      [&](std::uint64_t) { return testing::base_stage(); },
      [&](std::uint64_t, const SweepRunResult&) { ADD_FAILURE() << "nothing runs"; }, stop);
  EXPECT_EQ(loaded, 0);
}

}  // namespace
}  // namespace stagesim
