#include "analysis/linear_loop.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/Eigenvalues>

#include "simulation/stage_model.h"

namespace stagesim {
namespace {

constexpr double PI = std::numbers::pi;  // the unit circle's; the model's own 2 pi stays in the model

std::optional<std::string> why_not_defined(const ParameterSet& p) {
  const std::pair<const char*, double> used[] = {
      {"rotary_inertia_a", p.rotary_inertia_a}, {"rotary_inertia_b", p.rotary_inertia_b},
      {"screw_lead", p.screw_lead},             {"rotary_damping", p.rotary_damping},
      {"torque_constant", p.torque_constant},   {"stage_mass", p.stage_mass},
      {"coupling_stiffness", p.coupling_stiffness}, {"position_gain", p.position_gain},
      {"velocity_gain", p.velocity_gain},       {"time_step", p.time_step},
  };
  for (const auto& [name, value] : used) {
    if (std::isnan(value)) return std::string(name) + " is NaN";
    if (std::isinf(value)) return std::string(name) + " is infinite";
  }
  if (p.rotary_inertia_a + p.rotary_inertia_b == 0) return "rotary_inertia_a + rotary_inertia_b is 0";
  if (p.stage_mass == 0) return "stage_mass is 0";
  if (p.screw_lead == 0) return "screw_lead is 0";
  if (p.time_step == 0) return "time_step is 0";
  if (p.time_step < 0) return "time_step is negative";
  return std::nullopt;
}

// The model with what the linear loop sets aside taken out: no friction, no
// offset, and a count that is one unit of position, so the measured position
// is the position itself.
ParameterSet linear_part(const ParameterSet& params) {
  ParameterSet probe = params;
  probe.friction_force = 0;
  probe.current_offset = 0;
  probe.angle_resolution = 1;
  probe.stage_resolution = 1;
  return probe;
}

StageState unit_state(int component) {
  StageState s;
  double* const components[] = {&s.angle, &s.angular_velocity, &s.stage_position, &s.stage_velocity};
  *components[component] = 1;
  return s;
}

// Without friction the model is linear in the state and the current, so its
// own derivative at unit states gives A's columns and at a unit current B,
// and its own sensor at unit states gives C.
LinearStage linear_stage(const ParameterSet& params) {
  ParameterSet probe = linear_part(params);
  probe.position_gain = 0;  // the current is then the offset alone
  probe.velocity_gain = 0;
  RunContext context;
  auto rates = [&](const StageState& state) {
    Eigen::Vector4d r;
    for (int j = 0; j < 4; ++j) r[j] = state_derivative(j, state, context, probe);
    return r;
  };
  LinearStage stage;
  for (int j = 0; j < 4; ++j) {
    stage.A.col(j) = rates(unit_state(j));
    stage.C[j] = sample_sensor(unit_state(j), probe);
  }
  probe.current_offset = 1;
  stage.B = rates(StageState{});
  return stage;
}

// The model's control law at unit positions now and a step before.
FeedbackGains feedback_gains(const ParameterSet& params) {
  const ParameterSet probe = linear_part(params);
  RunContext context;
  FeedbackGains gains;
  context.sensor_count = 1;
  context.previous_sensor_count = 0;
  gains.now = -compute_control_current(context, probe);
  context.sensor_count = 0;
  context.previous_sensor_count = 1;
  gains.before = -compute_control_current(context, probe);
  return gains;
}

// Angle on the unit circle and distance from it of a pole or zero: where L
// turns, and how sharply.
double angle_of(Complex p) { return std::abs(std::arg(p)); }
double width_of(Complex p) { return std::abs(std::log(std::abs(p))); }

// A pole or zero at distance d from the circle makes L turn within a few d
// of its angle: points there at d/2, 4d, 32d, ... on both sides, and at the
// angle itself, put each crossing of a peak or a dip in a bracket of its own.
void add_angles_near_poles_and_zeros(const LoopResponse& response, double from,
                                     std::vector<double>& angles) {
  for (const Complex p : response.poles_and_zeros()) {
    const double angle = angle_of(p);
    const double width = width_of(p);
    // Broad ones are resolved by the log grid already.
    if (angle <= from || !(width < 0.3 * angle)) continue;
    angles.push_back(angle);
    for (double d = std::max(width / 2, angle * 1e-7); d < 0.3 * angle; d *= 8) {
      angles.push_back(angle - d);
      if (angle + d < PI) angles.push_back(angle + d);
    }
  }
}

// Points in [from, pi] on a log scale, and closer together near the poles and
// zeros near the unit circle.
std::vector<double> grid_angles(const LoopResponse& response, double from, int per_decade) {
  std::vector<double> angles;
  const int count = std::max(2, static_cast<int>(std::ceil(std::log10(PI / from) * per_decade)));
  for (int i = 0; i < count; ++i) angles.push_back(from * std::pow(PI / from, double(i) / count));
  angles.push_back(PI);
  add_angles_near_poles_and_zeros(response, from, angles);
  std::sort(angles.begin(), angles.end());
  // Poles and zeros at nearly one angle must not give points a frequency apart by nothing.
  const auto same = [](double a, double b) { return b - a <= 1e-12 * b; };
  angles.erase(std::unique(angles.begin(), angles.end(), same), angles.end());
  angles.back() = PI;  // the one kept of those just below pi
  return angles;
}

// The angle of the lowest pole or zero of L that is not at z = 1.
double lowest_feature_angle(const LoopResponse& response) {
  double lowest = PI;
  for (const Complex p : response.poles_and_zeros()) {
    const double scale = std::max(angle_of(p), width_of(p));
    if (scale > 1e-12) lowest = std::min(lowest, scale);  // not a pole at z = 1 itself
  }
  return lowest;
}

// A sign change of f between angles a and b, closed in on by the Illinois
// variant of regula falsi (superlinear, and never leaves the bracket) in
// log(theta), where L's magnitude and phase are nearly straight lines.
template <class F>
double refine_root(const F& f_of_angle, double a_angle, double fa, double b_angle, double fb) {
  const auto f = [&](double u) { return f_of_angle(std::exp(u)); };
  double a = std::log(a_angle);
  double b = std::log(b_angle);
  for (int i = 0; i < 100 && std::abs(b - a) > 1e-10; ++i) {
    double c = b - fb * (b - a) / (fb - fa);
    if (!(c > std::min(a, b) && c < std::max(a, b))) c = (a + b) / 2;
    const double fc = f(c);
    if (std::abs(fc) < 1e-12) return std::exp(c);  // |L| or its phase to 12 digits
    if ((fc < 0) != (fb < 0)) {
      a = b;
      fa = fb;
    } else {
      fa /= 2;
    }
    b = c;
    fb = fc;
  }
  return std::exp(b);
}

double hz_of(double theta, double h) { return theta / (2 * PI * h); }

struct Crossings {
  std::vector<double> gain;   // angles where |L| = 1
  std::vector<double> phase;  // angles where L is real and negative
};

Crossings find_crossings(const LoopResponse& response) {
  // Below a tenth of its lowest pole or zero, L is a power of z - 1 to
  // within a few per cent: at most one crossing, at a steady phase, so a few
  // points cover six decades there.
  const double lowest = lowest_feature_angle(response);
  std::vector<double> angles = grid_angles(response, lowest / 10, 8);
  angles.insert(angles.begin(), {lowest * 1e-6, lowest * 1e-3});
  // L(-1) is real, so the phase function is 0 at pi itself: a point just
  // below keeps a crossing inside the last interval from hiding behind it.
  const double below_pi = PI * (1 - 1e-7);
  std::erase_if(angles, [&](double theta) { return theta >= below_pi; });
  angles.push_back(below_pi);
  angles.push_back(PI);
  auto log_gain = [&](double theta) { return std::log(std::abs(response.at_angle(theta))); };
  auto phase_sine = [&](double theta) {
    const Complex l = response.at_angle(theta);
    return l.imag() / std::abs(l);
  };
  std::vector<Complex> values(angles.size());
  for (std::size_t i = 0; i < angles.size(); ++i) values[i] = response.at_angle(angles[i]);
  values.back().imag(0);
  auto opposite = [](double a, double b) { return (a < 0 && b > 0) || (a > 0 && b < 0); };
  Crossings found;
  for (std::size_t i = 0; i + 1 < angles.size(); ++i) {
    const Complex a = values[i];
    const Complex b = values[i + 1];
    if (opposite(std::norm(a) - 1, std::norm(b) - 1)) {
      found.gain.push_back(refine_root(log_gain, angles[i], std::log(std::abs(a)), angles[i + 1],
                                       std::log(std::abs(b))));
    }
    if (opposite(a.imag(), b.imag())) {
      const double theta = refine_root(phase_sine, angles[i], a.imag() / std::abs(a), angles[i + 1],
                                       b.imag() / std::abs(b));
      const Complex l = response.at_angle(theta);
      // A jump across a pole or zero on the circle is no crossing.
      if (l.real() < 0 && std::abs(l.imag()) <= 1e-6 * std::abs(l)) found.phase.push_back(theta);
    }
  }
  if (response.at_angle(PI).real() < 0) found.phase.push_back(PI);
  return found;
}

LoopMode mode_of(Complex z, double h) {
  LoopMode mode;
  mode.z = z;
  mode.pair = z.imag() > 0;
  mode.magnitude = std::abs(z);
  if (mode.magnitude == 0) {  // gone after one step
    mode.natural_frequency_hz = INFINITY;
    mode.damping_ratio = 1;
    mode.time_constant_s = 0;
    return mode;
  }
  const Complex s = std::log(z) / h;
  mode.natural_frequency_hz = std::abs(s) / (2 * PI);
  mode.damping_ratio = std::abs(s) == 0 ? NAN : -s.real() / std::abs(s);
  mode.time_constant_s = h / std::abs(std::log(mode.magnitude));
  return mode;
}

double wrap_degrees(double degrees) {  // into (-180, 180]
  double wrapped = std::fmod(degrees, 360.0);
  if (wrapped > 180) wrapped -= 360;
  if (wrapped <= -180) wrapped += 360;
  return wrapped;
}

void find_margins(const SampledLoop& loop, LoopAnalysis& analysis) {
  const LoopResponse response(loop);
  const double h = loop.time_step_s;
  const Crossings crossings = find_crossings(response);
  for (const double theta : crossings.phase) {
    const double ratio = 1 / std::abs(response.at_angle(theta));
    const GainMargin margin{ratio, 20 * std::log10(ratio), hz_of(theta, h)};
    if (!analysis.gain_margin || std::abs(margin.db) < std::abs(analysis.gain_margin->db)) {
      analysis.gain_margin = margin;
    }
  }
  for (const double theta : crossings.gain) {
    const double phase_deg = std::arg(response.at_angle(theta)) * 180 / PI;
    const PhaseMargin margin{wrap_degrees(180 + phase_deg), hz_of(theta, h)};
    if (!analysis.phase_margin || std::abs(margin.degrees) < std::abs(analysis.phase_margin->degrees)) {
      analysis.phase_margin = margin;
    }
    if (analysis.verdict == LoopVerdict::stable) {
      // A delay of d steps turns L by d theta: the phase left, taken positive.
      const double left_rad = std::fmod(margin.degrees + 360, 360.0) * PI / 180;
      const double steps = left_rad / theta;
      if (!analysis.delay_margin_steps || steps < *analysis.delay_margin_steps) {
        analysis.delay_margin_steps = steps;
      }
    }
  }
}

}  // namespace

StepMatrices rk4_step_matrices(const Eigen::Matrix4d& A, const Eigen::Vector4d& B, double h) {
  const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
  const Eigen::Matrix4d M = h * A;
  const Eigen::Matrix4d M2 = M * M;
  const Eigen::Matrix4d M3 = M2 * M;
  const Eigen::Matrix4d M4 = M3 * M;
  StepMatrices step;
  step.P = I + M + M2 / 2 + M3 / 6 + M4 / 24;
  step.Q = I + M / 2 + M2 / 6 + M3 / 24;
  step.step = step.P;
  step.input = h * (step.Q * B);
  return step;
}

std::variant<SampledLoop, std::string> sampled_loop(const ParameterSet& params) {
  if (auto reason = why_not_defined(params)) return *reason;
  SampledLoop loop;
  loop.time_step_s = params.time_step;
  loop.stage = linear_stage(params);
  loop.gains = feedback_gains(params);
  loop.step = rk4_step_matrices(loop.stage.A, loop.stage.B, params.time_step);
  const Eigen::Matrix4d& phi = loop.step.step;
  const Eigen::Vector4d& gamma = loop.step.input;
  const Eigen::RowVector4d& C = loop.stage.C;
  // I_k = -(now C s_k + before p_k), p_{k+1} = C s_k.
  loop.closed_loop.setZero();
  loop.closed_loop.topLeftCorner<4, 4>() = phi - gamma * (loop.gains.now * C);
  loop.closed_loop.topRightCorner<4, 1>() = -loop.gains.before * gamma;
  loop.closed_loop.bottomLeftCorner<1, 4>() = C;
  if (!loop.closed_loop.allFinite() || !std::isfinite(loop.gains.now) ||
      !std::isfinite(loop.gains.before)) {
    return "the step's coefficients overflow";
  }
  return loop;
}

LoopResponse::LoopResponse(const SampledLoop& loop) : h_(loop.time_step_s), gains_(loop.gains) {
  const Eigen::ComplexSchur<Eigen::Matrix4cd> schur(loop.step.step.cast<Complex>());
  minus_schur_t_ = -schur.matrixT();
  output_u_ = loop.stage.C.cast<Complex>() * schur.matrixU();
  u_input_ = schur.matrixU().adjoint() * loop.step.input.cast<Complex>();
  for (int i = 0; i < 4; ++i) poles_and_zeros_.push_back(schur.matrixT()(i, i));
  // With C Gamma nonzero, G's zeros are the eigenvalues of
  // (I - Gamma (C Gamma)^-1 C) Phi other than the one at 0 that C makes.
  const double c_gamma = loop.stage.C * loop.step.input;
  if (c_gamma != 0 && std::isfinite(c_gamma)) {
    const Eigen::Matrix4d projected =
        (Eigen::Matrix4d::Identity() - loop.step.input * loop.stage.C / c_gamma) * loop.step.step;
    const Eigen::EigenSolver<Eigen::Matrix4d> zeros(projected, false);
    if (zeros.info() == Eigen::Success) {
      for (const Complex z : zeros.eigenvalues()) poles_and_zeros_.push_back(z);
    }
  }
  if (gains_.now != 0) poles_and_zeros_.push_back(-gains_.before / gains_.now);
  std::erase_if(poles_and_zeros_, [](Complex p) { return std::abs(p) == 0 || !std::isfinite(std::abs(p)); });
}

Complex LoopResponse::at_z(Complex z, Complex z_inverse) const {
  Eigen::Matrix4cd shifted = minus_schur_t_;
  shifted.diagonal().array() += z;
  const Eigen::Vector4cd x = shifted.triangularView<Eigen::Upper>().solve(u_input_);
  const Complex g = (output_u_ * x)(0);
  return (gains_.now + gains_.before * z_inverse) * g;
}

Complex LoopResponse::at_angle(double theta) const {
  if (theta == PI) return at_z(-1.0, -1.0);  // exactly real there
  const Complex z = std::polar(1.0, theta);
  return at_z(z, std::conj(z));
}

Complex LoopResponse::at_frequency_hz(double frequency_hz) const {
  return at_angle(2 * PI * frequency_hz * h_);
}

std::variant<LoopAnalysis, std::string> analyse_loop(const SampledLoop& loop) {
  LoopAnalysis analysis;
  analysis.time_step_s = loop.time_step_s;
  const Eigen::EigenSolver<ClosedLoopMatrix> solver(loop.closed_loop, false);
  if (solver.info() != Eigen::Success || !solver.eigenvalues().allFinite()) {
    return "the closed loop's poles cannot be computed (its coefficients are too large)";
  }
  for (const Complex z : solver.eigenvalues()) analysis.poles.push_back(z);
  std::sort(analysis.poles.begin(), analysis.poles.end(), [](Complex a, Complex b) {
    return std::abs(a) != std::abs(b) ? std::abs(a) > std::abs(b) : a.imag() > b.imag();
  });
  for (const Complex z : analysis.poles) {
    if (z.imag() >= 0) analysis.modes.push_back(mode_of(z, loop.time_step_s));
  }
  analysis.spectral_radius = std::abs(analysis.poles.front());
  if (std::abs(analysis.spectral_radius - 1) <= MARGINAL_RADIUS) {
    analysis.verdict = LoopVerdict::marginal;
  } else {
    analysis.verdict = analysis.spectral_radius < 1 ? LoopVerdict::stable : LoopVerdict::unstable;
  }
  find_margins(loop, analysis);
  return analysis;
}

std::variant<LoopAnalysis, std::string> analyse_loop(const ParameterSet& params) {
  auto loop = sampled_loop(params);
  if (auto* reason = std::get_if<std::string>(&loop)) return *reason;
  return analyse_loop(std::get<SampledLoop>(loop));
}

LoopFigures loop_figures(const ParameterSet& params) {
  const auto analysis = analyse_loop(params);
  const auto* a = std::get_if<LoopAnalysis>(&analysis);
  if (!a) return {};
  LoopFigures figures;
  figures.spectral_radius = a->spectral_radius;
  if (a->gain_margin) figures.gain_margin_db = a->gain_margin->db;
  if (a->phase_margin) figures.phase_margin_deg = a->phase_margin->degrees;
  return figures;
}

std::vector<BodePoint> bode_points(const LoopResponse& response, double min_frequency_hz,
                                   int points_per_decade) {
  const double h = response.time_step_s();
  const double lowest = std::clamp(2 * PI * min_frequency_hz * h, 1e-300, PI);
  std::vector<double> angles = grid_angles(response, lowest, points_per_decade);
  std::erase_if(angles, [&](double theta) { return theta < lowest; });
  std::vector<BodePoint> points;
  double previous_deg = 0;
  for (const double theta : angles) {
    const Complex l = response.at_angle(theta);
    double phase_deg = std::arg(l) * 180 / PI;
    if (points.empty()) {
      if (phase_deg > 90) phase_deg -= 360;  // a lag, as loops with integrators start
    } else {
      phase_deg = previous_deg + wrap_degrees(phase_deg - previous_deg);
    }
    previous_deg = phase_deg;
    const double frequency_hz = theta == lowest ? std::min(min_frequency_hz, hz_of(PI, h)) : hz_of(theta, h);
    points.push_back({frequency_hz, 20 * std::log10(std::abs(l)), phase_deg});
  }
  return points;
}

}  // namespace stagesim
