// The step, the row and whole runs: the product's fast path beside the
// literal baseline, in one run of the benchmark so that ratios compare like
// with like.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "batch/batch_engine.h"
#include "batch/lane_kernels.h"
#include "data_files/portable_math.h"
#include "bench/lanes_without_figures.h"
#include "bench/literal_baseline.h"
#include "data_files/file_io.h"
#include "data_files/parameter_file.h"
#include "data_files/result_table.h"
#include "run_control/run_request.h"
#include "simulation/simulation_run.h"
#include "simulation/stage_model.h"
#include "tests/support/stage_fixtures.h"

namespace {

using namespace stagesim;

#ifdef _WIN32
constexpr const char* DISCARD_PATH = "NUL";
#else
constexpr const char* DISCARD_PATH = "/dev/null";
#endif

ParameterSet bench_stage(int step_count, int output_interval) {
  ParameterSet p = testing::base_stage();
  p.step_count = step_count;
  p.output_interval = output_interval;
  return p;
}

// Latency of one operation in a dependent chain: the inputs of the step's
// critical-path bound (bench/critical_path.py). Operands come through
// volatiles so that nothing is folded.
constexpr int CHAIN_LENGTH = 1000;
volatile double chain_operand_one = 1.0000000001;
volatile double chain_operand_tiny = 1e-30;

void report_chain(benchmark::State& state, int chain_ops) {
  state.counters["ns_per_op"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * chain_ops,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A divider's latency can depend on its operands, so the chains divide by the
// step's own divisors (2 pi, the inertia sum, the mass, 6, the resolution, the
// time step), one chain each; d / v keeps the magnitude from drifting.
volatile double chain_divisors[] = {PI_VALUE * 2, 0.1, 0.005, 6, 0.000628318530717958, 1e-5};
void BM_Latency_Div(benchmark::State& state) {
  for (auto _ : state) {
    for (const double divisor : chain_divisors) {
      const double d = divisor;
      double value = 1.5;
      for (int i = 0; i < CHAIN_LENGTH; ++i) value = d / value;
      benchmark::DoNotOptimize(value);
    }
  }
  report_chain(state, CHAIN_LENGTH * 6);
}
void BM_Latency_Mul(benchmark::State& state) {
  const double m = chain_operand_one;
  for (auto _ : state) {
    double value = 1.5;
    for (int i = 0; i < CHAIN_LENGTH; ++i) value = value * m;
    benchmark::DoNotOptimize(value);
  }
  report_chain(state, CHAIN_LENGTH);
}
void BM_Latency_Add(benchmark::State& state) {
  const double a = chain_operand_tiny;
  for (auto _ : state) {
    double value = 1.5;
    for (int i = 0; i < CHAIN_LENGTH; ++i) value = value + a;
    benchmark::DoNotOptimize(value);
  }
  report_chain(state, CHAIN_LENGTH);
}
// floor as the step's sensor uses it, plus one addition (subtract Add's figure).
void BM_Latency_FloorAdd(benchmark::State& state) {
  const double a = chain_operand_tiny;
  for (auto _ : state) {
    double value = 1.5;
    for (int i = 0; i < CHAIN_LENGTH; ++i) value = std::floor(value) + a;
    benchmark::DoNotOptimize(value);
  }
  report_chain(state, CHAIN_LENGTH);
}
#if defined(__GNUC__) && defined(__x86_64__)
// How many independent divisions the divider finishes per second, in vectors
// of DOUBLES as the lanes of a variant that wide issue them: with the step's
// 22 divisions this bounds a lane step from below, whatever else it does.
template <int DOUBLES>
[[gnu::always_inline]] inline void divide_independent_chains(benchmark::State& state) {
  using Doubles = typename lane_chunk::Types<DOUBLES>::Values;  // the compiler's vector type
  constexpr int CHAINS = 8;  // enough to cover the divider's latency
  Doubles values[CHAINS];
  const double operands[] = {chain_divisors[1], chain_divisors[2], chain_divisors[4], chain_divisors[5]};
  Doubles divisors;
  for (int i = 0; i < DOUBLES; ++i) divisors[i] = operands[i % 4];
  for (auto _ : state) {
    // Different starts, so no two chains can be merged.
    for (int c = 0; c < CHAINS; ++c) values[c] = Doubles{} + 1.5 + chain_operand_one * c;
    for (int i = 0; i < CHAIN_LENGTH; ++i) {
      for (Doubles& v : values) v = divisors / v;
    }
    benchmark::DoNotOptimize(values);
  }
  report_chain(state, CHAIN_LENGTH * CHAINS * DOUBLES);
}
void divide_in_128_bits(benchmark::State& state) { divide_independent_chains<2>(state); }
__attribute__((target("avx"))) void divide_in_256_bits(benchmark::State& state) {
  divide_independent_chains<4>(state);
}
__attribute__((target("avx512f"))) void divide_in_512_bits(benchmark::State& state) {
  divide_independent_chains<8>(state);
}
// The argument is the vectors' width in bits: 128 for the baseline and
// SSE4.1 lanes, 256 for AVX2, 512 for AVX-512.
void BM_Throughput_Div_Lanes(benchmark::State& state) {
  switch (state.range(0)) {
    case 128:
      divide_in_128_bits(state);
      break;
    case 256:
      if (__builtin_cpu_supports("avx")) {
        divide_in_256_bits(state);
      } else {
        state.SkipWithError("no AVX on this CPU");
      }
      break;
    case 512:
      if (__builtin_cpu_supports("avx512f")) {
        divide_in_512_bits(state);
      } else {
        state.SkipWithError("no AVX-512 on this CPU");
      }
      break;
  }
}
BENCHMARK(BM_Throughput_Div_Lanes)->Arg(128)->Arg(256)->Arg(512);
#endif

BENCHMARK(BM_Latency_Div);
BENCHMARK(BM_Latency_Mul);
BENCHMARK(BM_Latency_Add);
BENCHMARK(BM_Latency_FloorAdd);

template <void (*Step)(RunContext&, const ParameterSet&)>
void step_benchmark(benchmark::State& state) {
  const ParameterSet params = bench_stage(0, 1);
  RunContext context;
  context.state = initial_state(params);
  for (auto _ : state) {
    context.sensor_count = sample_sensor(context.state, params);
    Step(context, params);
    context.previous_sensor_count = context.sensor_count;
    benchmark::DoNotOptimize(context.state);
  }
  state.counters["ns_per_step"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Step_Fast(benchmark::State& state) { step_benchmark<rk4_step>(state); }
void BM_Step_Literal(benchmark::State& state) { step_benchmark<bench::literal_rk4_step>(state); }
BENCHMARK(BM_Step_Fast);
BENCHMARK(BM_Step_Literal);

ResultRow sample_row(int i) {
  return {i * 1e-5, 0.952897 - i * 1e-7, 0.9998605, 18.173485 + i * 1e-3, -488.738931, -4.398854};
}

void BM_Row_Fast(benchmark::State& state) {
  char buffer[RESULT_ROW_MAX_CHARS];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_result_row(buffer, sample_row(i++ & 1023)));
    benchmark::ClobberMemory();
  }
}
void BM_Row_Snprintf(benchmark::State& state) {
  char buffer[256];
  int i = 0;
  for (auto _ : state) {
    const ResultRow row = sample_row(i++ & 1023);
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%f\t%f\t%f\t%f\t%f\t%f\r\n",
                                           row.elapsed_time_s, row.nut_position_mm,
                                           row.stage_position_mm, row.control_current_a,
                                           row.nut_velocity_mm_s, row.stage_velocity_mm_s));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Row_Fast);
BENCHMARK(BM_Row_Snprintf);

// Whole runs into a discarded sink: state.range(0) steps, a row every range(1).
void BM_Run_Fast(benchmark::State& state) {
  const ParameterSet params =
      bench_stage(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const FileHandle sink = open_binary_file(DISCARD_PATH, "wb");
  RunContext context;
  for (auto _ : state) {
    if (write_result_table(params, context, sink.get(), DISCARD_PATH)) state.SkipWithError("write");
  }
  state.counters["ns_per_step"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_Run_Literal(benchmark::State& state) {
  const ParameterSet params =
      bench_stage(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const FileHandle sink = open_binary_file(DISCARD_PATH, "wb");
  RunContext context;
  for (auto _ : state) bench::literal_run(params, context, sink.get());
  state.counters["ns_per_step"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Run_Fast)
    ->Args({1'000'000, 1})
    ->Args({2'000'000, 2'000'000})
    ->Args({10'000'000, 10'000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run_Literal)->Args({1'000'000, 1})->Args({10'000'000, 10'000})->Unit(benchmark::kMillisecond);

// The example's run with its rows' doubles kept in six columns of
// uninitialised memory, as the Python module keeps them: the in-process time
// stagesim.run is held against (bench/python_module.py).
void BM_ExampleRunIntoColumns(benchmark::State& state) {
  ParameterSet params;
  if (load_parameter_file(STAGESIM_EXAMPLE_PARAMS, params)) {
    state.SkipWithError("cannot read the example");
    return;
  }
  for (auto _ : state) {
    const auto rows = static_cast<std::size_t>(scheduled_row_count(params));
    std::array<std::unique_ptr<double[]>, 6> columns;
    for (auto& column : columns) column.reset(new double[rows]);
    std::size_t filled = 0;
    RunContext context;
    run_simulation(params, context, [&](const ResultRow& row) {
      columns[0][filled] = row.elapsed_time_s;
      columns[1][filled] = row.nut_position_mm;
      columns[2][filled] = row.stage_position_mm;
      columns[3][filled] = row.control_current_a;
      columns[4][filled] = row.nut_velocity_mm_s;
      columns[5][filled] = row.stage_velocity_mm_s;
      ++filled;
      return true;
    });
    benchmark::DoNotOptimize(columns);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ExampleRunIntoColumns)->Unit(benchmark::kMicrosecond);

// A sweep's throughput on one core: runs advanced side by side in lanes,
// their figures taken at every step against a target, in one pass. The
// counter counts each run's own steps once.
void sweep_lanes(benchmark::State& state, std::optional<double> target_mm) {
  const int lanes = static_cast<int>(state.range(0));
  constexpr int RUNS = 64;
  constexpr int STEPS = 20000;
  std::vector<ParameterSet> runs;
  for (int run = 0; run < RUNS; ++run) {
    ParameterSet p = bench_stage(STEPS, 1000);
    p.position_gain = 10 + static_cast<double>(run) * 0.25;
    runs.push_back(p);
  }
  std::atomic<bool> stop{false};
  BatchEngine engine(BatchEngineOptions{1, lanes, nullptr});
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.run_batch(runs, stop, target_mm));
  }
  state.counters["ns_per_run_step"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * RUNS * STEPS,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The engine's batch on one worker: 16 runs of 125,000 steps, against
// BM_Run_Fast/2000000/2000000 (the same steps as one run) and the divider's bound.
std::vector<ParameterSet> batch_16x125k_runs() {
  std::vector<ParameterSet> runs;
  for (int run = 0; run < 16; ++run) {
    ParameterSet p = bench_stage(125'000, 125'000);
    p.position_gain = 10 + run * 1.25;
    runs.push_back(p);
  }
  return runs;
}
void batch_16x125k(benchmark::State& state, const std::vector<ParameterSet>& runs,
                   const BatchLaneKernels* kernels = nullptr) {
  const std::atomic<bool> stop{false};
  BatchEngine engine(BatchEngineOptions{1, static_cast<int>(state.range(0)), kernels});
  for (auto _ : state) benchmark::DoNotOptimize(engine.run_batch(runs, stop, 0.0));
  state.counters["ns_per_run_step"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 16 * 125'000,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Registered for each variant the CPU runs (main), at 4, 8 and 16 lanes: the
// table each variant's default lanes are chosen from.
void BM_Batch_16x125k(benchmark::State& state, const BatchLaneKernels* kernels) {
  batch_16x125k(state, batch_16x125k_runs(), kernels);
}

// The same batch with the model options of the golden all_four_stage_feedback
// (a limit, a delay of one step, a filtered rate term, a bumpless start):
// what the options cost the lanes, against BM_Batch_16x125k.
void BM_Batch_16x125k_WithOptions(benchmark::State& state) {
  std::vector<ParameterSet> runs = batch_16x125k_runs();
  for (ParameterSet& p : runs) {
    p.derivative_filter_s = 1e-5;
    p.current_limit = 4;
    p.control_delay_steps = 1;
    p.bumpless_start = 1;
  }
  batch_16x125k(state, runs);
}
BENCHMARK(BM_Batch_16x125k_WithOptions)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same sixteen runs stepped by the lane kernels alone, W at a time:
// with the figures at every step as the engine takes them, and without any,
// which shows what the figures cost beside the divisions.
template <template <class> class Observer>
void step_16x125k_in_kernels(benchmark::State& state, const LaneKernels<Observer>& kernels) {
  const int width = static_cast<int>(state.range(0));
  int width_log2 = 0;
  while ((1 << width_log2) < width) ++width_log2;
  const std::vector<ParameterSet> runs = batch_16x125k_runs();
  auto batch = std::make_unique<LaneBatchState<Observer>>();
  for (auto _ : state) {
    for (int first = 0; first < 16; first += width) {
      for (int lane = 0; lane < width; ++lane) {
        const RunContext context = start_context(runs[first + lane]);
        const ModelCoefficients<double> model = model_coefficients(runs[first + lane]);
        set_lane(batch->context, lane, context);
        set_lane(batch->model, lane, model);
        if constexpr (!std::is_same_v<Observer<double>, NoStepObserver<double>>) {
          set_lane(batch->observer, lane, start_step_accumulator(current_row(context, model), {}));
        }
      }
      kernels.by_width_log2[width_log2](*batch, 125'000);
      benchmark::DoNotOptimize(batch->context.state.stage_position.v[0]);
    }
  }
  state.counters["ns_per_run_step"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 16 * 125'000,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_Lanes_16x125k_WithFigures(benchmark::State& state, const BatchLaneKernels* kernels) {
  step_16x125k_in_kernels(state, *kernels);
}
void BM_Lanes_16x125k_WithoutFigures(benchmark::State& state,
                                     const LaneKernels<NoStepObserver>* kernels) {
  step_16x125k_in_kernels(state, *kernels);
}

// The benchmarks of every variant this CPU runs, named after it
// (BM_Batch_16x125k/avx512/16), as far as this build has the variant.
void register_variant_benchmarks() {
  static const std::vector<BatchLaneKernels> variants = supported_lane_kernels();
  static std::vector<LaneKernels<NoStepObserver>> without_figures;
  without_figures.reserve(variants.size());
  for (const BatchLaneKernels& kernels : variants) {
    const std::string name = kernels.name;
    benchmark::RegisterBenchmark(("BM_Batch_16x125k/" + name).c_str(), BM_Batch_16x125k, &kernels)
        ->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Lanes_16x125k_WithFigures/" + name).c_str(),
                                 BM_Lanes_16x125k_WithFigures, &kernels)
        ->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (std::optional<LaneKernels<NoStepObserver>> step_alone = bench::lane_kernels_without_figures(name)) {
      without_figures.push_back(*step_alone);
      benchmark::RegisterBenchmark(("BM_Lanes_16x125k_WithoutFigures/" + name).c_str(),
                                   BM_Lanes_16x125k_WithoutFigures, &without_figures.back())
          ->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
}

// Sixteen runs of ten steps: the engine's own cost of a batch.
void BM_Batch_16x10(benchmark::State& state) {
  const std::vector<ParameterSet> runs(16, bench_stage(10, 10));
  const std::atomic<bool> stop{false};
  BatchEngine engine(BatchEngineOptions{static_cast<int>(state.range(0)), DEFAULT_LANES, nullptr});
  for (auto _ : state) benchmark::DoNotOptimize(engine.run_batch(runs, stop, 0.0));
}
BENCHMARK(BM_Batch_16x10)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Sweep_Lanes(benchmark::State& state) { sweep_lanes(state, 0.0); }
BENCHMARK(BM_Sweep_Lanes)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
// Without a target each run is made twice: first for its final values.
void BM_Sweep_Lanes_FinalAsTarget(benchmark::State& state) { sweep_lanes(state, std::nullopt); }
BENCHMARK(BM_Sweep_Lanes_FinalAsTarget)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One point of a log-spaced axis by the portable exp and log, beside the C
// library's pow that it replaces.
void BM_GeometricPoint_Portable(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(geometric_point(0.005, 50, 1 + i, 999));
    i = (i + 1) % 997;
  }
}
void BM_GeometricPoint_Pow(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(0.005 * std::pow(50 / 0.005, static_cast<double>(1 + i) / 999));
    i = (i + 1) % 997;
  }
}
BENCHMARK(BM_GeometricPoint_Portable);
BENCHMARK(BM_GeometricPoint_Pow);

}  // namespace

// The variant the engine takes, and its widest vector, in the report's
// context: the scripts hold a batch against the divider at that width.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_variant_benchmarks();
  const BatchLaneKernels& best = best_lane_kernels();
  benchmark::AddCustomContext("lane_kernels", best.name);
  benchmark::AddCustomContext("lane_vector_bits", std::to_string(best.vector_doubles * 64));
  benchmark::AddCustomContext("default_lanes", std::to_string(best.default_lanes));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
