#pragma once

// The figures engineers read off a step response, after MATLAB's stepinfo:
// the step goes from the first sample to a target, by default the last
// sample's value. The samples are the state after every step of a run (the
// sweep, single_run_result) or a result table's rows (`stagesim metrics`),
// taken by the one StepAccumulator either way.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <string>

#include "analysis/step_accumulator.h"
#include "data_files/parameter_set.h"
#include "data_files/result_table.h"

namespace stagesim {

struct ResponseFigures {
  double initial = 0;      // mm
  double final = 0;        // mm
  double target = 0;       // mm: the given target, or the final value
  double final_error = 0;  // mm: final - target
  double peak = 0;         // mm: farthest from the initial value toward the target
  double peak_time_s = 0;
  // Not defined for a zero step. The response settled when it stays inside
  // the band over at least the last tenth of the run; rise time needs 90 % of
  // the step to be reached.
  std::optional<double> overshoot_percent;
  std::optional<double> rise_time_s;      // 10 % to 90 % of the step
  std::optional<double> settling_time_s;  // within 2 % of the step from then on
  std::optional<bool> settled;
  double iae = 0;   // mm s: integral of |x - target|
  double itae = 0;  // mm s^2: integral of t |x - target|
};

struct RunFigures {
  std::size_t samples = 0;  // the rows, or the steps and the start
  ResponseFigures stage;
  ResponseFigures nut;
  double current_peak_abs_a = 0;
  double current_peak_time_s = 0;
  double current_peak_after_first_a = 0;  // from the second step on
  double current_rms_a = 0;               // over the steps (every sample after the first)
  // time_step x the steps whose computed current the limit clipped (0 without
  // one): known from the run's end, so not from a table's rows alone.
  std::optional<double> current_saturated_s;
  double max_deflection_mm = 0;  // largest |stage - nut|
};

enum class DivergenceReason { non_finite, beyond_limit };

struct Divergence {
  double at_s = 0;  // the first sample that diverged
  DivergenceReason reason = DivergenceReason::non_finite;
};

// "non-finite" or "beyond 1e6 mm".
const char* divergence_reason_text(DivergenceReason reason);

bool diverged(const StepAccumulator<double>& a);
std::optional<Divergence> divergence_of(const StepAccumulator<double>& a);
RunFigures run_figures_of(const StepAccumulator<double>& a);

// Without bumpless_start, the first step's |current| when it is more than 10
// times the largest after it (current_peak_abs_a > 10 x
// current_peak_after_first_a): then the peak is the first step's, since every
// later one is at most a tenth of it, and the figure that leaves that step out
// hides the kick that does the work. The currents are those the plant gets:
// with a control delay the first step gets 0 A and the kick comes later,
// where current_peak_after_first_a counts it. Nothing otherwise.
std::optional<double> first_step_kick_a(const ParameterSet& params, double current_peak_abs_a,
                                        double current_peak_after_first_a);
std::optional<double> first_step_kick_a(const ParameterSet& params, const RunFigures& figures);

// "the first step draws 1,595 A, left out of current_peak_after_first_a;
// bumpless_start 1 starts the rate term from the first count".
std::string first_step_kick_line(double kick_a);
// The same of kicked_runs of runs, the largest in run largest_run.
std::string first_step_kicks_line(std::uint64_t kicked_runs, std::uint64_t runs, double largest_a,
                                  std::uint64_t largest_run);

// A current for people: thousands apart, whole amperes from 100 A on, three
// significant digits below ("1,595 A", "25.0 A", "0.125 A").
std::string readable_current_text(double amperes);

// The targets for a target given in mm, or else for the ends of a response.
FigureTargets targets_of(std::optional<double> target_mm, const ResultRow& last);

// A result table's figures from its rows in one pass, the targets known.
class RowFigures {
 public:
  explicit RowFigures(const FigureTargets& targets) : targets_(targets) {}
  void accept(const ResultRow& row);
  std::size_t rows() const { return rows_; }
  // The time from the first row to the second: the table's row interval.
  std::optional<double> row_interval_s() const { return row_interval_s_; }
  // Only once a row has come.
  const StepAccumulator<double>& accumulator() const { return *accumulator_; }

 private:
  FigureTargets targets_;
  std::size_t rows_ = 0;
  std::optional<double> row_interval_s_;
  std::optional<StepAccumulator<double>> accumulator_;
};

}  // namespace stagesim
