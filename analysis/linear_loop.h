#pragma once

// The control loop as the simulator steps it, with friction and the sensor's
// quantisation set aside (the measured position is then the position itself,
// and current_offset only shifts the rest position), and a current limit too:
// the analysis holds while the current stays inside it. The stage is then linear,
// ds/dt = A s + B I, and one Runge-Kutta step with the current held is exactly
// s' = P(hA) s + h Q(hA) B I. Its poles and margins predict whether a run's
// motion dies out or grows, including the integrator's own instability when
// the step is too long for the coupling's resonance.

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "data_files/parameter_set.h"

namespace stagesim {

using Complex = std::complex<double>;

// s = (angle, angular velocity, stage position, stage velocity); y = C s is
// the fed-back position.
struct LinearStage {
  Eigen::Matrix4d A;
  Eigen::Vector4d B;
  Eigen::RowVector4d C;
};

// The control law without its offset:
//   u_k = -(now * y_k + before * y_{k-1} + filter * D_{k-1}),
// and with a derivative filter its rate term D_k = filter * D_{k-1} - before * (y_k - y_{k-1}).
// Without a filter: now = Kp + Kd / h, before = -Kd / h, filter = 0; with one
// of coefficient a: now = Kp + (1 - a) Kd / h, before = -(1 - a) Kd / h.
struct FeedbackGains {
  double now = 0;
  double before = 0;
  double filter = 0;        // a = tau / (tau + h)
  double proportional = 0;  // Kp
};

// P(M) = I + M + M^2/2 + M^3/6 + M^4/24 and Q(M) = I + M/2 + M^2/6 + M^3/24
// at M = hA; one step is s' = step s + input I.
struct StepMatrices {
  Eigen::Matrix4d P;
  Eigen::Matrix4d Q;
  Eigen::Matrix4d step;    // P(hA)
  Eigen::Vector4d input;   // h Q(hA) B
  Eigen::Matrix4d change;  // P(hA) - I, summed without the I, so small steps keep their digits
};

StepMatrices rk4_step_matrices(const Eigen::Matrix4d& A, const Eigen::Vector4d& B, double h);

using ClosedLoopMatrix = Eigen::MatrixXd;

// The longest control delay the analysis takes: each step of delay is a state.
inline constexpr int MAX_ANALYSED_DELAY_STEPS = 64;

// The sampled loop: the four states, the position measured a step before,
// the filtered rate term of the step before (with a filter) and the currents
// computed in the last n steps (with a delay of n), the oldest last.
struct SampledLoop {
  double time_step_s = 0;
  LinearStage stage;
  FeedbackGains gains;
  bool filtered = false;
  int delay_steps = 0;
  StepMatrices step;
  // x_{k+1} = closed_loop x_k, x = (s, y_{k-1}, [D_{k-1}], u_{k-1}, ..., u_{k-n}):
  // 5 + n (+ 1) states.
  ClosedLoopMatrix closed_loop;
};

// The loop of params, with A, B, C and the gains read off the model's own
// functions; or why the loop is not defined (a zero or non-finite inertia,
// mass, lead or time step, a non-finite gain or coefficient, a filter whose
// coefficient is NaN, a delay past MAX_ANALYSED_DELAY_STEPS).
std::variant<SampledLoop, std::string> sampled_loop(const ParameterSet& params);

// L(z) = K(z) z^-n G(z), G(z) = C (zI - step)^-1 input, the controller
// K(z) = now + before / z, or with a filter (now + (before - a Kp) / z) / (1 - a / z):
// the loop broken at the current, for points on the unit circle. A point is given by
// t = tan(theta / 2), theta = 2 pi f h, so that z = (1 + jt) / (1 - jt) needs
// no sine or cosine; t = infinity is the Nyquist frequency, z = -1. Every
// figure is made of + - * /, sqrt and the portable log and atan2, so a sweep's
// loop columns are the same bits on every platform.
class LoopResponse {
 public:
  explicit LoopResponse(const SampledLoop& loop);
  Complex at_tangent(double t) const;
  // The poles and zeros of L off the origin, where its response can turn fast.
  const std::vector<Complex>& poles_and_zeros() const { return poles_and_zeros_; }
  double time_step_s() const { return h_; }
  int delay_steps() const { return delay_steps_; }

