#pragma once

// The literal reading of the model and the table writer, kept only to measure
// the product's fast path against: each derivative component by its own call
// (sixteen a step, the nut travel and the current recomputed in each), and
// each row through snprintf into a 256-byte buffer, written with one call.

#include <cstdio>

#include "data_files/parameter_set.h"
#include "data_files/result_table.h"
#include "simulation/stage_state.h"

namespace stagesim::bench {

void literal_rk4_step(RunContext& context, const ParameterSet& params);

void literal_write_row(std::FILE* stream, const ResultRow& row);

// A whole run with the literal step and writer; the header and rows go to stream.
void literal_run(const ParameterSet& params, RunContext& context, std::FILE* stream);

}  // namespace stagesim::bench
