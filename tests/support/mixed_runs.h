#pragma once

#include <cmath>
#include <vector>

#include "data_files/parameter_set.h"
#include "tests/support/stage_fixtures.h"

namespace stagesim::testing {

// Runs of different parameters, step counts and row intervals (negative and
// zero among them), to share batches; the last three are a runaway that needs
// a second pass for its figures, a diverging gain and a zero mass.
inline std::vector<ParameterSet> mixed_runs() {
  std::vector<ParameterSet> runs;
  const int step_counts[] = {0, 1, 7, 333, 2000, 4500};
  const int intervals[] = {1, 3, 10, -4, 0, 1000};
  for (int i = 0; i < 40; ++i) {
    ParameterSet p = base_stage();
    p.feedback_source = i % 3;
    p.position_gain = 5 + i * 0.7;
    p.velocity_gain = 0.02 + 0.01 * (i % 7);
    p.friction_force = (i % 4) * 2.0;
    p.current_offset = (i % 5) * 0.1 - 0.2;
    p.initial_nut_position = 1 + 0.05 * i;
    p.initial_stage_velocity = (i % 2) * 3.0;
    p.step_count = step_counts[i % 6];
    p.output_interval = intervals[(i / 6) % 6];
    runs.push_back(p);
  }
  ParameterSet runaway = base_stage();  // every row beyond all before it
  runaway.position_gain = 0;
  runaway.velocity_gain = 0;
  runaway.current_offset = 0.5;
  runaway.step_count = 4500;
  runaway.output_interval = 1;
  runs.push_back(runaway);
  ParameterSet diverging = base_stage();
  diverging.position_gain = 5e4;  // far past stability
  runs.push_back(diverging);
  ParameterSet broken = base_stage();
  broken.stage_mass = 0;  // non-finite from the first step
  runs.push_back(broken);
  return runs;
}

// The model options in turn, each alone and all together, given to every
// other mixed run, so that runs with and without them share batches: limits
// that clip and one that never does, a NaN limit (none), delays of 1 to 40
// steps and a negative one (none), filters, and profiles long and short
// (a trapezoid and a triangle) on both feedbacks.
inline ParameterSet with_options_case(ParameterSet p, int which) {
  switch (which % 8) {
    case 0:
      p.current_limit = 2.5;
      p.bumpless_start = 1;
      break;
    case 1:
      p.control_delay_steps = 1 + which % 40;
      break;
    case 2:
      p.derivative_filter_s = 4e-5;
      p.current_limit = std::nan("");
      break;
    case 3:
      p.move_velocity = 40;
      p.move_acceleration = 4000;
      p.control_delay_steps = -3;
      break;
    case 4:
      p.move_velocity = 1e3;
      p.move_acceleration = 2e5;
      p.current_limit = 1e9;
      break;
    case 5:
      p.bumpless_start = -7;
      p.derivative_filter_s = 1e-3;
      break;
    default:
      p.current_limit = 4;
      p.control_delay_steps = 3;
      p.derivative_filter_s = 2e-5;
      p.bumpless_start = 1;
      p.move_velocity = 100;
      p.move_acceleration = 2e4;
      break;
  }
  return p;
}

inline std::vector<ParameterSet> mixed_runs_with_options() {
  std::vector<ParameterSet> runs = mixed_runs();
  for (std::size_t i = 0; i < runs.size(); i += 2) {
    runs[i] = with_options_case(runs[i], static_cast<int>(i / 2));
  }
  return runs;
}

}  // namespace stagesim::testing