 private:
  Complex controller(Complex inverse_z) const;

  double h_;
  FeedbackGains gains_;
  bool filtered_;
  int delay_steps_;
  // change = U T U*, T upper triangular: for each z the solve's divisions
  // are independent of one another, and the rest is one back substitution.
  Eigen::Matrix4cd schur_t_;
  Eigen::RowVector4cd output_u_;  // C U
  Eigen::Vector4cd u_input_;      // U* input
  std::vector<Complex> poles_and_zeros_;
};

// The frequency of t = tan(theta / 2): theta / (2 pi h).
double frequency_hz_of_tangent(double t, double time_step_s);

enum class LoopVerdict { stable, marginal, unstable };

// Poles within this of the unit circle per step neither decay nor grow
// measurably over any run (1e9 steps change them by a factor of e at most).
inline constexpr double MARGINAL_RADIUS = 1e-9;

// A real pole or a conjugate pair, with s = ln(z) / h.
struct LoopMode {
  Complex z;  // of a pair, the one with Im z > 0
  bool pair = false;
  double magnitude = 0;              // |z|
  double natural_frequency_hz = 0;   // |s| / 2 pi; infinite for z = 0
  double damping_ratio = 0;          // -Re s / |s|
  double time_constant_s = 0;        // h / |ln |z||: 1/e (decay) or e (growth) in this time
};

struct GainMargin {
  double ratio = 0;  // the factor on both gains that puts a pole on the unit circle
  double db = 0;
  double frequency_hz = 0;  // where the phase of L crosses -180 degrees
};

struct PhaseMargin {
  double degrees = 0;       // 180 + the phase of L where |L| = 1, in (-180, 180]
  double frequency_hz = 0;  // the gain crossover
};

struct LoopAnalysis {
  double time_step_s = 0;
  int delay_steps = 0;                     // the control delay in the loop
  std::optional<double> filter_coefficient;  // a, with a derivative filter
  std::vector<Complex> poles;    // the 5 + n (+ 1) closed-loop poles, largest |z| first
  std::vector<LoopMode> modes;   // slowest-decaying (or fastest-growing) first
  double spectral_radius = 0;    // largest |z|: the growth per step
  LoopVerdict verdict = LoopVerdict::stable;
  // Of all crossings, the one nearest to instability; none when L never crosses.
  std::optional<GainMargin> gain_margin;
  std::optional<PhaseMargin> phase_margin;
  // The least delay, in steps, added to the loop's own that makes a stable loop unstable.
  std::optional<double> delay_margin_steps;
  // L overflows a double somewhere on the unit circle: no margins are given,
  // since a crossing could hide where it does.
  bool response_overflows = false;
};

// The analysis, or why there is none.
std::variant<LoopAnalysis, std::string> analyse_loop(const ParameterSet& params);
std::variant<LoopAnalysis, std::string> analyse_loop(const SampledLoop& loop);

// The analysis's figures for a sweep's CSV line; empty where not defined.
struct LoopFigures {
  std::optional<double> spectral_radius;
  std::optional<double> gain_margin_db;
  std::optional<double> phase_margin_deg;
};
LoopFigures loop_figures(const ParameterSet& params);

struct BodePoint {
  double frequency_hz = 0;
  double magnitude_db = 0;
  double phase_deg = 0;  // unwrapped along the frequencies
};

// The frequency response from min_frequency_hz (or the Nyquist frequency if
// that is lower) to the Nyquist frequency, points_per_decade on a log scale
// and more where a pole or zero near the unit circle makes it turn fast.
std::vector<BodePoint> bode_points(const LoopResponse& response, double min_frequency_hz,
                                   int points_per_decade);

}  // namespace stagesim
