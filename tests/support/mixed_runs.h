#pragma once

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

}  // namespace stagesim::testing
