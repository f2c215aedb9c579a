#include "simulation/stage_model.h"

namespace stagesim {

double state_derivative(int component, const StageState& state, RunContext& context,
                        const ParameterSet& params) {
  using namespace model_detail;
  const double nut_position = nut_travel(state.angle, params);
  switch (component) {
    case 0:
      return state.angular_velocity;
    case 1:
      return angular_acceleration(nut_position, state.angular_velocity, state.stage_position,
                                  compute_control_current(context, params), params);
    case 2:
      return state.stage_velocity;
    default:
      return stage_acceleration(nut_position, state.stage_position, state.stage_velocity, params);
  }
}

}  // namespace stagesim
