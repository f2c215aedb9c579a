#include "analysis/step_metrics.h"

#include <charconv>
#include <cmath>

#include "data_files/number_text.h"

namespace stagesim {
namespace {

ResponseFigures response_figures_of(const ResponseAccumulator<double>& r, double start_time_s,
                                    double last_time_s) {
  ResponseFigures f;
  f.initial = r.initial;
  f.final = r.latest;
  f.target = r.target;
  f.final_error = r.latest - r.target;
  f.peak = r.peak;
  f.peak_time_s = r.peak_time;
  f.iae = r.iae;
  f.itae = r.itae;
  const double step = r.target - r.initial;
  if (step == 0 || !std::isfinite(step)) return f;
  const double past_target = (r.peak - r.target) / step;
  f.overshoot_percent = past_target > 0 ? past_target * 100 : 0.0;
  if (r.peak_travel >= r.rise_high) f.rise_time_s = r.high_time - r.low_time;
  f.settled = r.inside_since < last_time_s &&
              last_time_s - r.inside_since >= SETTLED_DWELL_FRACTION * (last_time_s - start_time_s);
  if (*f.settled) f.settling_time_s = r.inside_since;
  return f;
}

}  // namespace

const char* divergence_reason_text(DivergenceReason reason) {
  return reason == DivergenceReason::non_finite ? "non-finite" : "beyond 1e6 mm";
}

bool diverged(const StepAccumulator<double>& a) { return !(a.diverged_size < 0); }

std::optional<Divergence> divergence_of(const StepAccumulator<double>& a) {
  if (!diverged(a)) return std::nullopt;
  return Divergence{a.diverged_at, std::isnan(a.diverged_size) ? DivergenceReason::non_finite
                                                                : DivergenceReason::beyond_limit};
}

RunFigures run_figures_of(const StepAccumulator<double>& a) {
  RunFigures f;
  f.samples = static_cast<std::size_t>(a.steps) + 1;
  f.stage = response_figures_of(a.stage, a.start_time, a.previous_time);
  f.nut = response_figures_of(a.nut, a.start_time, a.previous_time);
  f.current_peak_abs_a = a.current_peak;
  f.current_peak_time_s = a.current_peak_time;
  f.current_peak_after_first_a = a.current_peak_after_first;
  f.current_rms_a = a.steps > 0 ? std::sqrt(a.current_square_sum / a.steps) : 0;
  f.max_deflection_mm = a.max_deflection;
  return f;
}

std::optional<double> first_step_kick_a(const ParameterSet& params, double current_peak_abs_a,
                                        double current_peak_after_first_a) {
  if (starts_bumpless(params)) return std::nullopt;
  if (!(current_peak_abs_a > 10 * current_peak_after_first_a)) return std::nullopt;
  return current_peak_abs_a;
}

std::optional<double> first_step_kick_a(const ParameterSet& params, const RunFigures& figures) {
  return first_step_kick_a(params, figures.current_peak_abs_a, figures.current_peak_after_first_a);
}

namespace {

constexpr const char* KICK_ADVICE =
    ", left out of current_peak_after_first_a; bumpless_start 1 starts the rate term from the first count";

}  // namespace

std::string first_step_kick_line(double kick_a) {
  return "the first step draws " + readable_current_text(kick_a) + KICK_ADVICE;
}

std::string first_step_kicks_line(std::uint64_t kicked_runs, std::uint64_t runs, double largest_a,
                                  std::uint64_t largest_run) {
  return "in " + std::to_string(kicked_runs) + " of " + std::to_string(runs) +
         (runs == 1 ? " run" : " runs") +
         " the first step draws more than 10 times the largest current after it (up to " +
         readable_current_text(largest_a) + ", run " + std::to_string(largest_run) + ")" + KICK_ADVICE;
}

std::string readable_current_text(double amperes) {
  if (!std::isfinite(amperes)) return format_shortest(amperes) + " A";
  const double size = std::fabs(amperes);
  char buffer[400];
  std::to_chars_result written{};
  if (size != 0 && size < 1e-3) {
    written = std::to_chars(buffer, buffer + sizeof buffer, amperes, std::chars_format::scientific, 2);
    return std::string(buffer, written.ptr) + " A";
  }
  const int decimals = size < 1 ? 3 : size < 10 ? 2 : size < 100 ? 1 : 0;
  written = std::to_chars(buffer, buffer + sizeof buffer, amperes, std::chars_format::fixed, decimals);
  std::string text(buffer, written.ptr);
  // Thousands apart in the whole part, after any sign.
  const std::size_t digits_from = text[0] == '-' ? 1 : 0;
  std::size_t whole_end = text.find('.');
  if (whole_end == std::string::npos) whole_end = text.size();
  for (std::size_t at = whole_end; at > digits_from + 3; at -= 3) text.insert(at - 3, ",");
  return text + " A";
}

FigureTargets targets_of(std::optional<double> target_mm, const ResultRow& last) {
  if (target_mm) return {*target_mm, *target_mm};
  return {last.stage_position_mm, last.nut_position_mm};
}

void RowFigures::accept(const ResultRow& row) {
  if (rows_++ == 0) {
    accumulator_ = start_step_accumulator(row, targets_);
    return;
  }
  if (rows_ == 2) row_interval_s_ = row.elapsed_time_s - accumulator_->previous_time;
  accept_row(*accumulator_, row);
}

}  // namespace stagesim
