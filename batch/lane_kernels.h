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

// A variant's kernels, the doubles of its widest vector, and the runs a
// worker steps side by side with it unless told: the fastest width measured
// where the variant is the one taken (the README's Performance section).
struct BatchLaneKernels : LaneKernels<BatchStepObserver> {
  int vector_doubles = 2;
  int default_lanes = 8;
};

// The kernels of the variant whose translation unit gives Tag.
template <class Tag>
BatchLaneKernels batch_lane_kernels_for(const char* name, int default_lanes) {
  return {lane_kernels_for<BatchStepObserver, Tag>(name), Tag::VECTOR_DOUBLES, default_lanes};
}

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
