#pragma once

#include "data_files/parameter_set.h"

namespace stagesim::testing {

// The stage of the golden base case: angle feedback, a step from 1 mm to 0,
// 10,000 steps of 10 us with a row every 10th.
inline ParameterSet base_stage() {
  ParameterSet p;
  p.feedback_source = 0;
  p.angle_resolution = 0.000628318530717958;
  p.stage_resolution = 0.0005;
  p.rotary_inertia_a = 0.08;
  p.rotary_inertia_b = 0.02;
  p.screw_lead = 10.0;
  p.rotary_damping = 1.0;
  p.torque_constant = 500.0;
  p.stage_mass = 0.005;
  p.friction_force = 5.0;
  p.coupling_stiffness = 10000.0;
  p.position_gain = 22.0;
  p.velocity_gain = 0.1;
  p.current_offset = 0.0;
  p.initial_nut_position = 1.0;
  p.initial_stage_position = 1.0;
  p.time_step = 1e-05;
  p.step_count = 10000;
  p.output_interval = 10;
  return p;
}

}  // namespace stagesim::testing
