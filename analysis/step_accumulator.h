#pragma once

// A step response's figures taken sample by sample: from the state after
// every step of a run, or from a table's rows. Written once for any value
// type V, as the model is: a double for one run, a LaneValue for a batch's
// lanes, which then hold exactly a single run's figures. The targets are
// known before the first sample, so one pass gives every figure. Every
// choice is a select, so lanes never branch.

#include <limits>
#include <tuple>
#include <type_traits>

#include "data_files/result_table.h"
#include "simulation/lane_value.h"
#include "simulation/stage_model.h"
#include "simulation/stage_state.h"

namespace stagesim {

inline constexpr double RISE_LOW_FRACTION = 0.1;
inline constexpr double RISE_HIGH_FRACTION = 0.9;
inline constexpr double SETTLING_BAND_FRACTION = 0.02;
// A response has settled only once it has stayed in the band for this part
// of the run at its end. Against its own final value every response ends
// inside, and one still ringing would otherwise seem to settle just before
// the end.
inline constexpr double SETTLED_DWELL_FRACTION = 0.1;
// A run whose state turns non-finite or travels beyond this is diverged.
inline constexpr double DIVERGED_POSITION_MM = 1e6;

// A time not reached, held as a value so that lanes can differ.
inline constexpr double NOT_YET = std::numeric_limits<double>::infinity();

namespace step_detail {

// The larger of two, b where a is a NaN.
template <class V>
STAGESIM_ALWAYS_INLINE V larger(const V& a, const V& b) {
  return select(a > b, a, b);
}

}  // namespace step_detail

// The figures of one position response (stage or nut) against its target.
template <class V>
struct ResponseAccumulator {
  // Fixed for the run.
  V initial{}, target{};
  V direction{};  // +1 or -1 toward the target; 0 for no step
  V rise_low{}, rise_high{};  // travel toward the target at 10 % and 90 % of the step
  V band{};  // settling band's half width
  // Taken sample by sample.
  V latest{};
  V peak_travel{}, peak{}, peak_time{};  // the first sample farthest toward the target
  // The first samples at 10 % and 90 % of the step, once peak_travel is there.
  V low_time{}, high_time{};
  V inside_since{};  // the first sample of the last stretch inside the band
  V iae{}, itae{};   // integrals of |x - target| and t |x - target|

  auto tie_members() {
    return std::tie(initial, target, direction, rise_low, rise_high, band, latest, peak_travel,
                    peak, peak_time, low_time, high_time, inside_since, iae, itae);
  }
  auto tie_members() const {
    return std::tie(initial, target, direction, rise_low, rise_high, band, latest, peak_travel,
                    peak, peak_time, low_time, high_time, inside_since, iae, itae);
  }

  // dt is the time since the previous sample: the integrals take each
  // sample's error over the step that led to it.
  STAGESIM_ALWAYS_INLINE void accept(const V& time, const V& dt, const V& value) {
    using namespace step_detail;
    latest = value;
    const V offset = value - initial;
    // Without a step, the farthest either way.
    const V travel = select(abs_of(direction) > 0, offset * direction, abs_of(offset));
    // Until the peak so far is at a level, each sample may be the first there
    // (ordered comparisons only: a != on one lane's double becomes a branch).
    low_time = select(peak_travel < rise_low, time, low_time);
    high_time = select(peak_travel < rise_high, time, high_time);
    const auto farther = travel > peak_travel;
    peak_travel = select(farther, travel, peak_travel);
    peak = select(farther, value, peak);
    peak_time = select(farther, time, peak_time);
    const V error = abs_of(value - target);
    inside_since = select(error > band, constant_of<V>(NOT_YET),
                          select(inside_since < NOT_YET, inside_since, time));
    const V weighted = error * dt;
    iae = iae + weighted;
    itae = itae + time * weighted;
  }
};

// What a run's figures are taken against (mm).
struct FigureTargets {
  double stage_mm = 0;
  double nut_mm = 0;
};

// All of a run's figures, and whether and when it diverged.
template <class V>
struct StepAccumulator {
  ResponseAccumulator<V> stage, nut;
  V start_time{};
  V previous_time{};
  V steps{};  // samples after the first: the steps whose current counts
  V current_peak{}, current_peak_time{};
  V current_peak_after_first{};  // leaving out the first step's kick
  V current_square_sum{};
  V max_deflection{};
  // When it diverged, and the farther of |stage| and |nut| then (a NaN where
  // not finite); the size is -1 until then.
  V diverged_at{}, diverged_size{};

  auto tie_members() {
    return std::tuple_cat(stage.tie_members(), nut.tie_members(),
                          std::tie(start_time, previous_time, steps, current_peak, current_peak_time,
                                   current_peak_after_first, current_square_sum, max_deflection,
                                   diverged_at, diverged_size));
  }
  auto tie_members() const {
    return std::tuple_cat(stage.tie_members(), nut.tie_members(),
                          std::tie(start_time, previous_time, steps, current_peak, current_peak_time,
                                   current_peak_after_first, current_square_sum, max_deflection,
                                   diverged_at, diverged_size));
  }

