// The model options' behaviour as a servo engineer sees it; their exact
// arithmetic is held by the golden-options tables.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "simulation/simulation_run.h"
#include "tests/support/stage_fixtures.h"

namespace stagesim {
namespace {

struct SteppedRun {
  std::vector<ResultRow> rows;
  RunContext end;
};

SteppedRun every_step(ParameterSet p, int steps) {
  p.step_count = steps;
  p.output_interval = 1;
  SteppedRun run;
  run_simulation(p, run.end, [&](const ResultRow& row) {
    run.rows.push_back(row);
    return true;
  });
  return run;
}

TEST(ModelOptions, ADelayedPlantGetsNothingUntilTheFirstCurrentArrivesThenThatCurrent) {
  const ParameterSet plain = testing::base_stage();
  const SteppedRun undelayed = every_step(plain, 20);
  for (const int delay : {1, 3, 12}) {
    ParameterSet p = plain;
    p.control_delay_steps = delay;
    const SteppedRun delayed = every_step(p, 20);
    // Row i shows the current of step i - 1.
    for (int i = 1; i <= delay; ++i) {
      EXPECT_EQ(delayed.rows[i].control_current_a, 0.0) << "delay " << delay << ", row " << i;
      EXPECT_FALSE(std::signbit(delayed.rows[i].control_current_a));
    }
    EXPECT_EQ(delayed.rows[delay + 1].control_current_a, undelayed.rows[1].control_current_a)
        << "delay " << delay;
  }
}

TEST(ModelOptions, DelaysOutsideTheRangeActAsItsEnds) {
  const auto current_of = [](int delay) {
    ParameterSet p = testing::base_stage();
    p.control_delay_steps = delay;
    return every_step(p, 50).rows.back().control_current_a;
  };
  EXPECT_EQ(current_of(-5), current_of(0));
  EXPECT_EQ(current_of(2'000'000'000), current_of(MAX_CONTROL_DELAY_STEPS));
}

TEST(ModelOptions, ALimitClipsEveryCurrentAndCountsTheClippedSteps) {
  ParameterSet p = testing::base_stage();
  p.current_limit = 3;
  const SteppedRun run = every_step(p, 3000);
  int at_limit = 0;
  for (const ResultRow& row : run.rows) {
    EXPECT_LE(std::fabs(row.control_current_a), 3.0);
    at_limit += std::fabs(row.control_current_a) == 3.0;
  }
  EXPECT_GT(at_limit, 10);
  // A current computed exactly at the limit is not clipped, and none is here.
  EXPECT_EQ(run.end.saturated_steps, at_limit);
  EXPECT_EQ(every_step(testing::base_stage(), 3000).end.saturated_steps, 0);
}

TEST(ModelOptions, ABumplessStartDrawsOnlyTheProportionalTermAtTheFirstStep) {
  ParameterSet p = testing::base_stage();
  p.bumpless_start = 1;
  const SteppedRun bumpless = every_step(p, 1);
  p.velocity_gain = 0;
  p.bumpless_start = 0;
  const SteppedRun without_rate = every_step(p, 1);
  EXPECT_EQ(bumpless.rows[1].control_current_a, without_rate.rows[1].control_current_a);
  // Without it the first step's rate term is the whole first count's.
  EXPECT_GT(std::fabs(every_step(testing::base_stage(), 1).rows[1].control_current_a),
            100 * std::fabs(bumpless.rows[1].control_current_a));
}

TEST(ModelOptions, AFilteredRateTermTakesAFractionOfTheFirstKick) {
  ParameterSet p = testing::base_stage();
  p.current_offset = 0;
  p.position_gain = 0;
  const double kick = every_step(p, 1).rows[1].control_current_a;
  p.derivative_filter_s = 9 * p.time_step;  // a = 0.9
  const double filtered = every_step(p, 1).rows[1].control_current_a;
  EXPECT_NEAR(filtered, 0.1 * kick, 1e-12 * std::fabs(kick));
}

ModelCoefficients<double> profile_of(double start_mm, double v, double a) {
  ParameterSet p = testing::base_stage();
  p.feedback_source = 1;
  p.stage_resolution = 0.001;
  p.initial_stage_position = start_mm;
  p.move_velocity = v;
  p.move_acceleration = a;
  return model_coefficients(p);
}

// A trapezoid where the move is long enough to reach full speed, a triangle
// where it is not, and no move from 0; the reference starts at the first
// sensed position, ends at 0, never turns back and never moves faster than
// the peak.
TEST(MoveReference, RunsFromTheFirstSensedPositionToZeroWithinTheVelocityLimit) {
  struct Case {
    double start_mm, v, a;
    double peak_velocity;
  };
  const Case cases[] = {
      {2.0, 10, 1000, 10},                  // 0.1 mm to accelerate and brake: a trapezoid
      {-2.0, 10, 1000, 10},
      {0.05, 10, 1000, std::sqrt(0.05 * 1000)},  // a triangle
      {0.0, 10, 1000, 0},
  };
  for (const Case& c : cases) {
    const ModelCoefficients<double> m = profile_of(c.start_mm, c.v, c.a);
    EXPECT_EQ(m.move_peak_velocity, c.peak_velocity) << c.start_mm;
    EXPECT_EQ(move_reference(0.0, m), c.start_mm) << c.start_mm;
    EXPECT_EQ(move_reference(m.move_end_s, m), 0.0) << c.start_mm;
    EXPECT_EQ(move_reference(m.move_end_s + 1, m), 0.0) << c.start_mm;
    double before = c.start_mm;
    const double dt = 1e-5;
    for (double t = dt; t < m.move_end_s + 10 * dt; t += dt) {
      const double now = move_reference(t, m);
      EXPECT_LE(std::fabs(now), std::fabs(before)) << c.start_mm << " at " << t;
      EXPECT_LE(std::fabs(now - before), c.v * dt * (1 + 1e-9)) << c.start_mm << " at " << t;
      before = now;
    }
  }
}

TEST(MoveReference, TakesTheTimeOfATrapezoid) {
  // 2 mm at 10 mm/s with 1000 mm/s^2: 0.01 s up, 0.19 s cruising, 0.01 s down.
  const ModelCoefficients<double> m = profile_of(2.0, 10, 1000);
  EXPECT_DOUBLE_EQ(m.move_accelerated_s, 0.01);
  EXPECT_DOUBLE_EQ(m.move_cruised_s, 0.2);
  EXPECT_DOUBLE_EQ(m.move_end_s, 0.21);
  EXPECT_DOUBLE_EQ(move_reference(0.105, m), 1.0);
}

TEST(MoveReference, AProfileTheStageFollowsEndsAtRestNearZero) {
  ParameterSet p = testing::base_stage();
  p.friction_force = 0;
  p.bumpless_start = 1;
  p.move_velocity = 2 * PI_VALUE * 20;  // rad/s of the fed-back angle: 200 mm/s of nut travel
  p.move_acceleration = 2 * PI_VALUE * 2000;
  const SteppedRun run = every_step(p, 20000);
  EXPECT_NEAR(run.rows.back().nut_position_mm, 0.0, 0.01);
  // Following the profile takes far less current than the step's kick.
  double peak = 0;
  for (const ResultRow& row : run.rows) peak = std::max(peak, std::fabs(row.control_current_a));
  EXPECT_LT(peak, 0.01 * std::fabs(every_step(testing::base_stage(), 1).rows[1].control_current_a));
}

}  // namespace
}  // namespace stagesim
