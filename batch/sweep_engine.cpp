#include "batch/sweep_engine.h"

#include <algorithm>
#include <cmath>

#include "simulation/simulation_run.h"

namespace stagesim {
namespace {

bool diverged_row(const ResultRow& row) {
  return !std::isfinite(row.nut_position_mm) || !std::isfinite(row.stage_position_mm) ||
         !std::isfinite(row.control_current_a) || !std::isfinite(row.nut_velocity_mm_s) ||
         !std::isfinite(row.stage_velocity_mm_s) ||
         std::fabs(row.stage_position_mm) > DIVERGED_POSITION_MM ||
         std::fabs(row.nut_position_mm) > DIVERGED_POSITION_MM;
}

}  // namespace

void RunFiguresCollector::restart() {
  pass = 1;
  diverged = false;
  streamed.restart();
  second.reset();
}

bool RunFiguresCollector::accept(const ResultRow& row) {
  if (pass == 1) {
    if (diverged_row(row)) {
      diverged = true;
      return false;
    }
    streamed.accept(row);
  } else {
    second->accept(row);
  }
  return true;
}

bool RunFiguresCollector::end_pass() {
  if (pass == 1 && !diverged && !streamed.complete()) {
    pass = 2;
    second.emplace(streamed.second_pass());
    return true;
  }
  return false;
}

SweepRunResult RunFiguresCollector::result() const {
  SweepRunResult r;
  r.diverged = diverged;
  if (!diverged) r.figures = second ? second->figures() : streamed.figures();
  return r;
}

SweepRunResult single_run_result(const ParameterSet& params) {
  // The plain way: one pass for the ends of the step, one for the figures.
  SweepRunResult result;
  RunContext context;
  RunFiguresFirstPass first;
  run_simulation(params, context, [&](const ResultRow& row) {
    result.diverged = diverged_row(row);
    if (!result.diverged) first.accept(row);
    return !result.diverged;
  });
  if (result.diverged) return result;
  RunFiguresSecondPass second(first);
  run_simulation(params, context, [&](const ResultRow& row) {
    second.accept(row);
    return true;
  });
  result.figures = second.figures();
  return result;
}

}  // namespace stagesim
