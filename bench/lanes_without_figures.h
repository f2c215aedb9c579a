#pragma once

// The lanes' step with no figures taken, compiled as each vector variant of
// the batch that has one here: what the figures cost a lane step, beside the
// engine's kernels.

#include <optional>
#include <string_view>

#include "simulation/lane_stepper.h"

namespace stagesim::bench {

// The kernels compiled as the variant of that name (baseline, avx2,
// avx512), or nothing where this build has none. Asked only for a variant
// the CPU runs.
std::optional<LaneKernels<NoStepObserver>> lane_kernels_without_figures(std::string_view variant);

#if defined(STAGESIM_LANE_VARIANTS)
LaneKernels<NoStepObserver> avx2_lane_kernels_without_figures();
LaneKernels<NoStepObserver> avx512_lane_kernels_without_figures();
#endif

}  // namespace stagesim::bench
