#pragma once

#include <algorithm>
#include <cstdint>

#include "data_files/parameter_set.h"
#include "data_files/result_table.h"
#include "simulation/control_delay.h"
#include "simulation/stage_model.h"
#include "simulation/stage_state.h"

namespace stagesim {

inline ResultRow current_row(const RunContext& context, const ModelCoefficients<double>& m) {
  return {context.elapsed_time,
          nut_travel(context.state.angle, m),
          context.state.stage_position,
          context.control_current,
          nut_travel(context.state.angular_velocity, m),
          context.state.stage_velocity};
}
inline ResultRow current_row(const RunContext& context, const ParameterSet& params) {
  return current_row(context, model_coefficients(params));
}

// Steps between rows. A truncating remainder makes a negative interval act as
// its absolute value; 0 cannot schedule anything, so it means every step.
inline std::int64_t row_interval_steps(std::int32_t output_interval) {
  if (output_interval == 0) return 1;
  return output_interval < 0 ? -static_cast<std::int64_t>(output_interval) : output_interval;
}

// How many rows run_simulation hands over, so a caller can hold them all
// without growing its storage.
inline std::int64_t scheduled_row_count(const ParameterSet& params) {
  if (params.step_count <= 0) return 1;
  const std::int64_t interval = row_interval_steps(params.output_interval);
  return (params.step_count + interval - 1) / interval + 1;
}

// The step of a run's next row after the one at step `step` (rows at steps
// 0, N, 2N, ... below step_count, then the final state at step_count).
inline std::int64_t next_row_step(std::int64_t step, std::int64_t interval,
                                  std::int64_t step_count) {
  return std::min(step_count, step + interval);
}

// The context a run starts from. The current starts at 0, so a run depends on
// params alone. The rate term's previous count is 0, or with a bumpless start
// the first count, which the first step samples from this same state.
inline RunContext start_context(const ParameterSet& params) {
  RunContext run;
  run.state = initial_state(params);
  if (starts_bumpless(params)) run.previous_sensor_count = sample_sensor(run.state, params);
  return run;
}

// One whole run from the initial state: hands each scheduled row to
// accept_row and stops early when accept_row returns false; observer sees
// the state after every step (observer.after_step(context, model)). Returns
// whether every row was accepted.
namespace run_detail {

// The plain law for a file without options, so that such a run costs what it
// always has.
struct PlainControl {
  STAGESIM_ALWAYS_INLINE void operator()(RunContext& run, const ModelCoefficients<double>& m) {
    advance_one_step(run, m);
  }
};
struct OptionedControl {
  DelayLine delay;
  STAGESIM_ALWAYS_INLINE void operator()(RunContext& run, const ModelCoefficients<double>& m) {
    advance_one_step_with_options(run, m, delay);
  }
};

template <class RowSink, class StepObserver, class Control>
bool run_rows(const ParameterSet& params, RunContext& context, RowSink&& accept_row,
              StepObserver& observer, Control& step) {
  // A local copy stays in registers through the loop; the caller's record
  // gets the final values. The sensor count stands as the caller left it
  // until the first step overwrites it.
  RunContext run = start_context(params);
  run.sensor_count = context.sensor_count;
  const ModelCoefficients<double> model = model_coefficients(params);
  const std::int64_t interval = row_interval_steps(params.output_interval);
  const std::int64_t step_count = params.step_count;
  bool accepted = true;
  for (std::int64_t i = 0; i < step_count;) {
    accepted = accept_row(current_row(run, model));
    if (!accepted) break;
    // Up to the next row, a loop with nothing else in it.
    for (const std::int64_t row_step = next_row_step(i, interval, step_count); i < row_step; ++i) {
      step(run, model);
      observer.after_step(run, model);
    }
  }
  if (accepted) accepted = accept_row(current_row(run, model));
  context = run;
  return accepted;
}

}  // namespace run_detail

// One whole run from the initial state: hands each scheduled row to
// accept_row and stops early when accept_row returns false; observer sees
// the state after every step (observer.after_step(context, model)). Returns
// whether every row was accepted.
template <class RowSink, class StepObserver>
bool run_simulation(const ParameterSet& params, RunContext& context, RowSink&& accept_row,
                    StepObserver& observer) {
  if (!has_model_options(params)) {
    run_detail::PlainControl plain;
    return run_detail::run_rows(params, context, accept_row, observer, plain);
  }
  run_detail::OptionedControl optioned;
  optioned.delay.restart(control_delay_of(params));
  return run_detail::run_rows(params, context, accept_row, observer, optioned);
}

template <class RowSink>
bool run_simulation(const ParameterSet& params, RunContext& context, RowSink&& accept_row) {
  struct Unobserved {
    void after_step(const RunContext&, const ModelCoefficients<double>&) {}
  } unobserved;
  return run_simulation(params, context, accept_row, unobserved);
}

}  // namespace stagesim
