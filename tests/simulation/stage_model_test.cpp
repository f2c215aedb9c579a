#include "simulation/stage_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "bench/literal_baseline.h"
#include "tests/support/stage_fixtures.h"

namespace stagesim {
namespace {

using testing::base_stage;


TEST(SampleSensor, RoundsHalfUp) {
  struct Case {
    double ratio;
    double count;
  };
  const Case cases[] = {{2.5, 3}, {-2.5, -2}, {-0.5, 0}, {0.49, 0}, {-0.51, -1}, {7, 7}};
  for (int feedback_source : {0, 1, 2}) {
    ParameterSet p = base_stage();
    p.feedback_source = feedback_source;
    p.angle_resolution = 0.25;  // exact in binary, so the ratio is exact too
    p.stage_resolution = 0.5;
    for (const Case& c : cases) {
      StageState s;
      s.angle = c.ratio * 0.25;
      s.stage_position = c.ratio * 0.5;
      EXPECT_EQ(sample_sensor(s, p), c.count) << c.ratio << " source " << feedback_source;
    }
  }
}

TEST(SampleSensor, OnlyTheSelectedResolutionMatters) {
  ParameterSet p = base_stage();
  StageState s{0.01, 0, 0.3, 0};
  const double angle_count = sample_sensor(s, p);
  p.stage_resolution = 123;
  EXPECT_EQ(sample_sensor(s, p), angle_count);
  p.feedback_source = 1;
  const double stage_count = sample_sensor(s, p);
  p.angle_resolution = 456;
  EXPECT_EQ(sample_sensor(s, p), stage_count);
}

TEST(StateDerivative, VelocityComponentsPassThroughAndLeaveTheCurrent) {
  const ParameterSet p = base_stage();
  RunContext context;
  context.control_current = 42;
  context.sensor_count = 5;
  const StageState s{0.1, -3.5, 0.2, 7.25};
  EXPECT_EQ(state_derivative(0, s, context, p), -3.5);
  EXPECT_EQ(state_derivative(2, s, context, p), 7.25);
  EXPECT_EQ(context.control_current, 42);
  state_derivative(1, s, context, p);
  EXPECT_EQ(context.control_current, compute_control_current(context, p));
  EXPECT_NE(context.control_current, 42);
}

TEST(StateDerivative, StageAtRestWithRelaxedSpringIsPushedForwardByFriction) {
  const ParameterSet p = base_stage();
  RunContext context;
  const StageState at_rest{0, 0, 0, 0};
  EXPECT_EQ(state_derivative(3, at_rest, context, p), p.friction_force / p.stage_mass);
  const StageState moving{0, 0, 0, 1e-9};
  EXPECT_EQ(state_derivative(3, moving, context, p), -(p.friction_force / p.stage_mass));
}

TEST(StateDerivative, NoSpringForceWhenTheNutIsAtTheStage) {
  ParameterSet p = base_stage();
  p.friction_force = 0;
  p.torque_constant = 0;
  p.rotary_damping = 0;
  RunContext context;
  const double angle = (2.0 * 2 * PI_VALUE) / p.screw_lead;
  StageState s{angle, 0, nut_position_of(angle, p), 1};
  for (double stiffness : {1.0, 1e4, 1e12}) {
    p.coupling_stiffness = stiffness;
    EXPECT_EQ(state_derivative(1, s, context, p), 0);
    EXPECT_EQ(state_derivative(3, s, context, p), 0);
  }
}

TEST(ControlLaw, ProportionalAndRateTermsFromTheCounts) {
  ParameterSet p = base_stage();
  p.angle_resolution = 0.5;
  p.position_gain = 2;
  p.velocity_gain = 3;
  p.current_offset = 1;
  p.time_step = 0.25;
  RunContext context;
  context.sensor_count = 4;
  context.previous_sensor_count = 3;
  // P = 4 * 2 * 0.5 = 4; D = (1 * 3 * 0.5) / 0.25 = 6; I = 1 - 4 - 6.
  EXPECT_EQ(compute_control_current(context, p), -9);
  EXPECT_EQ(context.control_current, -9);
}

TEST(Rk4Step, ARestingUnforcedStageStaysAtZero) {
  ParameterSet p = base_stage();
  p.friction_force = 0;
  RunContext context;
  context.control_current = 3;
  for (int i = 0; i < 1000; ++i) {
    context.sensor_count = sample_sensor(context.state, p);
    rk4_step(context, p);
    context.previous_sensor_count = context.sensor_count;
  }
  EXPECT_EQ(context.state, StageState{});
  EXPECT_EQ(context.control_current, 0);
}


bool same_bits(const RunContext& a, const RunContext& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Rk4Step, MatchesTheSixteenCallFormBitForBit) {
  for (int feedback_source : {0, 1}) {
    ParameterSet p = base_stage();
    p.feedback_source = feedback_source;
    p.current_offset = 0.3;
    RunContext fast, literal;
    fast.state = literal.state = {6.2, -1, 0.9, 0.2};
    for (int i = 0; i < 20000; ++i) {
      for (RunContext* c : {&fast, &literal}) c->sensor_count = sample_sensor(c->state, p);
      rk4_step(fast, p);
      bench::literal_rk4_step(literal, p);  // sixteen derivative calls
      for (RunContext* c : {&fast, &literal}) c->previous_sensor_count = c->sensor_count;
      ASSERT_TRUE(same_bits(fast, literal)) << "step " << i << " source " << feedback_source;
    }
  }
}

// Open loop (no gains, no friction) the model is linear and smooth, so the
// classical Runge-Kutta error must fall sixteenfold when the step halves.
TEST(Rk4Step, ConvergesWithFourthOrder) {
  auto final_stage_position = [](double time_step) {
    ParameterSet p = base_stage();
    p.position_gain = 0;
    p.velocity_gain = 0;
    p.friction_force = 0;
    p.current_offset = 0.8;
    p.time_step = time_step;
    RunContext context;
    const int steps = static_cast<int>(std::lround(0.02 / time_step));
    for (int i = 0; i < steps; ++i) {
      context.sensor_count = sample_sensor(context.state, p);
      rk4_step(context, p);
      context.previous_sensor_count = context.sensor_count;
    }
    return context.state.stage_position;
  };
  const double coarse = final_stage_position(2e-4);
  const double middle = final_stage_position(1e-4);
  const double fine = final_stage_position(5e-5);
  const double ratio = (coarse - middle) / (middle - fine);
  EXPECT_NEAR(ratio, 16, 1.5) << coarse << ' ' << middle << ' ' << fine;
}

TEST(Rk4Step, ZeroDivisorsGiveNonFiniteValuesAndNoTrap) {
  ParameterSet p = base_stage();
  p.stage_mass = 0;
  RunContext context;
  context.state.stage_position = 1;
  rk4_step(context, p);
  EXPECT_FALSE(std::isfinite(context.state.stage_velocity));
}

}  // namespace
}  // namespace stagesim
