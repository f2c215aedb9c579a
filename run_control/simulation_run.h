#pragma once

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

// One whole run from the initial state: hands each scheduled row to
// accept_row (rows at steps 0, N, 2N, ... below step_count, then the final
// state) and stops early when accept_row returns false. Returns whether every
// row was accepted. The current starts at 0, so a run depends on params alone.
template <class RowSink>
bool run_simulation(const ParameterSet& params, RunContext& context, RowSink&& accept_row) {
  context.elapsed_time = 0;
  context.control_current = 0;
  context.state = initial_state(params);
  context.previous_sensor_count = 0;
  const std::int64_t interval = row_interval_steps(params.output_interval);
  std::int64_t steps_to_next_row = 0;
  for (std::int32_t i = 0; i < params.step_count; ++i) {
    if (steps_to_next_row == 0) {
      if (!accept_row(current_row(context, params))) return false;
      steps_to_next_row = interval;
    }
    --steps_to_next_row;
    context.sensor_count = sample_sensor(context.state, params);
    rk4_step(context, params);
    context.previous_sensor_count = context.sensor_count;
  }
  return accept_row(current_row(context, params));
}

}  // namespace stagesim
