#include "analysis/linear_loop.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/Eigenvalues>

#include "data_files/portable_math.h"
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
  if (control_delay_of(p) > MAX_ANALYSED_DELAY_STEPS) {
    return "a control delay of " + std::to_string(control_delay_of(p)) + " steps is more than the " +
           std::to_string(MAX_ANALYSED_DELAY_STEPS) + " this analysis takes";
  }
  if (filters_rate(p) && std::isinf(p.derivative_filter_s)) {
    return "derivative_filter_s is infinite, so its filter coefficient is NaN";
  }
  return std::nullopt;
}

// The model with what the linear loop sets aside taken out: no friction, no
// offset, no options, and a count that is one unit of position, so the
// measured position is the position itself.
ParameterSet linear_part(const ParameterSet& params) {
  ParameterSet probe = params;
  probe.friction_force = 0;
  probe.current_offset = 0;
  probe.angle_resolution = 1;
  probe.stage_resolution = 1;
  probe.bumpless_start = 0;
  probe.derivative_filter_s = 0;
  probe.current_limit = 0;
  probe.control_delay_steps = 0;
  probe.move_velocity = 0;
  probe.move_acceleration = 0;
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

// The model's control law at unit positions now and a step before, and with
// a filter at a unit rate term of the step before (the filter's a).
FeedbackGains feedback_gains(const ParameterSet& params) {
  const bool filtered = filters_rate(params);
  ParameterSet probe = linear_part(params);
  probe.derivative_filter_s = params.derivative_filter_s;
  const ModelCoefficients<double> model = model_coefficients(probe);
  const auto current_at = [&](double count, double previous_count, double rate_before) {
    RunContext context;
    context.sensor_count = count;
    context.previous_sensor_count = previous_count;
    context.filtered_rate = rate_before;
    return filtered ? compute_limited_current(context, model) : compute_control_current(context, model);
  };
  FeedbackGains gains;
  gains.now = -current_at(1, 0, 0);
  gains.before = -current_at(0, 1, 0);
  gains.proportional = -current_at(1, 1, 0);
  if (filtered) gains.filter = -current_at(0, 0, 1);
  return gains;
}

// |z| from + - * / and sqrt, scaled so that nothing overflows on the way.
double magnitude(Complex z) {
  const double a = std::fabs(z.real());
  const double b = std::fabs(z.imag());
  if (std::isnan(a) || std::isnan(b)) return NAN;
  const double big = std::max(a, b);
  if (big == 0 || std::isinf(big)) return big;
  const double ratio = std::min(a, b) / big;
  return big * std::sqrt(1 + ratio * ratio);
}

double argument(Complex z) { return portable_atan2(z.imag(), z.real()); }

// 1 / b by Smith's scaling, the same operations on every platform.
Complex reciprocal(Complex b) {
  if (std::fabs(b.real()) >= std::fabs(b.imag())) {
    const double r = b.imag() / b.real();
    const double inverse = 1 / (b.real() + b.imag() * r);
    return {inverse, -r * inverse};
  }
  const double r = b.real() / b.imag();
  const double inverse = 1 / (b.real() * r + b.imag());
  return {r * inverse, -inverse};
}

constexpr double LN_10 = 0x1.26bb1bbb55516p+1;
double decibels_of(double ratio) { return 20 * portable_log(ratio) / LN_10; }
double degrees_of(double radians) { return radians * 180 / PI; }

// Where on the circle a pole or zero of L sits, as t = tan(theta / 2) (or as
// u = 1 / t past a quarter of the sampling rate, where t runs away towards
// the Nyquist frequency), and how far off the circle: a feature of width d
// makes L turn within a few d of it.
struct Feature {
  double tangent;  // t, or infinity on the negative real axis
  double width;    // the distance from the circle, in units of theta
  double width_in_tangent() const { return width * (1 + tangent * tangent) / 2; }
};

Feature feature_of(Complex p) {
  const double r = magnitude(p);
  const double t = r + p.real() > 0 ? std::fabs(p.imag()) / (r + p.real()) : INFINITY;
  return {t, std::fabs(r - 1)};
}

// Narrow ones get points at their centre c and at c -+ d/2, c -+ 4d, c -+ 32d,
// ... out to 0.3 c: each crossing of a peak or a dip then has a bracket of its own.
void add_ladder(double centre, double width, double cap, std::vector<double>& at) {
  at.push_back(centre);
  for (double d = std::max({width / 2, centre * 1e-7, cap * 1e-9}); d < cap; d *= 8) {
    if (centre - d > 0) at.push_back(centre - d);
    at.push_back(centre + d);
  }
}

void add_points_near_poles_and_zeros(const LoopResponse& response, double from,
                                     std::vector<double>& tangents) {
  std::vector<double> lower, upper;  // in t below 1, in u = 1/t above
  for (const Complex p : response.poles_and_zeros()) {
    const Feature f = feature_of(p);
    if (f.tangent <= 1) {
      // Broad ones are resolved by the log grid already.
      if (f.tangent > from && f.width_in_tangent() < 0.3 * f.tangent) {
        add_ladder(f.tangent, f.width_in_tangent(), 0.3 * f.tangent, lower);
      }
    } else {
      const double u = 1 / f.tangent;  // 0 on the negative real axis
      const double width_u = f.width * (1 + u * u) / 2;
      const double cap = u > 0 ? 0.3 * u : 0.3;
      if (width_u < cap) add_ladder(u, width_u, cap, upper);
    }
  }
  tangents.insert(tangents.end(), lower.begin(), lower.end());
  for (const double u : upper) tangents.push_back(u > 0 ? 1 / u : INFINITY);
}

// tan(x) for x in [0, pi/2), by Newton's method on the portable atan.
double tangent_of_angle(double x) {
  const bool past_a_quarter = x > PI / 4;
  const double y = past_a_quarter ? PI / 2 - x : x;  // tan x = 1 / tan y then
  double t = y;
  for (int i = 0; i < 8; ++i) t -= (portable_atan2(t, 1) - y) * (1 + t * t);
  return past_a_quarter ? 1 / t : t;
}

// A delay of n steps turns L by n theta: points an eighth of pi / n apart in
// theta, so that no half turn of the phase falls between two of them.
void add_points_for_delay(int delay_steps, std::vector<double>& tangents) {
  const int count = 8 * delay_steps;
  for (int j = 1; j < count; ++j) tangents.push_back(tangent_of_angle(PI / 2 * j / count));
}

// A log grid in t from `from` up to 1 at t_per_decade, then in u = 1/t from 1
// down to 1e-7 at u_per_decade, the Nyquist point, the points near poles and
// zeros and those a delay needs. The ratios come from the portable log, the
// points by repeated multiplication.
std::vector<double> grid_tangents(const LoopResponse& response, double from, int t_per_decade,
                                  int u_per_decade) {
  std::vector<double> tangents;
  const double t_ratio = geometric_point(1, 10, 1, t_per_decade);
  for (double t = from; t < 1; t *= t_ratio) tangents.push_back(t);
  const double u_ratio = geometric_point(1, 10, 1, u_per_decade);
  for (double u = 1; u > 1e-7; u /= u_ratio) tangents.push_back(1 / u);
  tangents.push_back(INFINITY);
  add_points_near_poles_and_zeros(response, from, tangents);
  if (response.delay_steps() > 0) add_points_for_delay(response.delay_steps(), tangents);
  std::sort(tangents.begin(), tangents.end());
  // Poles and zeros at nearly one place must not give points a frequency apart by nothing.
  const auto same = [](double a, double b) { return b - a <= 1e-12 * b; };
  tangents.erase(std::unique(tangents.begin(), tangents.end(), same), tangents.end());
  tangents.back() = INFINITY;  // the one kept of those just below Nyquist
  return tangents;
}

// The lowest pole or zero of L, in t, that is not at z = 1 itself.
double lowest_feature_tangent(const LoopResponse& response) {
  double lowest = 1;
  for (const Complex p : response.poles_and_zeros()) {
    const Feature f = feature_of(p);
    const double scale = std::max(f.tangent, f.width_in_tangent());
    if (scale > 1e-12) lowest = std::min(lowest, scale);
  }
  return lowest;
}

// sigma = t up to 1 and 2 - 1/t above, so that the whole circle, Nyquist
// included, is the interval [0, 2] and a root is closed in on alike anywhere.
double sigma_of(double t) { return t <= 1 ? t : 2 - 1 / t; }
double tangent_of_sigma(double sigma) { return sigma <= 1 ? sigma : 1 / (2 - sigma); }

// A sign change of f between tangents a and b, closed in on by the Illinois
// variant of regula falsi (superlinear, and never leaves the bracket).
template <class F>
double refine_root(const F& f_of_tangent, double a_tangent, double fa, double b_tangent, double fb) {
  const auto f = [&](double sigma) { return f_of_tangent(tangent_of_sigma(sigma)); };
  double a = sigma_of(a_tangent);
  double b = sigma_of(b_tangent);
  for (int i = 0; i < 100 && std::fabs(b - a) > 1e-12 * std::fabs(b); ++i) {
    double c = b - fb * (b - a) / (fb - fa);
    if (!(c > std::min(a, b) && c < std::max(a, b))) c = (a + b) / 2;
    const double fc = f(c);
    if (std::fabs(fc) < 1e-12) return tangent_of_sigma(c);  // |L| or its phase to 12 digits
    if ((fc < 0) != (fb < 0)) {
      a = b;
      fa = fb;
    } else {
      fa /= 2;
    }
    b = c;
    fb = fc;
  }
  return tangent_of_sigma(b);
}

double angle_of_tangent(double t) { return 2 * portable_atan2(t, 1); }

struct Crossings {
  std::vector<double> gain;   // tangents where |L| = 1
  std::vector<double> phase;  // tangents where L is real and negative
  bool overflowed = false;    // L is not finite at some grid point: no crossings
};

bool is_finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

Crossings find_crossings(const LoopResponse& response) {
  // Below a tenth of its lowest pole or zero, L is a power of z - 1 to
  // within a few per cent: at most one crossing, at a steady phase, so a few
  // points cover six decades there.
  const double lowest = lowest_feature_tangent(response);
  std::vector<double> tangents = grid_tangents(response, lowest / 10, 8, 2);
  tangents.insert(tangents.begin(), {lowest * 1e-6, lowest * 1e-3});
  const auto gain_left = [&](double t) { return std::norm(response.at_tangent(t)) - 1; };
  const auto phase_sine = [&](double t) {
    const Complex l = response.at_tangent(t);
    return l.imag() / magnitude(l);
  };
  std::vector<Complex> values(tangents.size());
  for (std::size_t i = 0; i < tangents.size(); ++i) values[i] = response.at_tangent(tangents[i]);
  Crossings found;
  // Beyond the range of a double no sign change can be trusted.
  found.overflowed = !std::all_of(values.begin(), values.end(), is_finite);
  if (found.overflowed) return found;
  // L(-1) is real: a phase crossing there is taken below, not as a sign change.
  values.back().imag(0);
  const auto opposite = [](double a, double b) { return (a < 0 && b > 0) || (a > 0 && b < 0); };
  for (std::size_t i = 0; i + 1 < tangents.size(); ++i) {
    const Complex a = values[i];
    const Complex b = values[i + 1];
    if (opposite(std::norm(a) - 1, std::norm(b) - 1)) {
      found.gain.push_back(
          refine_root(gain_left, tangents[i], std::norm(a) - 1, tangents[i + 1], std::norm(b) - 1));
    }
    if (opposite(a.imag(), b.imag())) {
      const double t = refine_root(phase_sine, tangents[i], a.imag() / magnitude(a), tangents[i + 1],
                                   b.imag() / magnitude(b));
      const Complex l = response.at_tangent(t);
      // A jump across a pole or zero on the circle is no crossing.
      if (l.real() < 0 && std::fabs(l.imag()) <= 1e-6 * magnitude(l)) found.phase.push_back(t);
    }
  }
  if (values.back().real() < 0) found.phase.push_back(INFINITY);
  return found;
}

LoopMode mode_of(Complex z, double h) {
  LoopMode mode;
  mode.z = z;
  mode.pair = z.imag() > 0;
  mode.magnitude = magnitude(z);
  if (mode.magnitude == 0) {  // gone after one step
    mode.natural_frequency_hz = INFINITY;
    mode.damping_ratio = 1;
    mode.time_constant_s = 0;
    return mode;
  }
  const double log_magnitude = portable_log(mode.magnitude);
  const Complex s = Complex(log_magnitude, argument(z)) / h;
  const double s_size = magnitude(s);
  mode.natural_frequency_hz = s_size / (2 * PI);
  mode.damping_ratio = s_size == 0 ? NAN : -s.real() / s_size;
  mode.time_constant_s = h / std::fabs(log_magnitude);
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
  analysis.response_overflows = crossings.overflowed;
  for (const double t : crossings.phase) {
    const Complex l = response.at_tangent(t);
    if (!is_finite(l)) continue;  // refined onto a pole on the circle
    const double ratio = 1 / magnitude(l);
    const GainMargin margin{ratio, decibels_of(ratio), frequency_hz_of_tangent(t, h)};
    if (!analysis.gain_margin || std::fabs(margin.db) < std::fabs(analysis.gain_margin->db)) {
      analysis.gain_margin = margin;
    }
  }
  for (const double t : crossings.gain) {
    const Complex l = response.at_tangent(t);
    if (!is_finite(l)) continue;
    const double phase_deg = degrees_of(argument(l));
    const PhaseMargin margin{wrap_degrees(180 + phase_deg), frequency_hz_of_tangent(t, h)};
    if (!analysis.phase_margin || std::fabs(margin.degrees) < std::fabs(analysis.phase_margin->degrees)) {
      analysis.phase_margin = margin;
    }
    if (analysis.verdict == LoopVerdict::stable) {
      // A delay of d steps turns L by d theta: the phase left, taken positive.
      const double left_rad = std::fmod(margin.degrees + 360, 360.0) * PI / 180;
      const double steps = left_rad / angle_of_tangent(t);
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
  step.change = M + M2 / 2 + M3 / 6 + M4 / 24;
  return step;
}

namespace {

// What the controller keeps from step to step, m, read by
// u_k = -(now y_k + weight m_k) and kept by m_{k+1} = update m_k + input y_k.
struct ControllerMemory {
  Eigen::RowVectorXd weight;
  Eigen::MatrixXd update;
  Eigen::VectorXd input;
};

// As a run keeps it: the position of the step before, and the filtered rate
// term of the step before, D_k = a D_{k-1} - before (y_k - y_{k-1}).
ControllerMemory memory_of_a_run(const FeedbackGains& g, bool filtered) {
  ControllerMemory m;
  if (!filtered) {
    m.weight = Eigen::RowVectorXd::Constant(1, g.before);
    m.update = Eigen::MatrixXd::Zero(1, 1);
    m.input = Eigen::VectorXd::Ones(1);
    return m;
  }
  m.weight = Eigen::RowVector2d(g.before, g.filter);
  m.update = Eigen::Matrix2d{{0, 0}, {g.before, g.filter}};
  m.input = Eigen::Vector2d(1, -g.before);
  return m;
}

// x = (s, m, q_1 .. q_n) with q_j = u_{k-j}: s_{k+1} = step s_k + input i_k,
// where the plant gets i_k = u_k, or q_n with a delay; q_1 <- u_k, q_{j+1} <- q_j.
ClosedLoopMatrix closed_loop_matrix(const SampledLoop& loop, const ControllerMemory& memory) {
  const Eigen::Matrix4d& phi = loop.step.step;
  const Eigen::Vector4d& gamma = loop.step.input;
  const Eigen::RowVector4d& C = loop.stage.C;
  const Eigen::Index kept = memory.weight.size();
  const Eigen::Index first_delayed = 4 + kept;
  const int n = loop.delay_steps;
  ClosedLoopMatrix x = ClosedLoopMatrix::Zero(first_delayed + n, first_delayed + n);
  if (n == 0) {
    x.topLeftCorner<4, 4>() = phi - gamma * (loop.gains.now * C);
    x.block(0, 4, 4, kept) = gamma * -memory.weight;
  } else {
    x.topLeftCorner<4, 4>() = phi;
    x.block<4, 1>(0, first_delayed + n - 1) = gamma;
    x.block<1, 4>(first_delayed, 0) = -(loop.gains.now * C);
    x.block(first_delayed, 4, 1, kept) = -memory.weight;
    for (int j = 1; j < n; ++j) x(first_delayed + j, first_delayed + j - 1) = 1;
  }
  x.block(4, 0, kept, 4) = memory.input * C;
  x.block(4, 4, kept, kept) = memory.update;
  return x;
}

}  // namespace

std::variant<SampledLoop, std::string> sampled_loop(const ParameterSet& params) {
  if (auto reason = why_not_defined(params)) return *reason;
  SampledLoop loop;
  loop.time_step_s = params.time_step;
  loop.stage = linear_stage(params);
  loop.gains = feedback_gains(params);
  loop.filtered = filters_rate(params);
  loop.delay_steps = control_delay_of(params);
  loop.step = rk4_step_matrices(loop.stage.A, loop.stage.B, params.time_step);
  loop.closed_loop = closed_loop_matrix(loop, memory_of_a_run(loop.gains, loop.filtered));
  if (!loop.closed_loop.allFinite() || !loop.step.change.allFinite() ||
      !std::isfinite(loop.gains.now) || !std::isfinite(loop.gains.before)) {
    return "the step's coefficients overflow";
  }
  return loop;
}

namespace {

// The complex Schur form from the real one: each 2 x 2 block [a b; c d] of
// a conjugate pair lambda, conj(lambda) is turned triangular by the unitary
// [v, v_perp] with v its eigenvector (b, lambda - a) normalised. Real square
// roots and + - * / only, where Eigen's complex Schur form would take |z| and
// sqrt z from the C library, whose last bits differ between platforms.
void triangularise_pairs(Eigen::Matrix4cd& t, Eigen::RowVector4cd& output, Eigen::Vector4cd& input) {
  for (int k = 0; k + 1 < 4; ++k) {
    if (t(k + 1, k) == Complex{}) continue;
    const double a = t(k, k).real(), b = t(k, k + 1).real(), c = t(k + 1, k).real(), d = t(k + 1, k + 1).real();
    const double mean = (a + d) / 2;
    const double half_difference = (a - d) / 2;
    // Below 0 for a pair; rounding can leave a nearly double real one.
    const double discriminant = half_difference * half_difference + b * c;
    const Complex lambda{mean, std::sqrt(std::max(-discriminant, 0.0))};
    const double norm = std::sqrt(b * b + std::norm(lambda - a));
    if (norm == 0) {
      ++k;  // the pair's second row is no block of its own
      continue;
    }
    const Complex v1 = b / norm, v2 = (lambda - a) / norm;
    const Complex u[2][2] = {{v1, -std::conj(v2)}, {v2, std::conj(v1)}};  // columns v, v_perp
    for (int j = 0; j < 4; ++j) {  // rows k, k+1 by U*
      const Complex r0 = t(k, j), r1 = t(k + 1, j);
      t(k, j) = std::conj(u[0][0]) * r0 + std::conj(u[1][0]) * r1;
      t(k + 1, j) = std::conj(u[0][1]) * r0 + std::conj(u[1][1]) * r1;
    }
    for (int i = 0; i < 4; ++i) {  // columns k, k+1 by U
      const Complex c0 = t(i, k), c1 = t(i, k + 1);
      t(i, k) = c0 * u[0][0] + c1 * u[1][0];
      t(i, k + 1) = c0 * u[0][1] + c1 * u[1][1];
    }
    t(k, k) = lambda;
    t(k + 1, k + 1) = std::conj(lambda);
    t(k + 1, k) = 0;
    const Complex i0 = input[k], i1 = input[k + 1];
    input[k] = std::conj(u[0][0]) * i0 + std::conj(u[1][0]) * i1;
    input[k + 1] = std::conj(u[0][1]) * i0 + std::conj(u[1][1]) * i1;
    const Complex o0 = output[k], o1 = output[k + 1];
    output[k] = o0 * u[0][0] + o1 * u[1][0];
    output[k + 1] = o0 * u[0][1] + o1 * u[1][1];
    ++k;
  }
}

}  // namespace

LoopResponse::LoopResponse(const SampledLoop& loop)
    : h_(loop.time_step_s), gains_(loop.gains), filtered_(loop.filtered), delay_steps_(loop.delay_steps) {
  const Eigen::RealSchur<Eigen::Matrix4d> schur(loop.step.change);
  schur_t_ = schur.matrixT().cast<Complex>();
  output_u_ = (loop.stage.C * schur.matrixU()).cast<Complex>();
  u_input_ = (schur.matrixU().transpose() * loop.step.input).cast<Complex>();
  triangularise_pairs(schur_t_, output_u_, u_input_);
  // The step's poles are 1 + those of its change.
  for (int i = 0; i < 4; ++i) poles_and_zeros_.push_back(1.0 + schur_t_(i, i));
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
  if (!filtered_) {
    if (gains_.now != 0) poles_and_zeros_.push_back(-gains_.before / gains_.now);
  } else {
    poles_and_zeros_.push_back(gains_.filter);
    if (gains_.now != 0) poles_and_zeros_.push_back(-(gains_.before - gains_.filter * gains_.proportional) / gains_.now);
  }
  std::erase_if(poles_and_zeros_, [](Complex p) { return magnitude(p) == 0 || !std::isfinite(magnitude(p)); });
}

Complex LoopResponse::at_tangent(double t) const {
  // z = (1 + jt) / (1 - jt), and w = z - 1 = 2jt / (1 - jt) without the
  // cancellation near z = 1 that zI - step would suffer.
  Complex z{-1, 0}, w{-2, 0};
  if (!std::isinf(t)) {
    const double inverse = 1 / (1 + t * t);
    z = {(1 - t * t) * inverse, 2 * t * inverse};
    w = {-2 * t * t * inverse, 2 * t * inverse};
  }
  // (wI - T) x = U* input by back substitution.
  Complex pivot_inverse[4];
  for (int i = 0; i < 4; ++i) pivot_inverse[i] = reciprocal(w - schur_t_(i, i));
  Complex x[4];
  Complex g{};
  for (int i = 3; i >= 0; --i) {
    Complex sum = u_input_[i];
    for (int j = i + 1; j < 4; ++j) sum += schur_t_(i, j) * x[j];
    x[i] = sum * pivot_inverse[i];
    g += output_u_[i] * x[i];
  }
  if (!filtered_ && delay_steps_ == 0) {
    return (gains_.now + gains_.before * std::conj(z)) * g;  // 1/z = conj z on the circle
  }
  return controller(std::conj(z)) * g;
}

// K(z) z^-n, with the power by repeated squaring.
Complex LoopResponse::controller(Complex inverse_z) const {
  Complex k = filtered_ ? (gains_.now + (gains_.before - gains_.filter * gains_.proportional) * inverse_z) *
                              reciprocal(1.0 - gains_.filter * inverse_z)
                        : gains_.now + gains_.before * inverse_z;
  Complex power = inverse_z;
  for (int n = delay_steps_; n > 0; n /= 2) {
    if (n % 2 != 0) k *= power;
    power *= power;
  }
  return k;
}

double frequency_hz_of_tangent(double t, double time_step_s) {
  return angle_of_tangent(t) / (2 * PI * time_step_s);
}

namespace {

// D^-1 x D with D's entries powers of 2 (exact), chosen so that each state's
// row and column weigh alike (Parlett and Reinsch): the states of a delay or
// a filter hold currents and rates of another scale than the stage's, and
// unbalanced, their rounding would move the poles near the unit circle.
ClosedLoopMatrix balanced(ClosedLoopMatrix x) {
  const Eigen::Index size = x.rows();
  for (bool changed = true; changed;) {
    changed = false;
    for (Eigen::Index i = 0; i < size; ++i) {
      double column = 0, row = 0;
      for (Eigen::Index j = 0; j < size; ++j) {
        if (j == i) continue;
        column += std::fabs(x(j, i));
        row += std::fabs(x(i, j));
      }
      if (column == 0 || row == 0 || !std::isfinite(column) || !std::isfinite(row)) continue;
      int exponent = 0;
      while (std::ldexp(column, 2 * exponent) < row / 2) ++exponent;
      while (std::ldexp(column, 2 * exponent) > 2 * row) --exponent;
      // Only a clear gain: the sum of the two falls by at least 5 %.
      if (exponent == 0 || std::ldexp(column, exponent) + std::ldexp(row, -exponent) >= 0.95 * (column + row)) {
        continue;
      }
      x.col(i) *= std::ldexp(1.0, exponent);
      x.row(i) *= std::ldexp(1.0, -exponent);
      changed = true;
    }
  }
  return x;
}

// The eigenvalues of closed_loop. A filter's two memories act as one,
// w_k = a D_{k-1} + before y_{k-1}, with u_k = -(now y_k + w_k) and
// w_{k+1} = a w_k + (1 - a) before y_k, and y_{k-1} then feeds nothing else:
// its pole is exactly 0, and the others are those of the loop with w.
// Today's loop, without a delay or a filter, is solved as it always was.
bool closed_loop_poles(const SampledLoop& loop, std::vector<Complex>& poles) {
  const auto solve = [&](const ClosedLoopMatrix& x) {
    const Eigen::EigenSolver<ClosedLoopMatrix> solver(x, false);
    if (solver.info() != Eigen::Success || !solver.eigenvalues().allFinite()) return false;
    for (const Complex z : solver.eigenvalues()) poles.push_back(z);
    return true;
  };
  if (!loop.filtered) return solve(loop.delay_steps == 0 ? loop.closed_loop : balanced(loop.closed_loop));
  const FeedbackGains& g = loop.gains;
  const ControllerMemory in_one{Eigen::RowVectorXd::Ones(1), Eigen::MatrixXd::Constant(1, 1, g.filter),
                                Eigen::VectorXd::Constant(1, (1 - g.filter) * g.before)};
  poles.push_back(0);
  return solve(balanced(closed_loop_matrix(loop, in_one)));
}

}  // namespace

std::variant<LoopAnalysis, std::string> analyse_loop(const SampledLoop& loop) {
  LoopAnalysis analysis;
  analysis.time_step_s = loop.time_step_s;
  analysis.delay_steps = loop.delay_steps;
  if (loop.filtered) analysis.filter_coefficient = loop.gains.filter;
  if (!closed_loop_poles(loop, analysis.poles)) {
    return "the closed loop's poles cannot be computed (its coefficients are too large)";
  }
  std::sort(analysis.poles.begin(), analysis.poles.end(), [](Complex a, Complex b) {
    return magnitude(a) != magnitude(b) ? magnitude(a) > magnitude(b) : a.imag() > b.imag();
  });
  for (const Complex z : analysis.poles) {
    if (z.imag() >= 0) analysis.modes.push_back(mode_of(z, loop.time_step_s));
  }
  analysis.spectral_radius = magnitude(analysis.poles.front());
  if (std::fabs(analysis.spectral_radius - 1) <= MARGINAL_RADIUS) {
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
  const double lowest_angle = 2 * PI * min_frequency_hz * h;
  const double lowest = lowest_angle < PI ? std::max(tangent_of_angle(lowest_angle / 2), 1e-300) : INFINITY;
  // Past a quarter of the sampling rate a log frequency axis has little room.
  std::vector<double> tangents =
      std::isinf(lowest) ? std::vector<double>{INFINITY}
                         : grid_tangents(response, lowest, points_per_decade, points_per_decade / 10 + 1);
  std::erase_if(tangents, [&](double t) { return t < lowest; });
  std::vector<BodePoint> points;
  double previous_deg = 0;
  for (const double t : tangents) {
    const Complex l = response.at_tangent(t);
    double phase_deg = degrees_of(argument(l));
    if (points.empty()) {
      if (phase_deg > 90) phase_deg -= 360;  // a lag, as loops with integrators start
    } else {
      phase_deg = previous_deg + wrap_degrees(phase_deg - previous_deg);
    }
    previous_deg = phase_deg;
    const double frequency_hz =
        t == lowest ? std::min(min_frequency_hz, 0.5 / h) : frequency_hz_of_tangent(t, h);
    points.push_back({frequency_hz, decibels_of(magnitude(l)), phase_deg});
  }
  return points;
}

}  // namespace stagesim
