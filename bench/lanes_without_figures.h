#pragma once

// The lanes' step with no figures taken, in the widest vector variant this
// build has: what the figures cost a lane step, beside the engine's kernels.

#include "simulation/lane_stepper.h"

namespace stagesim::bench {

LaneKernels<NoStepObserver> lane_kernels_without_figures();

}  // namespace stagesim::bench
