#pragma once

// One batch of independent runs, its results in the order of the runs
// whatever the number of threads: the engine under tune's generations.

#include <atomic>
#include <span>
#include <vector>

#include "batch/sweep_engine.h"
#include "data_files/parameter_set.h"

namespace stagesim {

// Runs every parameter set in lanes on up to jobs threads. Once stop is set
// no new run starts; the results of runs that did not run are then left
// default (the caller that set stop discards the batch).
std::vector<SweepRunResult> run_batch(std::span<const ParameterSet> runs, int jobs,
                                      const std::atomic<bool>& stop);

}  // namespace stagesim