  // The first sample: the run's start, or a table's first row. Its current
  // belongs to no step.
  STAGESIM_ALWAYS_INLINE void accept_first(const V& time, const V& stage_mm, const V& nut_mm,
                                           const V& current_a) {
    watch_divergence(time, stage_mm, nut_mm, current_a);
    accept_positions(time, stage_mm, nut_mm);
  }

  // Every later sample: a table's row, or the lane stepper's state after a step.
  STAGESIM_ALWAYS_INLINE void accept(const V& time, const V& stage_mm, const V& nut_mm,
                                     const V& current_a) {
    watch_divergence(time, stage_mm, nut_mm, current_a);
    accept_positions(time, stage_mm, nut_mm);
    accept_current(time, current_a);
  }

  // run_simulation's hook: the state after a step, as its row would show it.
  STAGESIM_ALWAYS_INLINE void after_step(const RunContextOf<V>& context,
                                         const ModelCoefficients<V>& m) {
    accept(context.elapsed_time, context.state.stage_position, nut_travel(context.state.angle, m),
           context.control_current);
  }

 private:
  STAGESIM_ALWAYS_INLINE void accept_positions(const V& time, const V& stage_mm, const V& nut_mm) {
    using namespace step_detail;
    const V dt = time - previous_time;
    previous_time = time;
    stage.accept(time, dt, stage_mm);
    nut.accept(time, dt, nut_mm);
    max_deflection = larger(abs_of(stage_mm - nut_mm), max_deflection);
  }

  STAGESIM_ALWAYS_INLINE void accept_current(const V& time, const V& current_a) {
    using namespace step_detail;
    steps = steps + 1;
    const V size = abs_of(current_a);
    const auto higher = size > current_peak;
    current_peak = select(higher, size, current_peak);
    current_peak_time = select(higher, time, current_peak_time);
    current_peak_after_first =
        select(steps > 1, larger(size, current_peak_after_first), current_peak_after_first);
    current_square_sum = current_square_sum + current_a * current_a;
  }

  // A state that is not finite spreads to the positions within a step or two,
  // so they and the current are watched: the first sample where one is not
  // finite, or a position is beyond the limit, is when the run diverged.
  STAGESIM_ALWAYS_INLINE void watch_divergence(const V& time, const V& stage_mm, const V& nut_mm,
                                               const V& current_a) {
    using namespace step_detail;
    // x * 0 is a NaN exactly when x is not finite, and the sum of zeros is a zero.
    const V zeros = (stage_mm * 0.0 + nut_mm * 0.0) + current_a * 0.0;
    const V size = larger(abs_of(stage_mm), abs_of(nut_mm)) + zeros;
    const auto not_yet = diverged_size < 0;
    const auto fine = size <= DIVERGED_POSITION_MM;
    diverged_at = select(not_yet, select(fine, diverged_at, time), diverged_at);
    diverged_size = select(not_yet, select(fine, diverged_size, size), diverged_size);
  }
};

// A response's accumulator before its first sample.
inline ResponseAccumulator<double> start_response(double initial, double target) {
  ResponseAccumulator<double> r;
  r.initial = initial;
  r.target = target;
  const double step = target - initial;
  r.direction = step > 0 ? 1.0 : step < 0 ? -1.0 : 0.0;
  const double size = abs_of(step);
  r.rise_low = RISE_LOW_FRACTION * size;
  r.rise_high = RISE_HIGH_FRACTION * size;
  r.band = SETTLING_BAND_FRACTION * size;
  r.latest = initial;
  r.peak_travel = -1;  // the first sample is the peak so far
  r.peak = initial;
  r.inside_since = NOT_YET;
  return r;
}

// The accumulator of a run that starts at `first` (its row at step 0, or a
// table's first row), with the first sample taken.
inline StepAccumulator<double> start_step_accumulator(const ResultRow& first,
                                                      const FigureTargets& targets) {
  StepAccumulator<double> a;
  a.stage = start_response(first.stage_position_mm, targets.stage_mm);
  a.nut = start_response(first.nut_position_mm, targets.nut_mm);
  a.start_time = a.previous_time = first.elapsed_time_s;
  a.diverged_size = -1;
  a.accept_first(first.elapsed_time_s, first.stage_position_mm, first.nut_position_mm,
                 first.control_current_a);
  return a;
}

// A table's later row.
inline void accept_row(StepAccumulator<double>& a, const ResultRow& row) {
  a.accept(row.elapsed_time_s, row.stage_position_mm, row.nut_position_mm, row.control_current_a);
}

}  // namespace stagesim
