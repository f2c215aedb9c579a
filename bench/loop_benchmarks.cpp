// The linear loop analysis, which a sweep runs once per run for its CSV
// columns; BM_Sweep_Lanes in stage_benchmarks gives the run it is added to.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "analysis/linear_loop.h"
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

}  // namespace

BENCHMARK_MAIN();
