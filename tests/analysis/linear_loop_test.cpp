#include "analysis/linear_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>

#include "analysis/loop_report.h"
#include "simulation/simulation_run.h"
#include "tests/support/stage_fixtures.h"

namespace stagesim {
namespace {

constexpr double PI = std::numbers::pi;

// The model as the loop sees it: no friction, and a sensor so fine that its
// counts are the position.
ParameterSet linear_stage_params(int feedback_source) {
  ParameterSet p = testing::base_stage();
  p.feedback_source = feedback_source;
  p.friction_force = 0;
  p.angle_resolution = 1e-12;
  p.stage_resolution = 1e-12;
  return p;
}

SampledLoop loop_of(const ParameterSet& params) {
  auto loop = sampled_loop(params);
  if (auto* reason = std::get_if<std::string>(&loop)) ADD_FAILURE() << *reason;
  return std::get<SampledLoop>(loop);
}

LoopAnalysis analysis_of(const SampledLoop& loop) {
  auto analysis = analyse_loop(loop);
  if (auto* reason = std::get_if<std::string>(&analysis)) ADD_FAILURE() << *reason;
  return std::get<LoopAnalysis>(analysis);
}

LoopAnalysis analysis_of(const ParameterSet& params) { return analysis_of(loop_of(params)); }

TEST(SampledLoop, OneStepIsTheSimulatorsRungeKuttaStep) {
  for (const int feedback_source : {0, 1}) {
    ParameterSet p = linear_stage_params(feedback_source);
    const SampledLoop loop = loop_of(p);
    // The current held over the step, from the offset alone.
    p.position_gain = 0;
    p.velocity_gain = 0;
    p.current_offset = 1.75;
    RunContext context;
    context.state = {0.3, -40.0, 0.45, 12.0};
    const Eigen::Vector4d s(0.3, -40.0, 0.45, 12.0);
    rk4_step(context, p);
    const Eigen::Vector4d predicted = loop.step.step * s + loop.step.input * 1.75;
    const Eigen::Vector4d stepped(context.state.angle, context.state.angular_velocity,
                                  context.state.stage_position, context.state.stage_velocity);
    for (int j = 0; j < 4; ++j) {
      EXPECT_NEAR(predicted[j], stepped[j], 1e-13 * (std::abs(stepped[j]) + 1)) << "component " << j;
    }
  }
}

TEST(SampledLoop, ClosedLoopFollowsTheSimulationRowForRow) {
  for (const int feedback_source : {0, 1}) {
    ParameterSet p = linear_stage_params(feedback_source);
    if (feedback_source != 0) {  // the stage fed back is stable without the rate term
      p.position_gain = 20;
      p.velocity_gain = 0;
    }
    const SampledLoop loop = loop_of(p);
    const StageState s0 = initial_state(p);
    Eigen::Matrix<double, 5, 1> x;
    x << s0.angle, s0.angular_velocity, s0.stage_position, s0.stage_velocity, 0;  // no earlier count
    int step = 0;
    RunContext context;
    run_simulation(p, context, [&](const ResultRow& row) {
      for (; step < std::lround(row.elapsed_time_s / p.time_step); ++step) x = loop.closed_loop * x;
      EXPECT_NEAR(row.nut_position_mm, nut_position_of(x[0], p), 1e-9) << "step " << step;
      EXPECT_NEAR(row.stage_position_mm, x[2], 1e-9) << "step " << step;
      return true;
    });
    EXPECT_EQ(step, p.step_count);
  }
}

// A bare inertia under rate feedback alone has L(z) = k (z + 1) / (z (z - 1))
// with k = velocity_gain * torque_constant / inertia * h / 2. On the unit
// circle L = -j k cot(theta/2) e^(-j theta): the phase crosses -180 degrees at
// a quarter of the sampling rate, where |L| = k, and |L| = 1 at
// theta = 2 atan(k) with the phase at -90 degrees - theta.
TEST(LoopAnalysis, BareInertiaUnderRateFeedbackHasItsMarginsInClosedForm) {
  struct Case {
    double velocity_gain, torque_constant, inertia_half, time_step;
  };
  const Case cases[] = {
      {0.005, 500, 0.05, 1e-5},
      {0.02, 500, 0.05, 1e-5},
      {0.06, 500, 0.05, 1e-5},
      {0.25, 1, 0.5, 0.5},  // coefficients exact in binary: G's zero lies at z = -1 itself
  };
  for (const Case& c : cases) {
    const double velocity_gain = c.velocity_gain;
    ParameterSet p = linear_stage_params(0);
    p.coupling_stiffness = 0;
    p.rotary_damping = 0;
    p.position_gain = 0;
    p.velocity_gain = velocity_gain;
    p.torque_constant = c.torque_constant;
    p.rotary_inertia_a = c.inertia_half;
    p.rotary_inertia_b = c.inertia_half;
    p.time_step = c.time_step;
    const double h = p.time_step;
    const double k = velocity_gain * p.torque_constant / (p.rotary_inertia_a + p.rotary_inertia_b) * h / 2;
    const LoopAnalysis a = analysis_of(p);
    ASSERT_TRUE(a.gain_margin && a.phase_margin) << velocity_gain;
    EXPECT_NEAR(a.gain_margin->ratio, 1 / k, 1e-9 / k);
    EXPECT_NEAR(a.gain_margin->frequency_hz, 1 / (4 * h), 1e-6 / h);
    const double crossover = 2 * std::atan(k);
    EXPECT_NEAR(a.phase_margin->degrees, 90 - crossover * 180 / PI, 1e-8);
    EXPECT_NEAR(a.phase_margin->frequency_hz, crossover / (2 * PI * h), 1e-6 / h);
    // The poles of the rate loop: z^2 + (k - 1) z + k = 0.
    const Complex root = (1 - k + std::sqrt(Complex((k - 1) * (k - 1) - 4 * k))) / 2.0;
    bool found = false;
    for (const Complex z : a.poles) found = found || std::abs(z - root) < 1e-9;
    EXPECT_TRUE(found) << "no pole at " << root;
  }
}

TEST(LoopAnalysis, BothGainsTimesTheGainMarginPutAPoleOnTheUnitCircle) {
  struct Case {
    const char* name;
    int feedback_source;
    double position_gain, velocity_gain;
  };
  const Case cases[] = {
      {"angle, PD", 0, 22, 0.1},
      {"angle, P only", 0, 22, 0},
      {"stage, P only", 1, 20, 0},
  };
  for (const Case& c : cases) {
    ParameterSet p = linear_stage_params(c.feedback_source);
    p.position_gain = c.position_gain;
    p.velocity_gain = c.velocity_gain;
    const LoopAnalysis a = analysis_of(p);
    ASSERT_EQ(a.verdict, LoopVerdict::stable) << c.name;
    ASSERT_TRUE(a.gain_margin) << c.name;
    p.position_gain *= a.gain_margin->ratio;
    p.velocity_gain *= a.gain_margin->ratio;
    const LoopAnalysis edge = analysis_of(p);
    EXPECT_NEAR(edge.spectral_radius, 1, 1e-8) << c.name;
    const double edge_hz = std::abs(std::arg(edge.poles.front())) / (2 * PI * p.time_step);
    EXPECT_NEAR(edge_hz, a.gain_margin->frequency_hz, 1e-6 * edge_hz) << c.name;
  }
}

// Runge-Kutta's region of stability reaches 2.83 along the imaginary axis, so
// a step much longer than 2.83 / (the resonance in rad/s) makes the run grow
// where the motion itself dies out.
TEST(LoopAnalysis, RungeKuttasOwnInstabilityOnALongStep) {
  struct Case {
    double time_step;
    LoopVerdict verdict;
  };
  for (const Case c : {Case{1e-3, LoopVerdict::stable}, Case{2.5e-3, LoopVerdict::unstable}}) {
    ParameterSet p = linear_stage_params(0);
    p.position_gain = 0.5;
    p.velocity_gain = 0.01;
    p.time_step = c.time_step;
    p.step_count = 2000;
    const SampledLoop loop = loop_of(p);
    const LoopAnalysis a = analysis_of(loop);
    EXPECT_EQ(a.verdict, c.verdict) << c.time_step;
    const Eigen::EigenSolver<Eigen::Matrix4d> motion(loop.stage.A, false);
    EXPECT_LE(motion.eigenvalues().real().maxCoeff(), 1e-9) << "the motion itself never grows";
    RunContext context;
    bool diverged = false;
    run_simulation(p, context, [&](const ResultRow& row) {
      diverged = diverged || !(std::abs(row.stage_position_mm) < 1e6);
      return !diverged;
    });
    EXPECT_EQ(diverged, c.verdict == LoopVerdict::unstable) << c.time_step;
  }
}

// Every crossing by brute force: a million points on a log scale, and a
// hundred thousand across each resonance, where |L| can poke above 1 in a
// band far narrower than any grid of reasonable size.
struct BruteForceMargins {
  double phase_margin_deg = NAN;   // smallest in size
  double delay_margin_steps = NAN;
  double gain_margin_db = NAN;     // smallest in size
};

BruteForceMargins brute_force_margins(const SampledLoop& loop) {
  const LoopResponse response(loop);
  // Points by their angle theta on the circle, as t = tan(theta / 2).
  std::vector<double> angles;
  for (int i = 0; i <= 1000000; ++i) angles.push_back(PI * std::pow(1e-9, 1 - i / 1e6));
  const Eigen::EigenSolver<Eigen::Matrix4d> plant(loop.step.step, false);
  for (const Complex p : plant.eigenvalues()) {
    const double angle = std::abs(std::arg(p));
    if (angle == 0) continue;
    for (int i = -50000; i <= 50000; ++i) angles.push_back(angle * (1 + i * 1e-6));
  }
  std::sort(angles.begin(), angles.end());
  auto at = [&](double angle) { return response.at_tangent(angle < PI ? std::tan(angle / 2) : INFINITY); };
  BruteForceMargins found;
  Complex before = at(angles[0]);
  for (std::size_t i = 1; i < angles.size(); ++i) {
    const Complex l = at(angles[i]);
    if ((std::abs(before) - 1) * (std::abs(l) - 1) < 0) {
      const double pm = 180 + std::arg(l) * 180 / PI;
      const double wrapped = pm > 180 ? pm - 360 : pm;
      if (!(std::abs(wrapped) >= std::abs(found.phase_margin_deg))) found.phase_margin_deg = wrapped;
      const double steps = std::fmod(wrapped + 360, 360.0) * PI / 180 / angles[i];
      if (!(steps >= found.delay_margin_steps)) found.delay_margin_steps = steps;
    }
    if (before.imag() * l.imag() < 0 && l.real() < 0) {
      const double db = -20 * std::log10(std::abs(l));
      if (!(std::abs(db) >= std::abs(found.gain_margin_db))) found.gain_margin_db = db;
    }
    before = l;
  }
  return found;
}

TEST(LoopAnalysis, MarginsAreTheSmallestOfEveryCrossingABruteForceScanFinds) {
  struct Case {
    const char* name;
    void (*change)(ParameterSet&);
  };
  const Case cases[] = {
      {"the base stage", [](ParameterSet&) {}},
      {"a resonance damped ten times less",
       [](ParameterSet& p) {
         p.rotary_damping = 0.1;
         p.position_gain = 2;
         p.velocity_gain = 0.01;
       }},
      {"the stage fed back", [](ParameterSet& p) {
         p.feedback_source = 1;
         p.velocity_gain = 0;
       }},
  };
  for (const Case& c : cases) {
    ParameterSet p = linear_stage_params(0);
    c.change(p);
    const SampledLoop loop = loop_of(p);
    const LoopAnalysis a = analysis_of(loop);
    const BruteForceMargins brute = brute_force_margins(loop);
    ASSERT_TRUE(a.phase_margin && a.gain_margin) << c.name;
    EXPECT_NEAR(a.phase_margin->degrees, brute.phase_margin_deg, 1e-3) << c.name;
    EXPECT_NEAR(a.gain_margin->db, brute.gain_margin_db, 1e-3) << c.name;
    if (a.verdict == LoopVerdict::stable) {
      ASSERT_TRUE(a.delay_margin_steps) << c.name;
      EXPECT_NEAR(*a.delay_margin_steps, brute.delay_margin_steps, 1e-3 * brute.delay_margin_steps) << c.name;
    }
  }
}

TEST(LoopAnalysis, DelayMarginIsThePhaseLeftOverTheCrossoverAngle) {
  ParameterSet p = linear_stage_params(0);
  const LoopAnalysis a = analysis_of(p);
  ASSERT_TRUE(a.phase_margin && a.delay_margin_steps);
  const double theta = 2 * PI * a.phase_margin->frequency_hz * p.time_step;
  // The delay margin is the smallest over every crossover, so at most this one's.
  EXPECT_LE(*a.delay_margin_steps, a.phase_margin->degrees * PI / 180 / theta * (1 + 1e-12));
  EXPECT_GT(*a.delay_margin_steps, 1);
}

TEST(LoopAnalysis, ModesComeSlowestFirstWithTheirDampingFromTheLogOfZ) {
  const LoopAnalysis a = analysis_of(linear_stage_params(0));
  ASSERT_EQ(a.poles.size(), 5u);
  EXPECT_DOUBLE_EQ(a.spectral_radius, a.modes.front().magnitude);
  for (std::size_t i = 0; i + 1 < a.modes.size(); ++i) {
    EXPECT_GE(a.modes[i].magnitude, a.modes[i + 1].magnitude);
  }
  for (const LoopMode& m : a.modes) {
    // |z| = exp(-zeta omega_n h), and the pole's angle is the damped frequency.
    const double omega_n = 2 * PI * m.natural_frequency_hz;
    EXPECT_NEAR(std::log(m.magnitude), -m.damping_ratio * omega_n * a.time_step_s, 1e-12);
    EXPECT_NEAR(std::abs(std::arg(m.z)),
                omega_n * std::sqrt(1 - m.damping_ratio * m.damping_ratio) * a.time_step_s, 1e-9);
    EXPECT_EQ(m.pair, m.z.imag() > 0);
  }
}

TEST(SampledLoop, ParametersThatLeaveTheModelUndefinedAreRefusedWithTheReason) {
  struct Case {
    const char* reason;
    void (*change)(ParameterSet&);
  };
  const Case cases[] = {
      {"rotary_inertia_a + rotary_inertia_b is 0", [](ParameterSet& p) { p.rotary_inertia_a = -p.rotary_inertia_b; }},
      {"rotary_inertia_b is NaN", [](ParameterSet& p) { p.rotary_inertia_b = NAN; }},
      {"stage_mass is 0", [](ParameterSet& p) { p.stage_mass = 0; }},
      {"stage_mass is infinite", [](ParameterSet& p) { p.stage_mass = INFINITY; }},
      {"screw_lead is 0", [](ParameterSet& p) { p.screw_lead = 0; }},
      {"time_step is 0", [](ParameterSet& p) { p.time_step = 0; }},
      {"time_step is negative", [](ParameterSet& p) { p.time_step = -1e-5; }},
      {"time_step is NaN", [](ParameterSet& p) { p.time_step = NAN; }},
      {"position_gain is NaN", [](ParameterSet& p) { p.position_gain = NAN; }},
      {"velocity_gain is infinite", [](ParameterSet& p) { p.velocity_gain = -INFINITY; }},
      {"coupling_stiffness is NaN", [](ParameterSet& p) { p.coupling_stiffness = NAN; }},
      {"the step's coefficients overflow", [](ParameterSet& p) { p.coupling_stiffness = 1e300; }},
  };
  for (const Case& c : cases) {
    ParameterSet p = testing::base_stage();
    c.change(p);
    const auto analysis = analyse_loop(p);
    ASSERT_TRUE(std::holds_alternative<std::string>(analysis)) << c.reason;
    EXPECT_EQ(std::get<std::string>(analysis), c.reason);
    EXPECT_FALSE(loop_figures(p).spectral_radius) << c.reason;
  }
}

TEST(LoopAnalysis, AGainThatOverflowsOnTheCircleGivesNoMarginsAndSaysSo) {
  // Poles that still fit in a double, but L overflows to inf or NaN on the
  // circle: a margin read there was NaN (found by fuzzing).
  struct Case {
    const char* name;
    void (*change)(ParameterSet&);
  };
  const Case cases[] = {
      {"a time step of 3e52 s", [](ParameterSet& p) { p.time_step = 3e52; }},
      {"a time step and mass of 3e52",
       [](ParameterSet& p) {
         p.time_step = p.stage_mass = 3.0044444444444446e+52;
         p.rotary_inertia_a = 0.005;
         p.rotary_inertia_b = 5;
         p.screw_lead = 876;
         p.rotary_damping = 0;
         p.torque_constant = 4;
         p.coupling_stiffness = 5;
         p.position_gain = 87691;
         p.velocity_gain = 0;
       }},
  };
  for (const Case& c : cases) {
    ParameterSet p = testing::base_stage();
    c.change(p);
    const LoopAnalysis a = analysis_of(p);
    EXPECT_TRUE(a.response_overflows) << c.name;
    EXPECT_FALSE(a.gain_margin) << c.name;
    EXPECT_FALSE(a.phase_margin) << c.name;
    EXPECT_FALSE(a.delay_margin_steps) << c.name;
    EXPECT_NE(format_loop_text("f", p, a).find("margins: none (the loop gain overflows"), std::string::npos)
        << c.name;
  }
  EXPECT_FALSE(analysis_of(testing::base_stage()).response_overflows);
}

TEST(LoopFigures, AreTheAnalysisFigures) {
  const ParameterSet p = testing::base_stage();
  const LoopAnalysis a = std::get<LoopAnalysis>(analyse_loop(p));
  const LoopFigures f = loop_figures(p);
  EXPECT_EQ(f.spectral_radius, a.spectral_radius);
  EXPECT_EQ(f.gain_margin_db, a.gain_margin->db);
  EXPECT_EQ(f.phase_margin_deg, a.phase_margin->degrees);
}

TEST(BodePoints, RunFromTheLowestFrequencyToNyquistAndCrossZeroDecibelsAtTheCrossover) {
  const SampledLoop loop = loop_of(testing::base_stage());
  const LoopAnalysis a = analysis_of(loop);
  const std::vector<BodePoint> points = bode_points(LoopResponse(loop), 0.1, 100);
  ASSERT_GT(points.size(), 500u);
  EXPECT_DOUBLE_EQ(points.front().frequency_hz, 0.1);
  EXPECT_DOUBLE_EQ(points.back().frequency_hz, 0.5 / loop.time_step_s);
  std::size_t above = 0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    ASSERT_LT(points[i].frequency_hz, points[i + 1].frequency_hz);
    if (points[i + 1].frequency_hz <= a.phase_margin->frequency_hz) above = i + 1;
  }
  EXPECT_LE(points[above].magnitude_db * points[above + 1].magnitude_db, 0);
}

}  // namespace
}  // namespace stagesim
