#include "analysis/step_metrics.h"

#include <cmath>

namespace stagesim {
namespace {
constexpr double RISE_LOW_FRACTION = 0.1;
constexpr double RISE_HIGH_FRACTION = 0.9;
constexpr double SETTLING_BAND_FRACTION = 0.02;

template <class ResponseFiguresOf>
RunFigures run_figures_of(const ResponseFiguresOf& stage, const ResponseFiguresOf& nut,
                          const CurrentAndDeflection& others) {
  RunFigures f;
  others.fill(f);
  f.stage = stage.figures();
  f.nut = nut.figures();
  return f;
}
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

void StreamedStepFigures::PeakCandidate::offer(double row_distance, double row_value,
                                               double row_time_s) {
  if (row_distance > distance) {
    distance = row_distance;
    value = row_value;
    time_s = row_time_s;
  }
}

void StreamedStepFigures::give_up() {
  complete_ = false;
  for (std::vector<Record>* list : {&above_earlier_, &below_earlier_, &above_later_, &below_later_}) {
    std::vector<Record>().swap(*list);
  }
}

void StreamedStepFigures::restart() {
  for (std::vector<Record>* list : {&above_earlier_, &below_earlier_, &above_later_, &below_later_}) {
    list->clear();
  }
  complete_ = true;
  ends_ = StepEnds{};
  first_time_s_ = 0;
  peak_up_ = peak_down_ = peak_either_ = PeakCandidate{};
}

void StreamedStepFigures::accept(double time_s, double value) {
  const std::size_t row = ends_.rows;
  if (row == 0) first_time_s_ = time_s;
  ends_.accept(value);
  const double initial = ends_.initial;
  peak_up_.offer(value - initial, value, time_s);
  peak_down_.offer(initial - value, value, time_s);
  peak_either_.offer(std::fabs(value - initial), value, time_s);
  if (complete_) {
    if (above_earlier_.empty() || value > above_earlier_.back().value) {
      above_earlier_.push_back({row, value, time_s});
    }
    if (below_earlier_.empty() || value < below_earlier_.back().value) {
      below_earlier_.push_back({row, value, time_s});
    }
    // The row before this one is on top of both lists; this is its next row.
    if (!above_later_.empty()) above_later_.back().time_s = time_s;
    if (!below_later_.empty()) below_later_.back().time_s = time_s;
    while (!above_later_.empty() && above_later_.back().value <= value) above_later_.pop_back();
    above_later_.push_back({row, value, 0});
    while (!below_later_.empty() && below_later_.back().value >= value) below_later_.pop_back();
    below_later_.push_back({row, value, 0});
    if (above_earlier_.size() + below_earlier_.size() + above_later_.size() + below_later_.size() >
        record_limit_) {
      give_up();
    }
  }
}

ResponseFigures StreamedStepFigures::figures() const {
  ResponseFigures f;
  const double initial = ends_.initial;
  const double final = ends_.final;
  f.initial = initial;
  f.final = final;
  const double step = final - initial;
  const PeakCandidate& peak = step > 0 ? peak_up_ : step < 0 ? peak_down_ : peak_either_;
  f.peak = ends_.rows > 0 ? peak.value : initial;
  f.peak_time_s = peak.time_s;
  if (step == 0 || !std::isfinite(step)) return f;

  const double past_final = (f.peak - final) / step;
  f.overshoot_percent = past_final > 0 ? past_final * 100 : 0.0;

  // A value that is the first to reach a level is beyond every earlier one.
  std::optional<double> time_at_10_percent, time_at_90_percent;
  for (const Record& r : step > 0 ? above_earlier_ : below_earlier_) {
    const double progress = (r.value - initial) / step;
    if (!time_at_10_percent && progress >= RISE_LOW_FRACTION) time_at_10_percent = r.time_s;
    if (!time_at_90_percent && progress >= RISE_HIGH_FRACTION) time_at_90_percent = r.time_s;
  }
  if (time_at_10_percent && time_at_90_percent) {
    f.rise_time_s = *time_at_90_percent - *time_at_10_percent;
  }

  // The last row outside the band is beyond every later one; the last row
  // itself is inside, so it has a next row.
  const double band = SETTLING_BAND_FRACTION * std::fabs(step);
  const Record* last_outside = nullptr;
  for (const std::vector<Record>* list : {&above_later_, &below_later_}) {
    for (auto r = list->rbegin(); r != list->rend(); ++r) {
      if (std::fabs(r->value - final) <= band) continue;
      if (!last_outside || r->row > last_outside->row) last_outside = &*r;
      break;
    }
  }
  f.settling_time_s = last_outside ? last_outside->time_s : first_time_s_;
  return f;
}

void CurrentAndDeflection::accept(const ResultRow& row) {
  ++rows_;
  const double current = std::fabs(row.control_current_a);
  if (current > peak_abs_current_a_) peak_abs_current_a_ = current;
  sum_of_squared_current_ += row.control_current_a * row.control_current_a;
  const double deflection = std::fabs(row.stage_position_mm - row.nut_position_mm);
  if (deflection > max_deflection_mm_) max_deflection_mm_ = deflection;
}

void CurrentAndDeflection::fill(RunFigures& f) const {
  f.rows = rows_;
  f.peak_abs_current_a = peak_abs_current_a_;
  f.rms_current_a = rows_ > 0 ? std::sqrt(sum_of_squared_current_ / static_cast<double>(rows_)) : 0;
  f.max_deflection_mm = max_deflection_mm_;
}

RunFiguresSecondPass::RunFiguresSecondPass(const StepEnds& stage, const StepEnds& nut)
    : stage_(stage), nut_(nut) {}

RunFiguresSecondPass::RunFiguresSecondPass(const RunFiguresFirstPass& first)
    : RunFiguresSecondPass(first.stage_, first.nut_) {}

void RunFiguresSecondPass::accept(const ResultRow& row) {
  stage_.accept(row.elapsed_time_s, row.stage_position_mm);
  nut_.accept(row.elapsed_time_s, row.nut_position_mm);
  others_.accept(row);
}

RunFigures RunFiguresSecondPass::figures() const { return run_figures_of(stage_, nut_, others_); }

void StreamedRunFigures::accept(const ResultRow& row) {
  stage_.accept(row.elapsed_time_s, row.stage_position_mm);
  nut_.accept(row.elapsed_time_s, row.nut_position_mm);
  others_.accept(row);
}

RunFiguresSecondPass StreamedRunFigures::second_pass() const {
  return RunFiguresSecondPass(stage_.ends(), nut_.ends());
}

void StreamedRunFigures::restart() {
  stage_.restart();
  nut_.restart();
  others_ = CurrentAndDeflection{};
}

RunFigures StreamedRunFigures::figures() const { return run_figures_of(stage_, nut_, others_); }

}  // namespace stagesim
