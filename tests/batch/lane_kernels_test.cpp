#include "batch/lane_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "simulation/simulation_run.h"
#include "tests/support/figures_match.h"
#include "tests/support/mixed_runs.h"

namespace stagesim {
namespace {

using testing::same_bits;

// Equal to the last bit; NaNs of either sign are one value, as in the tables.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || same_bits(a, b); }

bool same_row(const ResultRow& a, const ResultRow& b) {
  return same_value(a.elapsed_time_s, b.elapsed_time_s) &&
         same_value(a.nut_position_mm, b.nut_position_mm) &&
         same_value(a.stage_position_mm, b.stage_position_mm) &&
         same_value(a.control_current_a, b.control_current_a) &&
         same_value(a.nut_velocity_mm_s, b.nut_velocity_mm_s) &&
         same_value(a.stage_velocity_mm_s, b.stage_velocity_mm_s);
}

// The figures' start for run r: targets that differ from run to run.
StepAccumulator<double> start_figures(const ParameterSet& params, std::size_t r) {
  const double target_mm = 0.01 * static_cast<double>(r % 5) - 0.02;
  return start_step_accumulator(current_row(start_context(params), params), {target_mm, -target_mm});
}

// Feeds runs in order and keeps every row each gives, and its figures.
struct RecordingSource {
  explicit RecordingSource(const std::vector<ParameterSet>& runs_to_feed) : runs(runs_to_feed) {}
  const std::vector<ParameterSet>& runs;
  std::size_t next = 0;
  std::map<std::uint64_t, std::vector<ResultRow>> rows;
  std::map<std::uint64_t, StepAccumulator<double>> figures;
  std::map<std::uint64_t, int> finished_count;
  int stop_after_checks = -1;  // -1: never
  int checks = 0;
  int in_flight = 0, most_in_flight = 0;

