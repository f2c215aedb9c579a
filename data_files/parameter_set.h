#pragma once

#include <cmath>
#include <cstdint>

namespace stagesim {

// The 21 values of one run, in the order of the parameter file's lines 1 to 21,
// then the model options a file may name on its later lines. Each option's
// default leaves the run exactly as it is without it.
struct ParameterSet {
  std::int32_t feedback_source = 0;  // 0: angle feedback, anything else: stage position
  double angle_resolution = 0;       // rad per count
  double stage_resolution = 0;       // mm per count
  double rotary_inertia_a = 0;
  double rotary_inertia_b = 0;
  double screw_lead = 0;  // mm per revolution
  double rotary_damping = 0;
  double torque_constant = 0;
  double stage_mass = 0;
  double friction_force = 0;
  double coupling_stiffness = 0;
  double position_gain = 0;
  double velocity_gain = 0;
  double current_offset = 0;          // A
  double initial_nut_position = 0;    // mm
  double initial_nut_velocity = 0;    // mm/s
  double initial_stage_position = 0;  // mm
  double initial_stage_velocity = 0;  // mm/s
  double time_step = 0;               // s
  std::int32_t step_count = 0;
  std::int32_t output_interval = 0;

  std::int32_t bumpless_start = 0;     // not 0: the rate term starts from the first count
  double derivative_filter_s = 0;      // s; above 0: the rate term is low-pass filtered
  double current_limit = 0;            // A; above 0: the computed current is clipped
  std::int32_t control_delay_steps = 0;  // a current is applied this many steps late
  double move_velocity = 0;            // fed-back unit per s } both finite and above 0:
  double move_acceleration = 0;        // fed-back unit per s^2 } a profiled move to 0

  bool operator==(const ParameterSet&) const = default;
};

// When each model option takes effect; anything else leaves the run as it is
// without the option.
inline constexpr std::int32_t MAX_CONTROL_DELAY_STEPS = 10000;
inline bool starts_bumpless(const ParameterSet& p) { return p.bumpless_start != 0; }
inline bool filters_rate(const ParameterSet& p) { return p.derivative_filter_s > 0; }
inline bool limits_current(const ParameterSet& p) { return p.current_limit > 0; }
// Negatives act as 0 and longer delays as the longest.
inline std::int32_t control_delay_of(const ParameterSet& p) {
  return p.control_delay_steps < 0 ? 0
         : p.control_delay_steps > MAX_CONTROL_DELAY_STEPS ? MAX_CONTROL_DELAY_STEPS
                                                          : p.control_delay_steps;
}
inline bool profiles_move(const ParameterSet& p) {
  return std::isfinite(p.move_velocity) && p.move_velocity > 0 &&
         std::isfinite(p.move_acceleration) && p.move_acceleration > 0;
}
inline bool has_model_options(const ParameterSet& p) {
  return starts_bumpless(p) || filters_rate(p) || limits_current(p) || control_delay_of(p) > 0 ||
         profiles_move(p);
}

}  // namespace stagesim
