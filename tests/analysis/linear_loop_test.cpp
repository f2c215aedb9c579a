#include "analysis/linear_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <nlohmann/json.hpp>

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

struct OptionCase {
  const char* name;
  int feedback_source;
  int delay_steps;
  double filter_s;
  bool bumpless = false;
};

// Small delays and filters against the fastest mode, one of 64 steps, and the stage fed back.
const OptionCase OPTION_CASES[] = {
    {"a delay of 1 step", 0, 1, 0},
    {"a delay of 7 steps", 0, 7, 0},
    {"a derivative filter", 0, 0, 5e-5},
    {"a delay and a filter", 0, 3, 2e-5},
    {"a delay and a filter, started bumpless", 0, 3, 2e-5, true},
    {"the longest delay analysed, and a filter", 0, 64, 1e-5},
    {"the stage fed back, a delay and a filter", 1, 2, 1e-4},
};

ParameterSet option_params(const OptionCase& c) {
  ParameterSet p = linear_stage_params(c.feedback_source);
  if (c.feedback_source != 0) {
    p.position_gain = 20;
    p.velocity_gain = 0.001;
  }
  p.control_delay_steps = c.delay_steps;
  p.derivative_filter_s = c.filter_s;
  p.bumpless_start = c.bumpless;
  return p;
}

// Where the loop starts: the stage's state, the count before (the first one
// when started bumpless), no filtered rate term, no current computed yet.
Eigen::VectorXd loop_start(const SampledLoop& loop, const ParameterSet& p) {
  const StageState s0 = initial_state(p);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(loop.closed_loop.rows());
  x.head<4>() << s0.angle, s0.angular_velocity, s0.stage_position, s0.stage_velocity;
  if (p.bumpless_start != 0) x[4] = p.feedback_source == 0 ? s0.angle : s0.stage_position;
  return x;
}

// The control law as a run computes it, stepped by hand on the stage's
// Runge-Kutta step: the rate term, its filter, the current, and the current
// applied n steps late (none before step n).
TEST(SampledLoop, WithADelayAndAFilterTheClosedLoopIsTheControlLawSteppedByHand) {
  for (const OptionCase& c : OPTION_CASES) {
    const ParameterSet p = option_params(c);
    const SampledLoop loop = loop_of(p);
    const int states = 5 + c.delay_steps + (c.filter_s > 0 ? 1 : 0);
    ASSERT_EQ(loop.closed_loop.rows(), states) << c.name;
    ASSERT_EQ(loop.closed_loop.cols(), states) << c.name;
    Eigen::VectorXd x = loop_start(loop, p);
    Eigen::Vector4d s = x.head<4>();
    const double h = p.time_step, kp = p.position_gain, kd = p.velocity_gain, tau = p.derivative_filter_s;
    const double a = tau / (tau + h);
    const auto measured = [&](const Eigen::Vector4d& state) { return c.feedback_source == 0 ? state[0] : state[2]; };
    double y_before = c.bumpless ? measured(s) : 0;
    double rate_before = 0;
    std::vector<double> computed;
    for (int k = 0; k < 3000; ++k) {
      const double y = measured(s);
      const double raw_rate = ((y - y_before) * kd) / h;
      const double rate = tau > 0 ? (a * rate_before) + ((1 - a) * raw_rate) : raw_rate;
      computed.push_back((0 - y * kp) - rate);
      const double applied = k >= c.delay_steps ? computed[k - c.delay_steps] : 0.0;
      s = loop.step.step * s + loop.step.input * applied;
      y_before = y;
      rate_before = rate;
      x = loop.closed_loop * x;
      for (int j = 0; j < 4; ++j) {
        ASSERT_NEAR(x[j], s[j], 1e-9 * (s.cwiseAbs().maxCoeff() + 1)) << c.name << ", step " << k << ", component " << j;
      }
    }
    // The poles reported are this matrix's, each of them.
    const LoopAnalysis analysis = analysis_of(loop);
    const Eigen::VectorXcd eigenvalues = Eigen::EigenSolver<Eigen::MatrixXd>(loop.closed_loop, false).eigenvalues();
    ASSERT_EQ(analysis.poles.size(), static_cast<std::size_t>(states)) << c.name;
    for (const Complex z : eigenvalues) {
      double nearest = INFINITY;
      for (const Complex pole : analysis.poles) nearest = std::min(nearest, std::abs(pole - z));
      EXPECT_LT(nearest, 1e-5) << c.name << ": no pole at " << z;
    }
  }
}

