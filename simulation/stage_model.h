#pragma once

// The model, written once for any value type V: a double for one run, or a
// LaneValue of doubles for a batch of runs side by side. It is defined here,
// inline, so that a run's loop keeps the whole state in registers across the
// sensor sample and the step.

#include <cmath>
#include <limits>
#include <tuple>

#include "data_files/parameter_set.h"
#include "simulation/lane_value.h"
#include "simulation/stage_state.h"

namespace stagesim {

// What a step reads of the parameters, with the model's selections made
// once: the resolution of the fed-back sensor, and whether it is the angle
// (1) or the stage position (0), held as a value so that lanes can differ.
// Then what the model options need, each neutral where its option is off:
// flags as 0 or 1, no limit as an infinite one.
template <class V>
struct ModelCoefficients {
  V screw_lead{}, coupling_stiffness{}, friction_force{}, stage_mass{}, rotary_damping{},
      torque_constant{}, rotary_inertia_sum{}, position_gain{}, velocity_gain{}, current_offset{},
      time_step{}, feedback_resolution{}, angle_feedback{};
  V filter_on{}, filter_weight{};  // the filtered rate term's weight on the step before
  V current_limit_a{};
  // The move profile (see move_reference): where it starts, and when and
  // where each of its phases ends.
  V move_on{}, move_sign{}, move_distance{}, move_half_acceleration{}, move_peak_velocity{},
      move_accelerated_distance{}, move_accelerated_s{}, move_cruised_s{}, move_end_s{};

