#include "bench/literal_baseline.h"

#include <cstdint>

#include "simulation/simulation_run.h"
#include "simulation/stage_model.h"

namespace stagesim::bench {

void literal_rk4_step(RunContext& context, const ParameterSet& params) {
  const double h = params.time_step;
  double s[4] = {context.state.angle, context.state.angular_velocity, context.state.stage_position,
                 context.state.stage_velocity};
  double k1[4], k2[4], k3[4], k4[4], t[4];
  auto as_state = [](const double* v) { return StageState{v[0], v[1], v[2], v[3]}; };
  for (int j = 0; j < 4; ++j) k1[j] = state_derivative(j, as_state(s), context, params) * h;
  for (int j = 0; j < 4; ++j) t[j] = 0.5 * k1[j] + s[j];
  for (int j = 0; j < 4; ++j) k2[j] = state_derivative(j, as_state(t), context, params) * h;
  for (int j = 0; j < 4; ++j) t[j] = 0.5 * k2[j] + s[j];
  for (int j = 0; j < 4; ++j) k3[j] = state_derivative(j, as_state(t), context, params) * h;
  for (int j = 0; j < 4; ++j) t[j] = k3[j] + s[j];
  for (int j = 0; j < 4; ++j) k4[j] = state_derivative(j, as_state(t), context, params) * h;
  context.elapsed_time = h + context.elapsed_time;
  for (int j = 0; j < 4; ++j) s[j] = s[j] + ((((k2[j] * 2) + k1[j]) + (k3[j] * 2)) + k4[j]) / 6;
  context.state = as_state(s);
}

void literal_write_row(std::FILE* stream, const ResultRow& row) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%f\t%f\t%f\t%f\t%f\t%f\r\n", row.elapsed_time_s,
                row.nut_position_mm, row.stage_position_mm, row.control_current_a,
                row.nut_velocity_mm_s, row.stage_velocity_mm_s);
  std::fputs(buffer, stream);
}

void literal_run(const ParameterSet& params, RunContext& context, std::FILE* stream) {
  std::fwrite(RESULT_HEADER.data(), 1, RESULT_HEADER.size(), stream);
  std::fputs("\r\n", stream);
  context.elapsed_time = 0;
  context.control_current = 0;
  context.state = initial_state(params);
  context.previous_sensor_count = 0;
  const std::int64_t interval = row_interval_steps(params.output_interval);
  for (std::int32_t i = 0; i < params.step_count; ++i) {
    if (i % interval == 0) literal_write_row(stream, current_row(context, params));
    context.sensor_count = sample_sensor(context.state, params);
    literal_rk4_step(context, params);
    context.previous_sensor_count = context.sensor_count;
  }
  literal_write_row(stream, current_row(context, params));
  std::fflush(stream);
}

}  // namespace stagesim::bench
