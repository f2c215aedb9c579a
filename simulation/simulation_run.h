#pragma once

#include <algorithm>
#include <cstdint>

#include "data_files/parameter_set.h"
#include "data_files/result_table.h"
#include "simulation/stage_model.h"
#include "simulation/stage_state.h"

namespace stagesim {

inline StageState initial_state(const ParameterSet& params) {
  return {((params.initial_nut_position * 2) * PI_VALUE) / params.screw_lead,
          ((params.initial_nut_velocity * 2) * PI_VALUE) / params.screw_lead,
          params.initial_stage_position, params.initial_stage_velocity};
}

inline ResultRow current_row(const RunContext& context, const ParameterSet& params) {
  return {context.elapsed_time,
          nut_position_of(context.state.angle, params),
          context.state.stage_position,
          context.control_current,
          nut_position_of(context.state.angular_velocity, params),
          context.state.stage_velocity};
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

// One whole run from the initial state: hands each scheduled row to
// accept_row (rows at steps 0, N, 2N, ... below step_count, then the final
// state) and stops early when accept_row returns false. Returns whether every
// row was accepted. The current starts at 0, so a run depends on params alone.
template <class RowSink>
bool run_simulation(const ParameterSet& params, RunContext& context, RowSink&& accept_row) {
  // A local copy stays in registers through the loop; the caller's record
  // gets the final values.
  RunContext run = context;
  run.elapsed_time = 0;
  run.control_current = 0;
  run.state = initial_state(params);
  run.previous_sensor_count = 0;
  const std::int64_t interval = row_interval_steps(params.output_interval);
  const std::int64_t step_count = params.step_count;
  bool accepted = true;
  // A row at every multiple of the interval below step_count, then the steps
  // up to the next one in a loop with nothing else in it.
  for (std::int64_t i = 0; i < step_count;) {
    accepted = accept_row(current_row(run, params));
    if (!accepted) break;
    const std::int64_t next_row_step = std::min(step_count, i + interval);
    for (; i < next_row_step; ++i) {
      run.sensor_count = sample_sensor(run.state, params);
      rk4_step(run, params);
      run.previous_sensor_count = run.sensor_count;
    }
  }
  if (accepted) accepted = accept_row(current_row(run, params));
  context = run;
  return accepted;
}

}  // namespace stagesim
