#pragma once

// The model is defined here, inline, so that a run's loop can keep the whole
// state in registers across the sensor sample and the step.

#include <cmath>

#include "data_files/parameter_set.h"
#include "simulation/stage_state.h"

namespace stagesim {
namespace model_detail {

#if defined(_MSC_VER)
#define STAGESIM_ALWAYS_INLINE __forceinline
#else
#define STAGESIM_ALWAYS_INLINE [[gnu::always_inline]] inline
#endif

// The model's formulas on plain values, so the step can keep its stages in
// registers: a stage handed through memory costs store-forwarding stalls on
// the step's critical path.
STAGESIM_ALWAYS_INLINE double nut_travel(double angle, const ParameterSet& params) {
  return (angle * params.screw_lead) / (PI_VALUE * 2);
}

STAGESIM_ALWAYS_INLINE double angular_acceleration(double nut_position, double angular_velocity,
                                                   double stage_position, double current,
                                                   const ParameterSet& params) {
  const double torque =
      (((nut_position - stage_position) * params.coupling_stiffness) * params.screw_lead) /
      (PI_VALUE * 2);
  return (((params.torque_constant * current) - (angular_velocity * params.rotary_damping)) -
          torque) /
         (params.rotary_inertia_b + params.rotary_inertia_a);
}

STAGESIM_ALWAYS_INLINE double stage_acceleration(double nut_position, double stage_position,
                                                 double stage_velocity,
                                                 const ParameterSet& params) {
  double force = (stage_position - nut_position) * params.coupling_stiffness;
  // Friction opposes a positive velocity; at rest or moving back it pushes forward.
  if (stage_velocity > 0) {
    force = force + params.friction_force;
  } else {
    force = force - params.friction_force;
  }
  return -(force / params.stage_mass);
}

// The four components of one Runge-Kutta stage, each already times h.
struct ScaledRates {
  double angle, angular_velocity, stage_position, stage_velocity;
};

STAGESIM_ALWAYS_INLINE ScaledRates scaled_rates(double angle, double angular_velocity,
                                                double stage_position, double stage_velocity,
                                                double current, double h,
                                                const ParameterSet& params) {
  const double nut_position = nut_travel(angle, params);
  return {angular_velocity * h,
          angular_acceleration(nut_position, angular_velocity, stage_position, current, params) * h,
          stage_velocity * h,
          stage_acceleration(nut_position, stage_position, stage_velocity, params) * h};
}

STAGESIM_ALWAYS_INLINE double rk4_increment(double k1, double k2, double k3, double k4) {
  return ((((k2 * 2) + k1) + (k3 * 2)) + k4) / 6;
}

STAGESIM_ALWAYS_INLINE double feedback_resolution(const ParameterSet& params) {
  return params.feedback_source == 0 ? params.angle_resolution : params.stage_resolution;
}

}  // namespace model_detail

// Angle (rad) to nut travel (mm), or angular velocity to nut velocity.
inline double nut_position_of(double angle, const ParameterSet& params) {
  return model_detail::nut_travel(angle, params);
}

// The quantised feedback position, rounded half up, as a count.
inline double sample_sensor(const StageState& state, const ParameterSet& params) {
  if (params.feedback_source == 0) return std::floor(state.angle / params.angle_resolution + 0.5);
  return std::floor(state.stage_position / params.stage_resolution + 0.5);
}

// The control law from the counts in context; stores the current there too.
inline double compute_control_current(RunContext& context, const ParameterSet& params) {
  const double resolution = model_detail::feedback_resolution(params);
  const double proportional = (context.sensor_count * params.position_gain) * resolution;
  const double rate = (((context.sensor_count - context.previous_sensor_count) *
                        params.velocity_gain) *
                       resolution) /
                      params.time_step;
  context.control_current = (params.current_offset - proportional) - rate;
  return context.control_current;
}

// One component (0 to 3) of the state's rate of change. Component 1 runs the
// control law and so rewrites context.control_current.
double state_derivative(int component, const StageState& state, RunContext& context,
                        const ParameterSet& params);

// One classical Runge-Kutta step of time_step: advances context.state and
// context.elapsed_time, with the counts that stand in context. Each stage's
// four components are computed at once, with the same operations in the same
// order as state_derivative, and the current once, since it is fixed for the step.
inline void rk4_step(RunContext& context, const ParameterSet& params) {
  const double h = params.time_step;
  const double current = compute_control_current(context, params);
  const double a = context.state.angle;
  const double w = context.state.angular_velocity;
  const double x = context.state.stage_position;
  const double v = context.state.stage_velocity;
  const model_detail::ScaledRates k1 = model_detail::scaled_rates(a, w, x, v, current, h, params);
  const model_detail::ScaledRates k2 =
      model_detail::scaled_rates(0.5 * k1.angle + a, 0.5 * k1.angular_velocity + w,
                   0.5 * k1.stage_position + x, 0.5 * k1.stage_velocity + v, current, h, params);
  const model_detail::ScaledRates k3 =
      model_detail::scaled_rates(0.5 * k2.angle + a, 0.5 * k2.angular_velocity + w,
                   0.5 * k2.stage_position + x, 0.5 * k2.stage_velocity + v, current, h, params);
  const model_detail::ScaledRates k4 = model_detail::scaled_rates(k3.angle + a, k3.angular_velocity + w,
                                      k3.stage_position + x, k3.stage_velocity + v, current, h,
                                      params);
  context.elapsed_time = h + context.elapsed_time;
  context.state.angle = a + model_detail::rk4_increment(k1.angle, k2.angle, k3.angle, k4.angle);
  context.state.angular_velocity =
      w + model_detail::rk4_increment(k1.angular_velocity, k2.angular_velocity, k3.angular_velocity,
                        k4.angular_velocity);
  context.state.stage_position =
      x + model_detail::rk4_increment(k1.stage_position, k2.stage_position, k3.stage_position,
                        k4.stage_position);
  context.state.stage_velocity =
      v + model_detail::rk4_increment(k1.stage_velocity, k2.stage_velocity, k3.stage_velocity,
                        k4.stage_velocity);
}

}  // namespace stagesim
