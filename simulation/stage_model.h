#pragma once

// The model, written once for any value type V: a double for one run, or a
// LaneValue of doubles for a batch of runs side by side. It is defined here,
// inline, so that a run's loop keeps the whole state in registers across the
// sensor sample and the step.

#include <tuple>

#include "data_files/parameter_set.h"
#include "simulation/lane_value.h"
#include "simulation/stage_state.h"

namespace stagesim {

// What a step reads of the parameters, with the model's selections made
// once: the resolution of the fed-back sensor, and whether it is the angle
// (1) or the stage position (0), held as a value so that lanes can differ.
template <class V>
struct ModelCoefficients {
  V screw_lead{}, coupling_stiffness{}, friction_force{}, stage_mass{}, rotary_damping{},
      torque_constant{}, rotary_inertia_sum{}, position_gain{}, velocity_gain{}, current_offset{},
      time_step{}, feedback_resolution{}, angle_feedback{};

  auto tie_members() {
    return std::tie(screw_lead, coupling_stiffness, friction_force, stage_mass, rotary_damping,
                    torque_constant, rotary_inertia_sum, position_gain, velocity_gain,
                    current_offset, time_step, feedback_resolution, angle_feedback);
  }
  auto tie_members() const {
    return std::tie(screw_lead, coupling_stiffness, friction_force, stage_mass, rotary_damping,
                    torque_constant, rotary_inertia_sum, position_gain, velocity_gain,
                    current_offset, time_step, feedback_resolution, angle_feedback);
  }
};

inline ModelCoefficients<double> model_coefficients(const ParameterSet& params) {
  const bool angle_fed_back = params.feedback_source == 0;
  return {params.screw_lead,
          params.coupling_stiffness,
          params.friction_force,
          params.stage_mass,
          params.rotary_damping,
          params.torque_constant,
          params.rotary_inertia_b + params.rotary_inertia_a,
          params.position_gain,
          params.velocity_gain,
          params.current_offset,
          params.time_step,
          angle_fed_back ? params.angle_resolution : params.stage_resolution,
          angle_fed_back ? 1.0 : 0.0};
}

// Angle (rad) to nut travel (mm), or angular velocity to nut velocity.
template <class V>
STAGESIM_ALWAYS_INLINE V nut_travel(const V& angle, const ModelCoefficients<V>& m) {
  return (angle * m.screw_lead) / (PI_VALUE * 2);
}

template <class V>
STAGESIM_ALWAYS_INLINE V angular_acceleration(const V& nut_position, const V& angular_velocity,
                                              const V& stage_position, const V& current,
                                              const ModelCoefficients<V>& m) {
  const V torque =
      (((nut_position - stage_position) * m.coupling_stiffness) * m.screw_lead) / (PI_VALUE * 2);
  return (((m.torque_constant * current) - (angular_velocity * m.rotary_damping)) - torque) /
         m.rotary_inertia_sum;
}

template <class V>
STAGESIM_ALWAYS_INLINE V stage_acceleration(const V& nut_position, const V& stage_position,
                                            const V& stage_velocity,
                                            const ModelCoefficients<V>& m) {
  // Friction opposes a positive velocity; at rest or moving back it pushes
  // forward. force - F is force + (-F) exactly, so a select serves both.
  const V force = ((stage_position - nut_position) * m.coupling_stiffness) +
                  select(stage_velocity > 0, m.friction_force, -m.friction_force);
  return -(force / m.stage_mass);
}

// The quantised feedback position, rounded half up, as a count.
template <class V>
STAGESIM_ALWAYS_INLINE V sample_sensor(const StageStateOf<V>& state,
                                       const ModelCoefficients<V>& m) {
  const V sensed = select(m.angle_feedback != 0, state.angle, state.stage_position);
  return floor_of(sensed / m.feedback_resolution + 0.5);
}

// The control law from the counts in context; stores the current there too.
template <class V>
STAGESIM_ALWAYS_INLINE V compute_control_current(RunContextOf<V>& context,
                                                 const ModelCoefficients<V>& m) {
  const V proportional = (context.sensor_count * m.position_gain) * m.feedback_resolution;
  const V rate =
      (((context.sensor_count - context.previous_sensor_count) * m.velocity_gain) *
       m.feedback_resolution) /
      m.time_step;
  context.control_current = (m.current_offset - proportional) - rate;
  return context.control_current;
}

// One Runge-Kutta stage: the state's rate of change at s, times h.
template <class V>
STAGESIM_ALWAYS_INLINE StageStateOf<V> scaled_rates(const StageStateOf<V>& s, const V& current,
                                                    const ModelCoefficients<V>& m) {
  const V& h = m.time_step;
  const V nut_position = nut_travel(s.angle, m);
  return {s.angular_velocity * h,
          angular_acceleration(nut_position, s.angular_velocity, s.stage_position, current, m) * h,
          s.stage_velocity * h,
          stage_acceleration(nut_position, s.stage_position, s.stage_velocity, m) * h};
}

// The points where the later stages are taken: s + k, and s + k / 2 as 0.5 * k + s.
template <class V>
STAGESIM_ALWAYS_INLINE StageStateOf<V> offset_state(const StageStateOf<V>& s,
                                                    const StageStateOf<V>& k) {
  return {k.angle + s.angle, k.angular_velocity + s.angular_velocity,
          k.stage_position + s.stage_position, k.stage_velocity + s.stage_velocity};
}
template <class V>
STAGESIM_ALWAYS_INLINE StageStateOf<V> half_offset_state(const StageStateOf<V>& s,
                                                         const StageStateOf<V>& k) {
  return {0.5 * k.angle + s.angle, 0.5 * k.angular_velocity + s.angular_velocity,
          0.5 * k.stage_position + s.stage_position, 0.5 * k.stage_velocity + s.stage_velocity};
}

template <class V>
STAGESIM_ALWAYS_INLINE V rk4_increment(const V& k1, const V& k2, const V& k3, const V& k4) {
  return ((((k2 * 2) + k1) + (k3 * 2)) + k4) / 6;
}

// Work of the caller's that needs nothing of a step.
struct NothingBetweenStages {
  STAGESIM_ALWAYS_INLINE void operator()(int) const {}
};

// One classical Runge-Kutta step of time_step: advances context.state and
// context.elapsed_time, with the counts that stand in context. The current is
// computed once, since it is fixed for the step. between_stages(i) runs after
// stage i (0 to 3), while context still holds the state before the step: a
// batch puts there work the stages' chains of divisions leave room for.
template <class V, class Between = NothingBetweenStages>
STAGESIM_ALWAYS_INLINE void rk4_step(RunContextOf<V>& context, const ModelCoefficients<V>& m,
                                     Between&& between_stages = {}) {
  const V current = compute_control_current(context, m);
  const StageStateOf<V> s = context.state;
  const StageStateOf<V> k1 = scaled_rates(s, current, m);
  between_stages(0);
  const StageStateOf<V> k2 = scaled_rates(half_offset_state(s, k1), current, m);
  between_stages(1);
  const StageStateOf<V> k3 = scaled_rates(half_offset_state(s, k2), current, m);
  between_stages(2);
  const StageStateOf<V> k4 = scaled_rates(offset_state(s, k3), current, m);
  between_stages(3);
  context.elapsed_time = m.time_step + context.elapsed_time;
  context.state.angle = s.angle + rk4_increment(k1.angle, k2.angle, k3.angle, k4.angle);
  context.state.angular_velocity =
      s.angular_velocity + rk4_increment(k1.angular_velocity, k2.angular_velocity,
                                         k3.angular_velocity, k4.angular_velocity);
  context.state.stage_position =
      s.stage_position + rk4_increment(k1.stage_position, k2.stage_position, k3.stage_position,
                                       k4.stage_position);
  context.state.stage_velocity =
      s.stage_velocity + rk4_increment(k1.stage_velocity, k2.stage_velocity, k3.stage_velocity,
                                       k4.stage_velocity);
}

// One whole step as a run takes it: sample, control and integrate, then the
// count becomes the previous one.
template <class V, class Between = NothingBetweenStages>
STAGESIM_ALWAYS_INLINE void advance_one_step(RunContextOf<V>& context,
                                             const ModelCoefficients<V>& m,
                                             Between&& between_stages = {}) {
  context.sensor_count = sample_sensor(context.state, m);
  rk4_step(context, m, between_stages);
  context.previous_sensor_count = context.sensor_count;
}

// The same operations on one run's parameter record.
inline double nut_position_of(double angle, const ParameterSet& params) {
  return nut_travel(angle, model_coefficients(params));
}
inline double sample_sensor(const StageState& state, const ParameterSet& params) {
  return sample_sensor(state, model_coefficients(params));
}
inline double compute_control_current(RunContext& context, const ParameterSet& params) {
  return compute_control_current(context, model_coefficients(params));
}
inline void rk4_step(RunContext& context, const ParameterSet& params) {
  rk4_step(context, model_coefficients(params));
}

// One component (0 to 3) of the state's rate of change. Component 1 runs the
// control law and so rewrites context.control_current.
double state_derivative(int component, const StageState& state, RunContext& context,
                        const ParameterSet& params);

}  // namespace stagesim
