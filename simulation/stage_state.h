#pragma once

#include <tuple>

namespace stagesim {

// Not the correctly rounded pi: the model's figures are defined with this value.
inline constexpr double PI_VALUE = 3.14159265358979;

// The state components in their fixed order; the integrator and
// state_derivative address them as 0 to 3. V is a double for one run or a
// lane of doubles for a batch.
template <class V>
struct StageStateOf {
  V angle{};             // rad
  V angular_velocity{};  // rad/s
  V stage_position{};    // mm
  V stage_velocity{};    // mm/s

  bool operator==(const StageStateOf&) const = default;
  auto tie_members() { return std::tie(angle, angular_velocity, stage_position, stage_velocity); }
  auto tie_members() const {
    return std::tie(angle, angular_velocity, stage_position, stage_velocity);
  }
};

// The mutable data of a run; the ParameterSet is its constant model.
template <class V>
struct RunContextOf {
  V elapsed_time{};     // s
  V control_current{};  // A
  V sensor_count{};     // an integral count held as a double
  V previous_sensor_count{};
  StageStateOf<V> state;
  // Of the model options: the filtered rate term of the step before, and the
  // steps whose computed current the limit clipped.
  V filtered_rate{};  // A
  V saturated_steps{};

  auto tie_members() {
    return std::tuple_cat(std::tie(elapsed_time, control_current, sensor_count,
                                   previous_sensor_count),
                          state.tie_members(), std::tie(filtered_rate, saturated_steps));
  }
  auto tie_members() const {
    return std::tuple_cat(std::tie(elapsed_time, control_current, sensor_count,
                                   previous_sensor_count),
                          state.tie_members(), std::tie(filtered_rate, saturated_steps));
  }
};

using StageState = StageStateOf<double>;
using RunContext = RunContextOf<double>;

}  // namespace stagesim
