#pragma once

namespace stagesim {

// Not the correctly rounded pi: the model's figures are defined with this value.
inline constexpr double PI_VALUE = 3.14159265358979;

// The state components in their fixed order; the integrator and
// state_derivative address them as 0 to 3.
struct StageState {
  double angle = 0;             // rad
  double angular_velocity = 0;  // rad/s
  double stage_position = 0;    // mm
  double stage_velocity = 0;    // mm/s

  bool operator==(const StageState&) const = default;
};

// The mutable data of a run; the ParameterSet is its constant model.
struct RunContext {
  double elapsed_time = 0;     // s
  double control_current = 0;  // A
  double sensor_count = 0;     // an integral count held as a double
  double previous_sensor_count = 0;
  StageState state;
};

}  // namespace stagesim