// The same against the model's own run.
TEST(SampledLoop, WithOptionsTheClosedLoopFollowsTheSimulationRowForRow) {
  for (const OptionCase& c : OPTION_CASES) {
    const ParameterSet p = option_params(c);
    const SampledLoop loop = loop_of(p);
    Eigen::VectorXd x = loop_start(loop, p);
    int step = 0;
    RunContext context;
    run_simulation(p, context, [&](const ResultRow& row) {
      for (; step < std::lround(row.elapsed_time_s / p.time_step); ++step) x = loop.closed_loop * x;
      EXPECT_NEAR(row.nut_position_mm, nut_position_of(x[0], p), 1e-9) << c.name << ", step " << step;
      EXPECT_NEAR(row.stage_position_mm, x[2], 1e-9) << c.name << ", step " << step;
      return true;
    });
    EXPECT_EQ(step, p.step_count) << c.name;
  }
}

// A bare inertia under rate feedback alone has L(z) = k (z + 1) / (z (z - 1))
// with k = velocity_gain * torque_constant / inertia * h / 2, and a delay of n
// steps multiplies it by z^-n. On the unit circle
// L = -j k cot(theta/2) e^(-j (n + 1) theta): the phase crosses -180 degrees
// at theta = pi / (2 (n + 1)), a quarter of the sampling rate without a delay,
// and |L| = 1 at theta = 2 atan(k) with the phase at -90 degrees - (n + 1) theta.
TEST(LoopAnalysis, BareInertiaUnderRateFeedbackHasItsMarginsInClosedForm) {
  struct Case {
    double velocity_gain, torque_constant, inertia_half, time_step;
    int delay_steps = 0;
  };
  const Case cases[] = {
      {0.005, 500, 0.05, 1e-5},
      {0.02, 500, 0.05, 1e-5},
      {0.06, 500, 0.05, 1e-5},
      {0.25, 1, 0.5, 0.5},  // coefficients exact in binary: G's zero lies at z = -1 itself
      {0.005, 500, 0.05, 1e-5, 1},
      {0.02, 500, 0.05, 1e-5, 4},
      {0.002, 500, 0.05, 1e-5, 30},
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
    p.control_delay_steps = c.delay_steps;
    const double h = p.time_step;
    const int turns = c.delay_steps + 1;
    const std::string name = std::to_string(velocity_gain) + ", delay " + std::to_string(c.delay_steps);
    const double k = velocity_gain * p.torque_constant / (p.rotary_inertia_a + p.rotary_inertia_b) * h / 2;
    const LoopAnalysis a = analysis_of(p);
    ASSERT_TRUE(a.gain_margin && a.phase_margin) << name;
    const double phase_crossover = PI / (2 * turns);
    const double gain_margin = std::tan(phase_crossover / 2) / k;
    EXPECT_NEAR(a.gain_margin->ratio, gain_margin, 1e-9 * gain_margin) << name;
    EXPECT_NEAR(a.gain_margin->frequency_hz, phase_crossover / (2 * PI * h), 1e-6 / h) << name;
    const double crossover = 2 * std::atan(k);
    const double phase_margin_deg = 90 - turns * crossover * 180 / PI;
    EXPECT_NEAR(a.phase_margin->degrees, phase_margin_deg, 1e-8) << name;
    EXPECT_NEAR(a.phase_margin->frequency_hz, crossover / (2 * PI * h), 1e-6 / h) << name;
    // The poles of the rate loop: z^(n + 1) (z - 1) + k (z + 1) = 0, n + 2 of them.
    int found = 0;
    for (const Complex z : a.poles) found += std::abs(std::pow(z, turns) * (z - 1.0) + k * (z + 1.0)) < 1e-12;
    EXPECT_EQ(found, c.delay_steps + 2) << name;
  }
}

