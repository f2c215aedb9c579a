// The linear loop analysis beside the sweep run it adds a CSV column to, in
// one run of the benchmark so that the ratio compares like with like.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "analysis/linear_loop.h"
#include "batch/sweep_engine.h"
#include "tests/support/stage_fixtures.h"

namespace {

using namespace stagesim;

ParameterSet loop_case(std::int64_t index) {
  ParameterSet p = testing::base_stage();
  switch (index) {
    case 1:  // the stage fed back: unstable, mildly
      p.feedback_source = 1;
      break;
    case 2:  // no rate term: the loop barely damped
      p.velocity_gain = 0;
      break;
    case 3:  // a resonance damped ten times less
      p.rotary_damping = 0.1;
      p.position_gain = 2;
      p.velocity_gain = 0.01;
      break;
    default:
      break;
  }
  return p;
}

// Poles, modes and every margin of one parameter set, from its parameters.
void BM_LoopAnalysis(benchmark::State& state) {
  const ParameterSet params = loop_case(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(analyse_loop(params));
}
BENCHMARK(BM_LoopAnalysis)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// What a sweep adds to each of its runs.
void BM_LoopFigures(benchmark::State& state) {
  const ParameterSet params = loop_case(0);
  for (auto _ : state) benchmark::DoNotOptimize(loop_figures(params));
}
BENCHMARK(BM_LoopFigures)->Unit(benchmark::kMicrosecond);

// One sweep run of the base stage (its 10,000 steps) on one core, in a full
// batch of lanes.
void BM_SweepRun(benchmark::State& state) {
  constexpr int RUNS = 64;
  std::atomic<bool> stop{false};
  for (auto _ : state) {
    std::uint64_t next = 0;
    run_in_lanes(
        BATCH_LANES,
        [&]() -> std::optional<std::uint64_t> {
          if (next >= RUNS) return std::nullopt;
          return next++;
        },
        [&](std::uint64_t run) {
          ParameterSet p = testing::base_stage();
          p.position_gain = 10 + static_cast<double>(run) * 0.25;
          return p;
        },
        [](std::uint64_t, const SweepRunResult& result) { benchmark::DoNotOptimize(result); }, stop);
  }
  state.counters["s_per_run"] = benchmark::Counter(
      RUNS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SweepRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
