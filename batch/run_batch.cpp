#include "batch/run_batch.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>

namespace stagesim {

std::vector<SweepRunResult> run_batch(std::span<const ParameterSet> runs, int jobs,
                                      const std::atomic<bool>& stop) {
  std::vector<SweepRunResult> results(runs.size());
  if (runs.empty()) return results;
  // Runs spread evenly: a thread with a lane to spare is better than an idle one.
  const std::size_t threads =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(1, jobs)), runs.size());
  const int lanes = static_cast<int>(
      std::min<std::size_t>(BATCH_LANES, (runs.size() + threads - 1) / threads));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    run_in_lanes(
        lanes,
        [&]() -> std::optional<std::uint64_t> {
          const std::size_t run = next.fetch_add(1);
          if (run >= runs.size()) return std::nullopt;
          return run;
        },
        [&](std::uint64_t run) { return runs[run]; },
        [&](std::uint64_t run, const SweepRunResult& result) { results[run] = result; }, stop);
  };
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(worker);
  worker();
  for (std::thread& w : workers) w.join();
  return results;
}

}  // namespace stagesim
