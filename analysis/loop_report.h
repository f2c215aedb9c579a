#pragma once

// The linear loop analysis as people and programs read it, and its
// frequency response as a CSV.

#include <string>
#include <vector>

#include "analysis/linear_loop.h"
#include "data_files/parameter_set.h"

namespace stagesim {

// For people: the verdict, what was set aside, the modes and the margins.
std::string format_loop_text(const std::string& source, const ParameterSet& params,
                             const LoopAnalysis& analysis);

// For programs: one JSON object; numbers read back to the same double, and
// what is not defined or not finite is null.
std::string format_loop_json(const std::string& source, const ParameterSet& params,
                             const LoopAnalysis& analysis);
std::string format_undefined_loop_json(const std::string& source, const std::string& reason);

// frequency_hz,magnitude_db,phase_deg, one line per point.
std::string format_bode_csv(const std::vector<BodePoint>& points);

}  // namespace stagesim
