// The optimiser's own cost per candidate: one generation's ask and tell, for
// the dimensions `stagesim tune` varies (2 to 4) and beyond. A candidate's
// run of the model costs milliseconds; this must stay microseconds.

#include <benchmark/benchmark.h>

#include <vector>

#include "tuning/cmaes.h"

namespace {

using namespace stagesim::tuning;

void BM_Cmaes_Generation(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  NormalSource random(1);
  Cmaes cmaes(Eigen::VectorXd::Constant(n, 0.5), 0.3, default_parameters(n), 1e-300, random);
  std::vector<double> costs;
  long candidates = 0;
  for (auto _ : state) {
    const auto& x = cmaes.ask();
    costs.clear();
    for (const auto& point : x) costs.push_back(point.squaredNorm());
    cmaes.tell(rank_by_cost(costs));
    candidates += static_cast<long>(x.size());
    if (cmaes.stop() != CmaesStop::none) {
      state.PauseTiming();
      cmaes = Cmaes(Eigen::VectorXd::Constant(n, 0.5), 0.3, default_parameters(n), 1e-300, random);
      state.ResumeTiming();
    }
  }
  state.counters["per_candidate"] =
      benchmark::Counter(static_cast<double>(candidates), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Cmaes_Generation)->Arg(2)->Arg(4)->Arg(10)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