  auto tie_members() {
    return std::tie(screw_lead, coupling_stiffness, friction_force, stage_mass, rotary_damping,
                    torque_constant, rotary_inertia_sum, position_gain, velocity_gain,
                    current_offset, time_step, feedback_resolution, angle_feedback, filter_on,
                    filter_weight, current_limit_a, move_on, move_sign, move_distance,
                    move_half_acceleration, move_peak_velocity, move_accelerated_distance,
                    move_accelerated_s, move_cruised_s, move_end_s);
  }
  auto tie_members() const {
    return std::tie(screw_lead, coupling_stiffness, friction_force, stage_mass, rotary_damping,
                    torque_constant, rotary_inertia_sum, position_gain, velocity_gain,
                    current_offset, time_step, feedback_resolution, angle_feedback, filter_on,
                    filter_weight, current_limit_a, move_on, move_sign, move_distance,
                    move_half_acceleration, move_peak_velocity, move_accelerated_distance,
                    move_accelerated_s, move_cruised_s, move_end_s);
  }
};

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

inline StageState initial_state(const ParameterSet& params) {
  return {((params.initial_nut_position * 2) * PI_VALUE) / params.screw_lead,
          ((params.initial_nut_velocity * 2) * PI_VALUE) / params.screw_lead,
          params.initial_stage_position, params.initial_stage_velocity};
}

namespace model_detail {

// The trapezoid (or, for a short move, the triangle) from `start` to 0 at
// velocity v and acceleration a: full speed where accelerating to it and
// braking from it take no more than the distance, else the peak that just
// reaches it.
inline void set_move_profile(ModelCoefficients<double>& m, double start, double v, double a) {
  m.move_on = 1;
  m.move_sign = start < 0 ? -1.0 : 1.0;
  m.move_distance = std::fabs(start);
  m.move_half_acceleration = 0.5 * a;
  m.move_peak_velocity = v * (v / a) <= m.move_distance ? v : std::sqrt(m.move_distance * a);
  m.move_accelerated_s = m.move_peak_velocity / a;
  m.move_accelerated_distance =
      m.move_half_acceleration * (m.move_accelerated_s * m.move_accelerated_s);
  // A triangle's cruise may round below 0, and a move of no distance has none.
  const double cruise_s =
      (m.move_distance - (m.move_accelerated_distance * 2)) / m.move_peak_velocity;
  m.move_cruised_s = m.move_accelerated_s + (cruise_s > 0 ? cruise_s : 0.0);
  m.move_end_s = m.move_cruised_s + m.move_accelerated_s;
}

}  // namespace model_detail

inline ModelCoefficients<double> model_coefficients(const ParameterSet& params) {
  const bool angle_fed_back = params.feedback_source == 0;
  ModelCoefficients<double> m;
  m.screw_lead = params.screw_lead;
  m.coupling_stiffness = params.coupling_stiffness;
  m.friction_force = params.friction_force;
  m.stage_mass = params.stage_mass;
  m.rotary_damping = params.rotary_damping;
  m.torque_constant = params.torque_constant;
  m.rotary_inertia_sum = params.rotary_inertia_b + params.rotary_inertia_a;
  m.position_gain = params.position_gain;
  m.velocity_gain = params.velocity_gain;
  m.current_offset = params.current_offset;
  m.time_step = params.time_step;
  m.feedback_resolution = angle_fed_back ? params.angle_resolution : params.stage_resolution;
  m.angle_feedback = angle_fed_back ? 1.0 : 0.0;
  if (filters_rate(params)) {
    m.filter_on = 1;
    m.filter_weight = params.derivative_filter_s / (params.derivative_filter_s + params.time_step);
  }
  m.current_limit_a =
      limits_current(params) ? params.current_limit : std::numeric_limits<double>::infinity();
  if (profiles_move(params)) {
    const double first_count = sample_sensor(initial_state(params), m);
    model_detail::set_move_profile(m, first_count * m.feedback_resolution, params.move_velocity,
                                   params.move_acceleration);
  }
  return m;
}

namespace model_detail {

// The control law's position and rate terms from the counts in context.
template <class V>
STAGESIM_ALWAYS_INLINE V position_term(const RunContextOf<V>& context,
                                       const ModelCoefficients<V>& m) {
  return (context.sensor_count * m.position_gain) * m.feedback_resolution;
}
template <class V>
STAGESIM_ALWAYS_INLINE V rate_term(const RunContextOf<V>& context, const ModelCoefficients<V>& m) {
  return (((context.sensor_count - context.previous_sensor_count) * m.velocity_gain) *
          m.feedback_resolution) /
         m.time_step;
}

}  // namespace model_detail

// The control law from the counts in context; stores the current there too.
template <class V>
STAGESIM_ALWAYS_INLINE V compute_control_current(RunContextOf<V>& context,
                                                 const ModelCoefficients<V>& m) {
  context.control_current = (m.current_offset - model_detail::position_term(context, m)) -
                            model_detail::rate_term(context, m);
  return context.control_current;
}

// The profiled move's reference at time t (s), in the fed-back unit. With d
// the distance, a the acceleration, v the peak velocity and t1, t2, t3 the
// ends of accelerating, cruising and braking, the distance covered is
//   (a / 2) t^2              while t < t1,
//   d1 + v (t - t1)          while t < t2, d1 the distance covered by t1,
//   d - (a / 2) (t3 - t)^2   while t < t3,
//   d                        from t3 on,
// and the reference is sign * (d - covered): the first sensed position at
// t = 0, then 0.
template <class V>
STAGESIM_ALWAYS_INLINE V move_reference(const V& t, const ModelCoefficients<V>& m) {
  const V accelerating = m.move_half_acceleration * (t * t);
  const V cruising =
      m.move_accelerated_distance + (m.move_peak_velocity * (t - m.move_accelerated_s));
  const V to_end = m.move_end_s - t;
  const V braking = m.move_distance - (m.move_half_acceleration * (to_end * to_end));
  const V covered = select(t < m.move_accelerated_s, accelerating,
                           select(t < m.move_cruised_s, cruising,
                                  select(t < m.move_end_s, braking, m.move_distance)));
  return m.move_sign * (m.move_distance - covered);
}

// Where the controller steers to at time t, in mm as a row shows positions:
// the profile's reference (as nut travel for angle feedback), else 0.
inline double set_point_mm(double t, const ModelCoefficients<double>& m) {
  if (m.move_on == 0) return 0;
  const double reference = move_reference(t, m);
  return m.angle_feedback != 0 ? nut_travel(reference, m) : reference;
}

// The control law with the model options: the profile's reference in the
// position term, the filtered rate term and the limit. Returns the current
// computed from this step's sample; the delay decides when it is applied.
template <class V>
STAGESIM_ALWAYS_INLINE V compute_limited_current(RunContextOf<V>& context,
                                                 const ModelCoefficients<V>& m) {
  const V raw_rate = model_detail::rate_term(context, m);
  const V filtered_rate =
      (m.filter_weight * context.filtered_rate) + ((1 - m.filter_weight) * raw_rate);
  const V rate = select(m.filter_on != 0, filtered_rate, raw_rate);
  context.filtered_rate = rate;
  const V position = model_detail::position_term(context, m);
  const V proportional = select(
      m.move_on != 0, position - (move_reference(context.elapsed_time, m) * m.position_gain),
      position);
  const V current = (m.current_offset - proportional) - rate;
  // Compare and select, so that a NaN current passes as it is.
  const V lower_limit = -m.current_limit_a;
  const auto above = current > m.current_limit_a;
  const auto below = current < lower_limit;
  const V one = constant_of<V>(1), zero = constant_of<V>(0);
  context.saturated_steps = context.saturated_steps + select(above, one, select(below, one, zero));
  return select(above, m.current_limit_a, select(below, lower_limit, current));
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

// One classical Runge-Kutta step of time_step with the current held:
// advances context.state and context.elapsed_time. between_stages(i) runs
// after stage i (0 to 3), while context still holds the state before the
// step: a batch puts there work the stages' chains of divisions leave room for.
template <class V, class Between = NothingBetweenStages>
STAGESIM_ALWAYS_INLINE void integrate_step(RunContextOf<V>& context, const V& current,
                                           const ModelCoefficients<V>& m,
                                           Between&& between_stages = {}) {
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

// The control law and one step with the counts that stand in context.
template <class V, class Between = NothingBetweenStages>
STAGESIM_ALWAYS_INLINE void rk4_step(RunContextOf<V>& context, const ModelCoefficients<V>& m,
                                     Between&& between_stages = {}) {
  const V current = compute_control_current(context, m);
  integrate_step(context, current, m, between_stages);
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

// The same with the model options: the current computed from this step's
// sample goes into the delay, and the plant gets what the delay hands back
// (delay.exchange(computed)).
template <class V, class Delay, class Between = NothingBetweenStages>
STAGESIM_ALWAYS_INLINE void advance_one_step_with_options(RunContextOf<V>& context,
                                                          const ModelCoefficients<V>& m,
                                                          Delay& delay,
                                                          Between&& between_stages = {}) {
  context.sensor_count = sample_sensor(context.state, m);
  const V applied = delay.exchange(compute_limited_current(context, m));
  context.control_current = applied;
  integrate_step(context, applied, m, between_stages);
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
