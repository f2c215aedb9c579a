#pragma once

#include "data_files/parameter_set.h"
#include "simulation/stage_state.h"

namespace stagesim {

// Angle (rad) to nut travel (mm), or angular velocity to nut velocity.
double nut_position_of(double angle, const ParameterSet& params);

// The quantised feedback position, rounded half up, as a count.
double sample_sensor(const StageState& state, const ParameterSet& params);

// The control law from the counts in context; stores the current there too.
double compute_control_current(RunContext& context, const ParameterSet& params);

// One component (0 to 3) of the state's rate of change. Component 1 runs the
// control law and so rewrites context.control_current.
double state_derivative(int component, const StageState& state, RunContext& context,
                        const ParameterSet& params);

// One classical Runge-Kutta step of time_step: advances context.state and
// context.elapsed_time, with the counts that stand in context.
void rk4_step(RunContext& context, const ParameterSet& params);

}  // namespace stagesim
