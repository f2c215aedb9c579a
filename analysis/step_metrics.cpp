#include "analysis/step_metrics.h"

#include <cmath>

namespace stagesim {
namespace {

std::optional<double> reached(double time_s) {
  return time_s != NOT_YET ? std::optional<double>(time_s) : std::nullopt;
}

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
  const auto low = reached(r.low_time);
  const auto high = reached(r.high_time);
  if (low && high) f.rise_time_s = *high - *low;
  f.settled = r.inside_since < last_time_s &&
              last_time_s - r.inside_since >= SETTLED_DWELL_FRACTION * (last_time_s - start_time_s);
  if (*f.settled) f.settling_time_s = r.inside_since;
  return f;
}

}  // namespace

const char* divergence_reason_text(DivergenceReason reason) {
  return reason == DivergenceReason::non_finite ? "non-finite" : "beyond 1e6 mm";
}

bool diverged(const StepAccumulator<double>& a) { return a.divergence != NOT_DIVERGED; }

std::optional<Divergence> divergence_of(const StepAccumulator<double>& a) {
  if (!diverged(a)) return std::nullopt;
  return Divergence{a.diverged_at, a.divergence == DIVERGED_NON_FINITE
                                       ? DivergenceReason::non_finite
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
