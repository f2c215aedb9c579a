#pragma once

// The lane stepping kernels in each vector variant this build has. Every
// variant rounds each lane exactly as a single run does, so the choice
// changes no result, only the speed.

#include <vector>

#include "analysis/step_accumulator.h"
#include "simulation/lane_stepper.h"

namespace stagesim {

// What the batch engine computes after every step: the run's figures.
template <class V>
using BatchStepObserver = StepAccumulator<V>;

using BatchLaneKernels = LaneKernels<BatchStepObserver>;

BatchLaneKernels baseline_lane_kernels();
#if defined(STAGESIM_LANE_VARIANTS)
BatchLaneKernels sse41_lane_kernels();
BatchLaneKernels avx2_lane_kernels();
BatchLaneKernels avx512_lane_kernels();
#endif

// Every variant this CPU can run, the baseline first.
std::vector<BatchLaneKernels> supported_lane_kernels();
// The fastest of them.
const BatchLaneKernels& best_lane_kernels();

}  // namespace stagesim