  static constexpr bool TAKES_ROWS = true;
  static constexpr bool HANDS_OVER = false;
  std::optional<LaneJob> next_job() {
    if (next >= runs.size()) return std::nullopt;
    const std::uint64_t tag = next;
    most_in_flight = std::max(most_in_flight, ++in_flight);
    return LaneJob{tag, runs[next++]};
  }
  BatchStepObserver<double> start_observer(const LaneJob& job) {
    return start_figures(job.params, job.tag);
  }
  bool accept_row(std::uint64_t tag, const ResultRow& row, const BatchStepObserver<double>&) {
    rows[tag].push_back(row);
    return true;
  }
  void finished(std::uint64_t tag, const RunContext&, const BatchStepObserver<double>& f) {
    ++finished_count[tag];
    --in_flight;
    figures.emplace(tag, f);
  }
  bool stop_requested() { return stop_after_checks >= 0 && checks++ >= stop_after_checks; }
};

struct SingleRun {
  std::vector<ResultRow> rows;
  StepAccumulator<double> figures;
};

SingleRun single_run(const ParameterSet& params, std::size_t r) {
  SingleRun single{{}, start_figures(params, r)};
  RunContext context;
  run_simulation(
      params, context,
      [&](const ResultRow& row) {
        single.rows.push_back(row);
        return true;
      },
      single.figures);
  return single;
}

// Every value of the figures after the last step; a NaN of a diverged run
// is one value, whatever its sign or payload.
std::string accumulator_difference(const StepAccumulator<double>& a, const StepAccumulator<double>& b) {
  std::string differs;
  int member = 0;
  std::apply(
      [&](const auto&... x) {
        std::apply(
            [&](const auto&... y) {
              ((differs += same_value(x, y) ? "" : " member " + std::to_string(member), ++member), ...);
            },
            b.tie_members());
      },
      a.tie_members());
  return differs;
}

// Every row and column of every run, and its figures after the last step.
void expect_single_runs(const RecordingSource& source, const std::vector<SingleRun>& expected,
                        const std::string& where) {
  for (std::size_t r = 0; r < expected.size(); ++r) {
    ASSERT_EQ(source.finished_count.at(r), 1) << "run " << r << ", " << where;
    const std::vector<ResultRow>& got = source.rows.at(r);
    ASSERT_EQ(got.size(), expected[r].rows.size()) << "run " << r << ", " << where;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(same_row(got[i], expected[r].rows[i])) << "run " << r << ", row " << i << ", " << where;
    }
    ASSERT_EQ(accumulator_difference(source.figures.at(r), expected[r].figures), "")
        << "run " << r << ", " << where;
  }
}

// Every variant of this CPU, every batch width, every row and column and the
// figures of every step: a lane is the single run, whatever runs share its
// batch and however the batch narrows as its lanes empty. A width between
// the kernels' holds no more runs than it says.
// With the model options too, in runs that share batches with runs without.
TEST(LaneKernels, EveryLaneOfEveryVariantAndWidthGivesTheSingleRunsRowsAndFiguresBitForBit) {
  const std::pair<const char*, std::vector<ParameterSet>> run_sets[] = {
      {"without options", testing::mixed_runs()},
      {"with options", testing::mixed_runs_with_options()}};
  const std::vector<BatchLaneKernels> variants = supported_lane_kernels();
  ASSERT_FALSE(variants.empty());
  for (const auto& [set_name, runs] : run_sets) {
    std::vector<SingleRun> expected;
    for (std::size_t r = 0; r < runs.size(); ++r) expected.push_back(single_run(runs[r], r));
    for (const BatchLaneKernels& kernels : variants) {
      for (int width = 1; width <= MAX_LANES; ++width) {
        RecordingSource source(runs);
        ASSERT_TRUE(run_lanes<BatchStepObserver>(width, kernels, source));
        const std::string where = std::string(set_name) + ", " + kernels.name + ", width " +
                                  std::to_string(width);
        ASSERT_EQ(source.most_in_flight, std::min<int>(width, static_cast<int>(runs.size())))
            << where;
        expect_single_runs(source, expected, where);
      }
    }
  }
}

// A source whose runs may move between batches is offered free lanes at
// every look; this one gives its first run alone and the others from its
// fourth look on, so that the batch widens again after it narrowed.
struct LateRunsSource : RecordingSource {
  using RecordingSource::RecordingSource;
  static constexpr bool HANDS_OVER = true;
  int looks = 0;
  std::optional<LaneJob> next_job() {
    if (next >= 1 && looks < 4) return std::nullopt;
    return RecordingSource::next_job();
  }
  int lanes_to_hand_over(int, std::int64_t, std::int64_t) {
    ++looks;
    return 0;
  }
  void hand_over(LaneHandover<BatchStepObserver>&&) { ADD_FAILURE() << "nothing is asked to go"; }
  std::optional<LaneHandover<BatchStepObserver>> take_over(int) { return std::nullopt; }
};

TEST(LaneKernels, RunsTakenAtALookWidenTheBatchAndKeepTheSingleRunsRowsAndFigures) {
  const std::vector<ParameterSet> mixed = testing::mixed_runs();
  // Rows at every step of the first, so that it is looked at every step.
  const std::vector<ParameterSet> runs = {mixed[4], mixed[5], mixed[10], mixed[11], mixed[16]};
  ASSERT_EQ(runs[0].output_interval, 1);
  std::vector<SingleRun> expected;
  for (std::size_t r = 0; r < runs.size(); ++r) expected.push_back(single_run(runs[r], r));
  for (const BatchLaneKernels& kernels : supported_lane_kernels()) {
    LateRunsSource source(runs);
    ASSERT_TRUE(run_lanes<BatchStepObserver>(8, kernels, source));
    EXPECT_EQ(source.most_in_flight, 5) << kernels.name;
    expect_single_runs(source, expected, kernels.name);
  }
}

#if defined(STAGESIM_LANE_VARIANTS)
// The vector variants this build has, in the order of their width, each with
// whether this CPU has the instructions it was compiled for.
std::vector<std::pair<std::string, bool>> built_vector_variants() {
  return {{"sse4.1", __builtin_cpu_supports("sse4.1")},
          {"avx2", __builtin_cpu_supports("avx2")},
          {"avx512", __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                         __builtin_cpu_supports("avx512vl")}};
}

// Every variant the CPU can run is offered, so the guard above steps each of
// them; the widest is the one the engine takes. Each has kernels of its own
// (one lane may be shared: it is scalar code in every variant).
TEST(LaneKernels, TheVectorVariantsAreThereWhereTheCpuHasThem) {
  std::vector<std::string> expected{"baseline"};
  for (const auto& [name, cpu_has_it] : built_vector_variants()) {
    if (cpu_has_it) expected.push_back(name);
  }
  const std::vector<BatchLaneKernels> variants = supported_lane_kernels();
  std::vector<std::string> names;
  for (const BatchLaneKernels& k : variants) names.push_back(k.name);
  EXPECT_EQ(names, expected);
  EXPECT_STREQ(best_lane_kernels().name, expected.back().c_str());
  for (std::size_t a = 0; a < variants.size(); ++a) {
    for (std::size_t b = a + 1; b < variants.size(); ++b) {
      for (std::size_t w = 1; w < variants[a].by_width_log2.size(); ++w) {
        EXPECT_NE(variants[a].by_width_log2[w], variants[b].by_width_log2[w])
            << names[a] << " and " << names[b] << ", " << (1 << w) << " lanes";
        EXPECT_NE(variants[a].with_options_by_width_log2[w], variants[b].with_options_by_width_log2[w])
            << names[a] << " and " << names[b] << ", " << (1 << w) << " lanes with options";
      }
    }
  }
}
#endif

// Which variants the guard could not check on this machine, said in the
// test's output and its XML report; a CPU without an instruction set is no
// failure, only a variant left to a machine that has it.
TEST(LaneKernels, SaysWhichVariantsThisMachineCouldNotRun) {
  std::string not_run;
#if defined(STAGESIM_LANE_VARIANTS)
  for (const auto& [name, cpu_has_it] : built_vector_variants()) {
    if (!cpu_has_it) not_run += (not_run.empty() ? "" : " ") + name;
  }
  std::printf("lane variants this CPU could not run: %s\n", not_run.empty() ? "none" : not_run.c_str());
#else
  not_run = "sse4.1 avx2 avx512";
  std::printf("this build has the baseline lane kernels alone (the vector variants are built on "
              "Linux x86-64)\n");
#endif
  RecordProperty("lane_variants_not_run", not_run.empty() ? "none" : not_run);
}

// A stop is seen inside a run far longer than the check interval, before any
// run has ended.
TEST(LaneKernels, AStopIsSeenInsideALongRun) {
  std::vector<ParameterSet> runs(3, testing::base_stage());
  for (ParameterSet& p : runs) {
    p.step_count = 2'000'000'000;
    p.output_interval = 2'000'000'000;
  }
  RecordingSource source(runs);
  source.stop_after_checks = 2;
  EXPECT_FALSE(run_lanes<BatchStepObserver>(4, best_lane_kernels(), source));
  EXPECT_TRUE(source.finished_count.empty());
  for (const auto& [run, rows] : source.rows) {
    EXPECT_EQ(rows.size(), 1u) << "only the first row of run " << run;
  }
}

// Feeds runs in order and notes the steps at which each is looked at.
struct LookingSource {
  static constexpr bool TAKES_ROWS = false;
  static constexpr bool HANDS_OVER = false;
  std::vector<ParameterSet> runs;
  std::size_t next = 0;
  std::map<std::uint64_t, std::vector<long>> looks;  // at these steps of each run
  std::map<std::uint64_t, long> ended_at;

