#pragma once

// Many independent runs at once. One run is bound by the latency of its
// chain of divisions; a batch advances several runs side by side in one
// loop (SIMD lanes where the CPU has them), each lane with exactly the
// operations of a single run, so every lane's rows are the single run's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "analysis/step_metrics.h"
#include "data_files/parameter_set.h"

namespace stagesim {

// A run whose state turns non-finite or travels beyond this is diverged.
inline constexpr double DIVERGED_POSITION_MM = 1e6;

struct SweepRunResult {
  bool diverged = false;
  RunFigures figures;  // not meaningful when diverged
};

// Runs per batch: the lanes of one worker.
inline constexpr int BATCH_LANES = 16;

// Runs the given runs through lanes of a batch of lane_count (1 to
// BATCH_LANES): next_run hands out run numbers (nothing when none are left),
// parameters_of gives a run's parameters, and finished receives each result.
// Stops loading new runs once stop is set.
void run_in_lanes(int lane_count, const std::function<std::optional<std::uint64_t>()>& next_run,
                  const std::function<ParameterSet(std::uint64_t)>& parameters_of,
                  const std::function<void(std::uint64_t, const SweepRunResult&)>& finished,
                  const std::atomic<bool>& stop);

// The same figures by the single-run path (run_simulation), for reference.
SweepRunResult single_run_result(const ParameterSet& params);

}  // namespace stagesim
