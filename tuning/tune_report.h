#pragma once

// What `stagesim tune` tells: the best values, their figures, each
// requirement with its margin, the runs and the time; for people, for
// programs (JSON), and every candidate as a CSV line (--history).

#include <optional>
#include <string>

#include "tuning/tune.h"

namespace stagesim::tuning {

// output_path: the tuned parameter file written, if any.
std::string format_tune_text(const TuneOptions& options, const TuneResult& result,
                             const std::optional<std::string>& output_path);
std::string format_tune_json(const TuneOptions& options, const TuneResult& result,
                             const std::optional<std::string>& output_path);

// When no candidate met the requirements: which requirement none met (or
// that none met them all at once) and how the closest candidate misses.
std::string describe_unmet(const TuneOptions& options, const TuneResult& result);

// The history CSV: a first line naming the goal ("# stagesim tune
// minimize=FIGURE seed=... budget=... variations=..."), then the header of
// these columns, without the line end: generation, restart, the varied values, feasible, the
// failures and violation that ranked it, the objective's worst value, then
// the figures of its worst variation (all of them, as the sweep CSV names
// them).
std::string history_header(const TuneOptions& options);
std::string history_line(const Candidate& candidate);

}  // namespace stagesim::tuning