  long step_of(std::uint64_t tag, double elapsed_s) const {
    return std::lround(elapsed_s / runs[tag].time_step);
  }
  std::optional<LaneJob> next_job() {
    if (next >= runs.size()) return std::nullopt;
    const std::uint64_t tag = next++;
    return LaneJob{tag, runs[tag]};
  }
  BatchStepObserver<double> start_observer(const LaneJob& job) {
    return start_figures(job.params, job.tag);
  }
  bool accept_row(std::uint64_t tag, const ResultRow& row, const BatchStepObserver<double>&) {
    looks[tag].push_back(step_of(tag, row.elapsed_time_s));
    return !(tag == 1 && looks[tag].size() == 3);  // run 1 is ended at its third look
  }
  void finished(std::uint64_t tag, const RunContext& end, const BatchStepObserver<double>&) {
    ended_at[tag] = step_of(tag, end.elapsed_time);
  }
  bool stop_requested() const { return false; }
};

// A source that takes no rows is looked at on the batch's own clock, every
// LOOK_STEPS steps, and at each run's end, whatever the runs' row intervals;
// a run it ends takes no step more, and the next run takes its lane.
TEST(LaneKernels, ASourceWithoutRowsIsLookedAtOnTheBatchsClock) {
  static_assert(LOOK_STEPS == 256, "the steps below follow from it");
  LookingSource source;
  for (const int steps : {100, 1000, 1000, 300}) {
    ParameterSet p = testing::base_stage();
    p.step_count = steps;
    p.output_interval = 7;
    source.runs.push_back(p);
  }
  // Two lanes: runs 0 and 1 begin at the batch's step 0, run 2 at its step
  // 100 where run 0 ends, run 3 at 512 where run 1 is ended.
  ASSERT_TRUE(run_lanes<BatchStepObserver>(2, best_lane_kernels(), source));
  using Steps = std::vector<long>;
  EXPECT_EQ(source.looks[0], (Steps{0, 100}));
  EXPECT_EQ(source.looks[1], (Steps{0, 256, 512}));
  EXPECT_EQ(source.looks[2], (Steps{0, 156, 412, 668, 924, 1000}));
  EXPECT_EQ(source.looks[3], (Steps{0, 256, 300}));
  EXPECT_EQ(source.ended_at, (std::map<std::uint64_t, long>{{0, 100}, {1, 512}, {2, 1000}, {3, 300}}));
}

}  // namespace
}  // namespace stagesim
