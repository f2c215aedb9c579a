// The C++ run's own doubles, for the module's tests to hold its arrays
// against: every row of `row_doubles PARAMS` as six raw doubles on standard
// output, column after column of the result table.

#include <cstdio>

#include "data_files/parameter_file.h"
#include "simulation/simulation_run.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: row_doubles PARAMS\n", stderr);
    return 2;
  }
  stagesim::ParameterSet params;
  if (auto error = stagesim::load_parameter_file(argv[1], params)) {
    std::fprintf(stderr, "row_doubles: %s\n", error->c_str());
    return 1;
  }
  stagesim::RunContext context;
  stagesim::run_simulation(params, context, [](const stagesim::ResultRow& row) {
    const double values[] = {row.elapsed_time_s,    row.nut_position_mm,   row.stage_position_mm,
                             row.control_current_a, row.nut_velocity_mm_s, row.stage_velocity_mm_s};
    return std::fwrite(values, sizeof values, 1, stdout) == 1;
  });
  return std::fflush(stdout) == 0 ? 0 : 1;
}