TEST(LoopAnalysis, BothGainsTimesTheGainMarginPutAPoleOnTheUnitCircle) {
  struct Case {
    const char* name;
    int feedback_source;
    double position_gain, velocity_gain;
    int delay_steps = 0;
    double filter_s = 0;
  };
  const Case cases[] = {
      {"angle, PD", 0, 22, 0.1},
      {"angle, P only", 0, 22, 0},
      {"stage, P only", 1, 20, 0},
      {"angle, PD, delayed 5 steps", 0, 22, 0.1, 5},
      {"angle, PD, filtered", 0, 22, 0.1, 0, 5e-5},
      {"angle, PD, filtered and delayed 2 steps", 0, 22, 0.1, 2, 2e-5},
      {"stage, P only, delayed 4 steps", 1, 20, 0, 4},
      {"angle, PD, filtered and delayed 64 steps", 0, 2, 0.01, 64, 1e-5},
  };
  for (const Case& c : cases) {
    ParameterSet p = linear_stage_params(c.feedback_source);
    p.position_gain = c.position_gain;
    p.velocity_gain = c.velocity_gain;
    p.control_delay_steps = c.delay_steps;
    p.derivative_filter_s = c.filter_s;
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
      {"a delay of 12 steps", [](ParameterSet& p) { p.control_delay_steps = 12; }},
      {"a derivative filter", [](ParameterSet& p) { p.derivative_filter_s = 3e-5; }},
      {"a resonance damped ten times less, filtered and delayed",
       [](ParameterSet& p) {
         p.rotary_damping = 0.1;
         p.position_gain = 2;
         p.velocity_gain = 0.01;
         p.derivative_filter_s = 1e-4;
         p.control_delay_steps = 3;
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

// A delay adds its phase, n theta, and nothing else: the margin left on top
// of it shrinks by n, and the delays either side of the margin are stable
// and unstable.
TEST(LoopAnalysis, TheDelayMarginIsWhatALoopsOwnDelayLeaves) {
  for (const double filter_s : {0.0, 2e-5}) {
    ParameterSet p = linear_stage_params(0);
    p.velocity_gain = 0.01;  // a margin within the delays analysed
    p.derivative_filter_s = filter_s;
    const LoopAnalysis undelayed = analysis_of(p);
    ASSERT_EQ(undelayed.verdict, LoopVerdict::stable) << filter_s;
    ASSERT_TRUE(undelayed.delay_margin_steps) << filter_s;
    const double margin = *undelayed.delay_margin_steps;
    ASSERT_LT(margin, MAX_ANALYSED_DELAY_STEPS) << filter_s;
    for (const int n : {1, 3, static_cast<int>(margin)}) {
      p.control_delay_steps = n;
      const LoopAnalysis a = analysis_of(p);
      EXPECT_EQ(a.verdict, LoopVerdict::stable) << filter_s << ", delay " << n;
      ASSERT_TRUE(a.delay_margin_steps) << filter_s << ", delay " << n;
      EXPECT_NEAR(*a.delay_margin_steps, margin - n, 1e-6 * margin) << filter_s << ", delay " << n;
    }
    p.control_delay_steps = static_cast<int>(margin) + 1;
    EXPECT_EQ(analysis_of(p).verdict, LoopVerdict::unstable) << filter_s;
  }
}

// The filter's state and each step of delay add a pole; bumpless_start, the
// move profile and the current limit change none.
TEST(LoopAnalysis, TheFilterAndEachStepOfDelayAddAPoleAndNothingElseDoes) {
  struct Case {
    const char* name;
    void (*change)(ParameterSet&);
    std::size_t poles;
  };
  const Case cases[] = {
      {"no options", [](ParameterSet&) {}, 5},
      {"bumpless_start", [](ParameterSet& p) { p.bumpless_start = 1; }, 5},
      {"a move profile",
       [](ParameterSet& p) {
         p.move_velocity = 20;
         p.move_acceleration = 4000;
       },
       5},
      {"a current limit", [](ParameterSet& p) { p.current_limit = 25; }, 5},
      {"a negative delay, as none", [](ParameterSet& p) { p.control_delay_steps = -3; }, 5},
      {"a filter of 0 s, as none", [](ParameterSet& p) { p.derivative_filter_s = 0; }, 5},
      {"a NaN filter, as none", [](ParameterSet& p) { p.derivative_filter_s = NAN; }, 5},
      {"a filter", [](ParameterSet& p) { p.derivative_filter_s = 1e-4; }, 6},
      {"a delay of 1 step", [](ParameterSet& p) { p.control_delay_steps = 1; }, 6},
      {"a delay of 64 steps and a filter",
       [](ParameterSet& p) {
         p.control_delay_steps = 64;
         p.derivative_filter_s = 1e-6;
       },
       70},
  };
  const std::vector<Complex> plain = analysis_of(testing::base_stage()).poles;
  for (const Case& c : cases) {
    ParameterSet p = testing::base_stage();
    c.change(p);
    const LoopAnalysis a = analysis_of(p);
    EXPECT_EQ(a.poles.size(), c.poles) << c.name;
    if (c.poles == 5) {
      EXPECT_EQ(a.poles, plain) << c.name;
    }
    // The position of the step before then only feeds the filter: its pole is 0.
    EXPECT_EQ(std::count(a.poles.begin(), a.poles.end(), Complex{}) > 0, filters_rate(p)) << c.name;
    std::size_t counted = 0;
    for (const LoopMode& m : a.modes) counted += m.pair ? 2 : 1;
    EXPECT_EQ(counted, c.poles) << c.name;
  }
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
      {"a control delay of 65 steps is more than the 64 this analysis takes",
       [](ParameterSet& p) { p.control_delay_steps = 65; }},
      {"a control delay of 10000 steps is more than the 64 this analysis takes",
       [](ParameterSet& p) { p.control_delay_steps = 2000000000; }},
      {"derivative_filter_s is infinite, so its filter coefficient is NaN",
       [](ParameterSet& p) { p.derivative_filter_s = INFINITY; }},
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

// The text and the JSON name what the options put in the loop, and a limit as
// the bound within which the analysis holds; a file without options reads as
// it always has (the command's test holds that byte for byte).
TEST(LoopReport, NamesTheOptionsStatesAndTheLimitTheAnalysisHoldsWithin) {
  struct Case {
    const char* name;
    void (*change)(ParameterSet&);
    std::vector<std::string> lines;  // in the text, in this order
    nlohmann::json keys;             // in the JSON, beside today's
  };
  const Case cases[] = {
      {"no options", [](ParameterSet&) {}, {}, nlohmann::json::object()},
      {"a current limit",
       [](ParameterSet& p) { p.current_limit = 25; },
       {"  holds while |current| stays within current_limit 25 A (the limit itself is set aside)\n"},
       {{"current_limit", {{"limit_a", 25.0}, {"holds_while", "|current| stays within current_limit 25 A"}}}}},
      {"a delay",
       [](ParameterSet& p) { p.control_delay_steps = 3; },
       {"  in the loop: a control delay of 3 steps (3e-05 s), so 8 closed-loop poles (5 + 3)\n"},
       {{"control_delay_steps", 3}}},
      {"a filter",
       [](ParameterSet& p) { p.derivative_filter_s = 1e-4; },
       {"  in the loop: the derivative filter (a = 0.9090909091), so 6 closed-loop poles (5 + 1)\n"},
       {{"derivative_filter", {{"time_constant_s", 1e-4}, {"coefficient", 1e-4 / (1e-4 + 1e-5)}}}}},
      {"all of them",
       [](ParameterSet& p) {
         p.current_limit = 2.5;
         p.control_delay_steps = 2;
         p.derivative_filter_s = 1e-5;
         p.bumpless_start = 1;
         p.move_velocity = 10;
         p.move_acceleration = 1000;
       },
       {"  holds while |current| stays within current_limit 2.5 A (the limit itself is set aside)\n"
        "  loop: ",
        "  in the loop: a control delay of 2 steps (2e-05 s) and the derivative filter (a = 0.5), so 8 "
        "closed-loop poles (5 + 2 + 1)\n  bumpless_start and the move profile change no pole\n\n"},
       {{"current_limit", {{"limit_a", 2.5}, {"holds_while", "|current| stays within current_limit 2.5 A"}}},
        {"control_delay_steps", 2},
        {"derivative_filter", {{"time_constant_s", 1e-5}, {"coefficient", 0.5}}}}},
      {"bumpless_start alone", [](ParameterSet& p) { p.bumpless_start = -7; },
       {"  bumpless_start changes no pole\n"}, nlohmann::json::object()},
  };
  const ParameterSet plain = testing::base_stage();
  const nlohmann::json plain_json = nlohmann::json::parse(format_loop_json("f", plain, analysis_of(plain)));
  for (const Case& c : cases) {
    ParameterSet p = testing::base_stage();
    c.change(p);
    const LoopAnalysis a = analysis_of(p);
    const std::string text = format_loop_text("f", p, a);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      const std::size_t found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": no " << line << " in\n" << text;
      if (found != std::string::npos) at = found + line.size();
    }
    if (c.lines.empty()) {
      EXPECT_EQ(text.find("\n\n"), text.find(" Hz\n", text.find("  loop: ")) + 3) << c.name << ": the loop's line, then the poles";
    }
    nlohmann::json json = nlohmann::json::parse(format_loop_json("f", p, a));
    EXPECT_EQ(json["poles"].size(), a.poles.size()) << c.name;
    for (const auto& [key, value] : c.keys.items()) {
      EXPECT_EQ(json[key], value) << c.name << ": " << key;
      json.erase(key);
    }
    std::vector<std::string> names, plain_names;
    for (const auto& [key, value] : json.items()) names.push_back(key);
    for (const auto& [key, value] : plain_json.items()) plain_names.push_back(key);
    EXPECT_EQ(names, plain_names) << c.name;
  }
}

// A delay turns the phase by n theta and leaves the magnitude as it is.
TEST(BodePoints, ADelayOnlyTurnsThePhaseByItsStepsTimesTheAngle) {
  ParameterSet p = testing::base_stage();
  const std::vector<BodePoint> plain = bode_points(LoopResponse(loop_of(p)), 0.1, 100);
  for (const int n : {1, 10, 64}) {
    p.control_delay_steps = n;
    const std::vector<BodePoint> delayed = bode_points(LoopResponse(loop_of(p)), 0.1, 100);
    ASSERT_GT(delayed.size(), plain.size()) << n;  // a full turn every few points at most
    std::size_t compared = 0;
    for (const BodePoint& point : plain) {
      const auto same = std::find_if(delayed.begin(), delayed.end(),
                                     [&](const BodePoint& d) { return d.frequency_hz == point.frequency_hz; });
      if (same == delayed.end()) continue;
      ++compared;
      const double turn_deg = 360 * point.frequency_hz * p.time_step * n;
      EXPECT_NEAR(same->magnitude_db, point.magnitude_db, 1e-9) << n << ", " << point.frequency_hz << " Hz";
      EXPECT_NEAR(same->phase_deg, point.phase_deg - turn_deg, 1e-6 * (1 + turn_deg)) << n << ", " << point.frequency_hz << " Hz";
    }
    EXPECT_GT(compared, plain.size() * 9 / 10) << n;
  }
}

}  // namespace
}  // namespace stagesim
