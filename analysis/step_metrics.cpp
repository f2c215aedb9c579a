#include "analysis/step_metrics.h"

#include <cmath>

namespace stagesim {
namespace {
constexpr double RISE_LOW_FRACTION = 0.1;
constexpr double RISE_HIGH_FRACTION = 0.9;
constexpr double SETTLING_BAND_FRACTION = 0.02;
}  // namespace

void StepEnds::accept(double value) {
  if (rows == 0) initial = value;
  final = value;
  ++rows;
}

StepFigures::StepFigures(const StepEnds& ends)
    : ends_(ends), step_(ends.final - ends.initial), peak_(ends.initial) {}

void StepFigures::accept(double time_s, double value) {
  // Farthest from the start in the step's direction; for no step, either way.
  const double distance = step_ > 0   ? value - ends_.initial
                          : step_ < 0 ? ends_.initial - value
                                      : std::fabs(value - ends_.initial);
  if (distance > peak_distance_) {
    peak_distance_ = distance;
    peak_ = value;
    peak_time_s_ = time_s;
  }
  if (step_ == 0 || !std::isfinite(step_)) return;
  const double progress = (value - ends_.initial) / step_;
  if (!time_at_10_percent_ && progress >= RISE_LOW_FRACTION) time_at_10_percent_ = time_s;
  if (!time_at_90_percent_ && progress >= RISE_HIGH_FRACTION) time_at_90_percent_ = time_s;
  const bool inside_band =
      std::fabs(value - ends_.final) <= SETTLING_BAND_FRACTION * std::fabs(step_);
  if (!inside_band) {
    settled_since_s_.reset();
  } else if (!settled_since_s_) {
    settled_since_s_ = time_s;
  }
}

ResponseFigures StepFigures::figures() const {
  ResponseFigures f;
  f.initial = ends_.initial;
  f.final = ends_.final;
  f.peak = peak_;
  f.peak_time_s = peak_time_s_;
  if (step_ != 0 && std::isfinite(step_)) {
    const double past_final = (peak_ - ends_.final) / step_;
    f.overshoot_percent = past_final > 0 ? past_final * 100 : 0.0;
    if (time_at_10_percent_ && time_at_90_percent_) {
      f.rise_time_s = *time_at_90_percent_ - *time_at_10_percent_;
    }
    f.settling_time_s = settled_since_s_;
  }
  return f;
}

void RunFiguresFirstPass::accept(const ResultRow& row) {
  stage_.accept(row.stage_position_mm);
  nut_.accept(row.nut_position_mm);
}

RunFiguresSecondPass::RunFiguresSecondPass(const RunFiguresFirstPass& first)
    : stage_(first.stage_), nut_(first.nut_) {}

void RunFiguresSecondPass::accept(const ResultRow& row) {
  ++rows_;
  stage_.accept(row.elapsed_time_s, row.stage_position_mm);
  nut_.accept(row.elapsed_time_s, row.nut_position_mm);
  const double current = std::fabs(row.control_current_a);
  if (current > peak_abs_current_a_) peak_abs_current_a_ = current;
  sum_of_squared_current_ += row.control_current_a * row.control_current_a;
  const double deflection = std::fabs(row.stage_position_mm - row.nut_position_mm);
  if (deflection > max_deflection_mm_) max_deflection_mm_ = deflection;
}

RunFigures RunFiguresSecondPass::figures() const {
  RunFigures f;
  f.rows = rows_;
  f.stage = stage_.figures();
  f.nut = nut_.figures();
  f.peak_abs_current_a = peak_abs_current_a_;
  f.rms_current_a = rows_ > 0 ? std::sqrt(sum_of_squared_current_ / static_cast<double>(rows_)) : 0;
  f.max_deflection_mm = max_deflection_mm_;
  return f;
}

}  // namespace stagesim
