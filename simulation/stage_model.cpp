#include "simulation/stage_model.h"

namespace stagesim {

double state_derivative(int component, const StageState& state, RunContext& context,
                        const ParameterSet& params) {
  const ModelCoefficients<double> m = model_coefficients(params);
  const double nut_position = nut_travel(state.angle, m);
  switch (component) {
    case 0:
      return state.angular_velocity;
    case 1:
      return angular_acceleration(nut_position, state.angular_velocity, state.stage_position,
                                  compute_control_current(context, m), m);
    case 2:
      return state.stage_velocity;
    default:
      return stage_acceleration(nut_position, state.stage_position, state.stage_velocity, m);
  }
}

}  // namespace stagesim
