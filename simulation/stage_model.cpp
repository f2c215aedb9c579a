#include "simulation/stage_model.h"

#include <cmath>

namespace stagesim {
namespace {

double feedback_resolution(const ParameterSet& params) {
  return params.feedback_source == 0 ? params.angle_resolution : params.stage_resolution;
}

double spring_torque(const StageState& state, double nut_position, const ParameterSet& params) {
  return (((nut_position - state.stage_position) * params.coupling_stiffness) * params.screw_lead) /
         (PI_VALUE * 2);
}

double angular_acceleration(const StageState& state, double nut_position, double current,
                            const ParameterSet& params) {
  const double torque = spring_torque(state, nut_position, params);
  return (((params.torque_constant * current) - (state.angular_velocity * params.rotary_damping)) -
          torque) /
         (params.rotary_inertia_b + params.rotary_inertia_a);
}

double stage_acceleration(const StageState& state, double nut_position, const ParameterSet& params) {
  double force = (state.stage_position - nut_position) * params.coupling_stiffness;
  // Friction opposes a positive velocity; at rest or moving back it pushes forward.
  if (state.stage_velocity > 0) {
    force = force + params.friction_force;
  } else {
    force = force - params.friction_force;
  }
  return -(force / params.stage_mass);
}

// All four components at once, each with the same operations in the same order
// as state_derivative; the current is fixed for the whole step, so it is passed in.
StageState scaled_derivative(const StageState& state, double current, double time_step,
                             const ParameterSet& params) {
  const double nut_position = nut_position_of(state.angle, params);
  return {state.angular_velocity * time_step,
          angular_acceleration(state, nut_position, current, params) * time_step,
          state.stage_velocity * time_step,
          stage_acceleration(state, nut_position, params) * time_step};
}

StageState trial_state(double weight, const StageState& k, const StageState& s) {
  return {weight * k.angle + s.angle, weight * k.angular_velocity + s.angular_velocity,
          weight * k.stage_position + s.stage_position,
          weight * k.stage_velocity + s.stage_velocity};
}

double rk4_increment(double k1, double k2, double k3, double k4) {
  return ((((k2 * 2) + k1) + (k3 * 2)) + k4) / 6;
}

}  // namespace

double nut_position_of(double angle, const ParameterSet& params) {
  return (angle * params.screw_lead) / (PI_VALUE * 2);
}

double sample_sensor(const StageState& state, const ParameterSet& params) {
  if (params.feedback_source == 0) return std::floor(state.angle / params.angle_resolution + 0.5);
  return std::floor(state.stage_position / params.stage_resolution + 0.5);
}

double compute_control_current(RunContext& context, const ParameterSet& params) {
  const double resolution = feedback_resolution(params);
  const double proportional = (context.sensor_count * params.position_gain) * resolution;
  const double rate = (((context.sensor_count - context.previous_sensor_count) *
                        params.velocity_gain) *
                       resolution) /
                      params.time_step;
  context.control_current = (params.current_offset - proportional) - rate;
  return context.control_current;
}

double state_derivative(int component, const StageState& state, RunContext& context,
                        const ParameterSet& params) {
  const double nut_position = nut_position_of(state.angle, params);
  switch (component) {
    case 0:
      return state.angular_velocity;
    case 1:
      return angular_acceleration(state, nut_position, compute_control_current(context, params),
                                  params);
    case 2:
      return state.stage_velocity;
    default:
      return stage_acceleration(state, nut_position, params);
  }
}

void rk4_step(RunContext& context, const ParameterSet& params) {
  const double h = params.time_step;
  const double current = compute_control_current(context, params);
  StageState& s = context.state;
  const StageState k1 = scaled_derivative(s, current, h, params);
  const StageState k2 = scaled_derivative(trial_state(0.5, k1, s), current, h, params);
  const StageState k3 = scaled_derivative(trial_state(0.5, k2, s), current, h, params);
  const StageState t4{k3.angle + s.angle, k3.angular_velocity + s.angular_velocity,
                      k3.stage_position + s.stage_position, k3.stage_velocity + s.stage_velocity};
  const StageState k4 = scaled_derivative(t4, current, h, params);
  context.elapsed_time = h + context.elapsed_time;
  s.angle = s.angle + rk4_increment(k1.angle, k2.angle, k3.angle, k4.angle);
  s.angular_velocity = s.angular_velocity + rk4_increment(k1.angular_velocity, k2.angular_velocity,
                                                          k3.angular_velocity, k4.angular_velocity);
  s.stage_position = s.stage_position + rk4_increment(k1.stage_position, k2.stage_position,
                                                      k3.stage_position, k4.stage_position);
  s.stage_velocity = s.stage_velocity + rk4_increment(k1.stage_velocity, k2.stage_velocity,
                                                      k3.stage_velocity, k4.stage_velocity);
}

}  // namespace stagesim
