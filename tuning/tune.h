#pragma once

// `stagesim tune`: the values of a few parameter fields that meet
// requirements on a run's figures and minimise (or maximise) one of them,
// found by CMA-ES in the unit box of the varied ranges. Candidates that meet
// every requirement beat those that do not; those rank by how far they miss.
// With plant variations (robust axes), a candidate is judged by its worst one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/linear_loop.h"
#include "batch/sweep_engine.h"
#include "batch/sweep_grid.h"
#include "data_files/parameter_set.h"

namespace stagesim::tuning {

// One varied field: NAME=FROM:TO[:log]. The search works in [0, 1], mapped
// linearly, or for a log range linearly in the logarithm.
struct TuneAxis {
  std::string name;
  double from = 0;
  double to = 1;
  bool log_spaced = false;

  double value_at(double unit) const;
  double unit_of(double value) const;  // clamped to [0, 1]
};
// NAME=FROM:TO[:log] into axis; on a bad text, why, and axis is left as it was.
std::optional<std::string> parse_tune_axis(std::string_view text, TuneAxis& axis);

// The figures a requirement or an objective can name: every figure column of
// the sweep CSV, those of the steps and then those of the loop analysis.
const std::vector<std::string>& figure_names();
std::optional<std::size_t> figure_index(std::string_view name);

// A run as the search judges it: whether it diverged, and its figures in the
// order of figure_names(), nothing where a figure is not defined or not
// finite. A diverged run has no figures of its steps; its loop's stay, as in
// the sweep CSV.
struct RunFigureValues {
  bool diverged = false;
  std::vector<std::optional<double>> values;
};
RunFigureValues figure_values(const SweepRunResult& result, const LoopFigures& loop);

struct Requirement {
  std::string text;  // as the user wrote it, for messages
  std::size_t figure = 0;
  bool at_most = true;  // FIGURE<=VALUE, else FIGURE>=VALUE
  double bound = 0;
};
// 'FIGURE<=VALUE' or 'FIGURE>=VALUE' into requirement; on a bad text, why,
// and requirement is left as it was.
std::optional<std::string> parse_requirement(std::string_view text, Requirement& requirement);

struct Objective {
  std::size_t figure = 0;
  bool maximize = false;
};

struct TuneOptions {
  ParameterSet base;
  std::vector<TuneAxis> axes;
  Objective objective;
  std::vector<Requirement> requirements;
  std::optional<double> target_mm;  // what the figures are taken against; each response's final value when not given
  SweepGrid robust;               // plant variations; no axes: the base plant alone
  std::uint64_t budget_runs = 0;  // candidates times variations
  std::uint64_t seed = 1;
  // Of the first run of the strategy; 0: enough candidates for 60 runs a
  // generation over the variations, and at least CMA-ES's own 4 + 3 ln n.
  int population = 0;
  int jobs = 1;
};

// The largest first population asked for: more would take its memory before
// the first generation ends.
inline constexpr int MAX_POPULATION = 1'000'000;

// A search as a command line or a request words it.
struct TuneRequest {
  std::vector<std::string> varies;     // NAME=FROM:TO[:log]
  std::string minimize;                // one of minimize and maximize: a figure's name
  std::string maximize;
  std::vector<std::string> requires_;  // 'FIGURE<=VALUE' or 'FIGURE>=VALUE'
  std::optional<double> target_mm;
  std::vector<std::string> robust;     // NAME=FROM:TO:COUNT[:log]
  std::uint64_t budget_runs = 3000;
  std::uint64_t seed = 1;
  int population = 0;
  int jobs = 1;
};

// Fills options as the search takes them (their base left to the caller); on
// a refusal, why, in one line.
std::optional<std::string> tune_options_of(const TuneRequest& request, TuneOptions& options);

// Nothing when the options can run; otherwise why not, in one line.
std::optional<std::string> check_tune_options(const TuneOptions& options);

// Variations each candidate runs over.
std::uint64_t variation_count(const TuneOptions& options);
// The first run of the strategy's population, and its runs over the
// variations: the least budget that does anything.
int first_population(const TuneOptions& options);
std::uint64_t first_generation_runs(const TuneOptions& options);

// How a candidate did over all its variations.
struct Verdict {
  int failures = 0;      // diverged runs and figures not defined that were asked for
  double violation = 0;  // over the requirements, each worst one relative to its bound
  double cost = 0;       // the objective to minimise, worst over the variations
  bool feasible() const { return failures == 0 && violation == 0; }
};
// Feasible first, by cost; then fewer failures, then less violation, then cost.
bool better(const Verdict& a, const Verdict& b);

struct Candidate {
  int generation = 0;
  int restart = 0;
  std::vector<double> values;  // of the axes
  ParameterSet params;         // the base with the values put in
  Verdict verdict;
  std::uint64_t worst_variation = 0;
  std::vector<std::optional<double>> figures;  // of the worst variation
  // Per requirement, its figure's worst value over the variations.
  std::vector<std::optional<double>> required_values;
  std::optional<double> objective_value;  // worst over the variations
};

// Judges one candidate from the runs of its variations, in order.
void judge(const TuneOptions& options, std::span<const RunFigureValues> variations, Candidate& candidate);

struct TuneProgress {
  int generation = 0;
  int restart = 0;
  int population = 0;
  std::uint64_t runs = 0;
  double elapsed_s = 0;
  const Candidate* best = nullptr;
};

struct TuneResult {
  std::optional<Candidate> best;
  std::uint64_t runs = 0;
  int generations = 0;
  int restarts = 0;
  bool interrupted = false;
  double elapsed_s = 0;
  // Per requirement: whether any run of any candidate met it.
  std::vector<bool> requirement_ever_met;
};

// The search until the budget is spent. Each generation's candidates times
// their variations are one batch; the result depends on the seed alone, not
// on jobs. Once stop is set, the generation under way is dropped and the best
// so far returned, into result. On failure (the worker threads cannot be
// started), one line saying so.
std::optional<std::string> run_tune(const TuneOptions& options,
                                    const std::function<void(const Candidate&)>& on_candidate,
                                    const std::function<void(const TuneProgress&)>& on_generation,
                                    const std::atomic<bool>& stop, TuneResult& result);

}  // namespace stagesim::tuning
