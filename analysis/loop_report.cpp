#include "analysis/loop_report.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "data_files/number_text.h"
#include "simulation/stage_model.h"

namespace stagesim {
namespace {

using Json = nlohmann::ordered_json;

// As many significant digits as asked, the same on every platform.
std::string digits(double value, int significant = 6) {
  if (std::isnan(value)) return "not defined";
  if (std::isinf(value)) return value > 0 ? "infinite" : "-infinite";
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general,
                                 significant).ptr;
  return std::string(buffer, end);
}

std::string padded_right(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

const char* verdict_name(LoopVerdict verdict) {
  switch (verdict) {
    case LoopVerdict::stable:
      return "stable";
    case LoopVerdict::marginal:
      return "marginal";
    default:
      return "unstable";
  }
}

bool angle_fed_back(const ParameterSet& params) { return model_coefficients(params).angle_feedback != 0; }

std::string set_aside_text(const ParameterSet& params) {
  const double resolution = model_coefficients(params).feedback_resolution;
  return "set aside: friction (friction_force " + format_shortest(params.friction_force) + ") and the " +
         (angle_fed_back(params) ? "angle's quantisation (angle_resolution "
                                 : "stage position's quantisation (stage_resolution ") +
         format_shortest(resolution) + "); current_offset " + format_shortest(params.current_offset) +
         " only moves the rest position";
}

// What the limit leaves true of the analysis.
std::string limit_condition(const ParameterSet& params) {
  return "|current| stays within current_limit " + format_shortest(params.current_limit) + " A";
}

// The states the options add, as the text names them; empty without.
std::string loop_options_text(const LoopAnalysis& analysis) {
  std::vector<std::string> parts;
  std::string count = "5";
  if (analysis.delay_steps > 0) {
    parts.push_back("a control delay of " + std::to_string(analysis.delay_steps) + " steps (" +
                    digits(analysis.delay_steps * analysis.time_step_s, 4) + " s)");
    count += " + " + std::to_string(analysis.delay_steps);
  }
  if (analysis.filter_coefficient) {
    parts.push_back("the derivative filter (a = " + digits(*analysis.filter_coefficient, 10) + ")");
    count += " + 1";
  }
  if (parts.empty()) return "";
  std::string text = "in the loop: " + parts.front();
  if (parts.size() > 1) text += " and " + parts.back();
  return text + ", so " + std::to_string(analysis.poles.size()) + " closed-loop poles (" + count + ")";
}

// Options that change where the loop starts, or what it is asked to follow, but no pole.
std::string poleless_options_text(const ParameterSet& params) {
  std::vector<std::string> names;
  if (starts_bumpless(params)) names.push_back("bumpless_start");
  if (profiles_move(params)) names.push_back("the move profile");
  if (names.empty()) return "";
  if (names.size() == 1) return names.front() + " changes no pole";
  return names.front() + " and " + names.back() + " change no pole";
}

double growth_over_run(const ParameterSet& params, const LoopAnalysis& analysis) {
  return params.step_count > 0 ? std::pow(analysis.spectral_radius, params.step_count) : 1;
}

double nyquist_hz(const LoopAnalysis& analysis) { return 0.5 / analysis.time_step_s; }

std::string z_text(const LoopMode& mode) {
  if (!mode.pair) return digits(mode.z.real(), 10);
  return digits(mode.z.real(), 10) + " +/- " + digits(mode.z.imag(), 10) + "i";
}

std::string dominant_text(const ParameterSet& params, const LoopAnalysis& analysis) {
  const LoopMode& mode = analysis.modes.front();
  std::string text = mode.pair ? "the pair at " + digits(mode.natural_frequency_hz) + " Hz"
                               : "the real pole at z = " + digits(mode.z.real(), 10);
  text += ", damping " + digits(mode.damping_ratio, 3) + "; ";
  const double growth = growth_over_run(params, analysis);
  const std::string run = " over the run's " + std::to_string(params.step_count) + " steps)";
  switch (analysis.verdict) {
    case LoopVerdict::stable:
      return "dominant mode: " + text + "decays by 1/e in " + digits(mode.time_constant_s, 4) +
             " s (to " + digits(growth, 3) + " of its size" + run;
    case LoopVerdict::marginal:
      return "dominant mode: " + text + "on the unit circle: neither decays nor grows";
    default:
      return "fastest-growing mode: " + text + "doubles every " +
             digits(mode.time_constant_s * std::log(2.0), 4) + " s (" + digits(growth, 3) +
             " times its size" + run;
  }
}

Json mode_json(const LoopMode& mode) {
  return {{"re", mode.z.real()},
          {"im", mode.z.imag()},
          {"pair", mode.pair},
          {"magnitude", mode.magnitude},
          {"natural_frequency_hz", mode.natural_frequency_hz},
          {"damping_ratio", mode.damping_ratio},
          {"time_constant_s", mode.time_constant_s}};
}

}  // namespace

std::string format_loop_text(const std::string& source, const ParameterSet& params,
                             const LoopAnalysis& analysis) {
  std::string out = source + ": " + verdict_name(analysis.verdict) + ", spectral radius " +
                    digits(analysis.spectral_radius, 10) + " per step\n";
  out += "  " + set_aside_text(params) + "\n";
  if (limits_current(params)) {
    out += "  holds while " + limit_condition(params) + " (the limit itself is set aside)\n";
  }
  out += std::string("  loop: the ") + (angle_fed_back(params) ? "angle" : "stage position") +
         " fed back, time_step " + digits(analysis.time_step_s) + " s, Nyquist frequency " +
         digits(nyquist_hz(analysis)) + " Hz\n";
  for (const std::string& line : {loop_options_text(analysis), poleless_options_text(params)}) {
    if (!line.empty()) out += "  " + line + "\n";
  }
  out += "\n";
  out += "  " + padded_right("closed-loop poles z", 36) + padded_right("|z|", 16) +
         padded_right("frequency (Hz)", 16) + padded_right("damping", 12) + "time constant (s)\n";
  for (const LoopMode& mode : analysis.modes) {
    out += "  " + padded_right(z_text(mode), 36) + padded_right(digits(mode.magnitude, 10), 16) +
           padded_right(digits(mode.natural_frequency_hz), 16) +
           padded_right(digits(mode.damping_ratio, 3), 12) + digits(mode.time_constant_s, 4) + "\n";
  }
  out += "\n  " + dominant_text(params, analysis) + "\n";
  if (analysis.response_overflows) {
    out += "  margins: none (the loop gain overflows a double at some frequency: its coefficients are too large)\n";
    return out;
  }
  if (const auto& gm = analysis.gain_margin) {
    out += "  gain margin: " + digits(gm->ratio) + " (" + digits(gm->db, 5) + " dB) at " +
           digits(gm->frequency_hz) + " Hz\n";
  } else {
    out += "  gain margin: none (the phase never crosses -180 deg)\n";
  }
  if (const auto& pm = analysis.phase_margin) {
    out += "  phase margin: " + digits(pm->degrees, 5) + " deg at " + digits(pm->frequency_hz) + " Hz\n";
  } else {
    out += "  phase margin: none (the loop gain never crosses 1)\n";
  }
  if (const auto& dm = analysis.delay_margin_steps) {
    out += "  delay margin: " + digits(*dm, 4) + " steps (" + digits(*dm * analysis.time_step_s, 4) +
           " s)\n";
  } else if (analysis.verdict != LoopVerdict::stable) {
    out += "  delay margin: none (the loop is not stable)\n";
  } else {
    out += "  delay margin: none (the loop gain never crosses 1)\n";
  }
  return out;
}

std::string format_loop_json(const std::string& source, const ParameterSet& params,
                             const LoopAnalysis& analysis) {
  Json json;
  json["file"] = source;
  json["defined"] = true;
  json["verdict"] = verdict_name(analysis.verdict);
  json["spectral_radius"] = analysis.spectral_radius;
  json["feedback"] = angle_fed_back(params) ? "angle" : "stage_position";
  json["time_step_s"] = analysis.time_step_s;
  json["nyquist_hz"] = nyquist_hz(analysis);
  json["set_aside"] = {{"friction_force", params.friction_force},
                       {"resolution", model_coefficients(params).feedback_resolution},
                       {"current_offset", params.current_offset}};
  // Only what a file asks for, so that a file without options reads as it always has.
  if (limits_current(params)) {
    json["current_limit"] = {{"limit_a", params.current_limit}, {"holds_while", limit_condition(params)}};
  }
  if (analysis.delay_steps > 0) json["control_delay_steps"] = analysis.delay_steps;
  if (const auto& a = analysis.filter_coefficient) {
    json["derivative_filter"] = {{"time_constant_s", params.derivative_filter_s}, {"coefficient", *a}};
  }
  json["poles"] = Json::array();
  for (const Complex z : analysis.poles) {
    json["poles"].push_back({{"re", z.real()}, {"im", z.imag()}, {"magnitude", std::abs(z)}});
  }
  json["modes"] = Json::array();
  for (const LoopMode& mode : analysis.modes) json["modes"].push_back(mode_json(mode));
  Json dominant = mode_json(analysis.modes.front());
  const double tau = analysis.modes.front().time_constant_s;
  dominant["decay_time_s"] = analysis.verdict == LoopVerdict::stable ? Json(tau) : Json();
  dominant["doubling_time_s"] =
      analysis.verdict == LoopVerdict::unstable ? Json(tau * std::log(2.0)) : Json();
  json["dominant_mode"] = dominant;
  json["step_count"] = params.step_count;
  json["growth_over_run"] = growth_over_run(params, analysis);
  // Why the margins are null when they are: the loop never crosses, or L overflows.
  json["response_overflows"] = analysis.response_overflows;
  json["gain_margin"] = nullptr;
  if (const auto& gm = analysis.gain_margin) {
    json["gain_margin"] = {{"ratio", gm->ratio}, {"db", gm->db}, {"frequency_hz", gm->frequency_hz}};
  }
  json["phase_margin"] = nullptr;
  if (const auto& pm = analysis.phase_margin) {
    json["phase_margin"] = {{"degrees", pm->degrees}, {"frequency_hz", pm->frequency_hz}};
  }
  json["delay_margin"] = nullptr;
  if (const auto& dm = analysis.delay_margin_steps) {
    json["delay_margin"] = {{"steps", *dm}, {"seconds", *dm * analysis.time_step_s}};
  }
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string format_undefined_loop_json(const std::string& source, const std::string& reason) {
  const Json json = {{"file", source}, {"defined", false}, {"reason", reason}};
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string format_bode_csv(const std::vector<BodePoint>& points) {
  std::string out = "frequency_hz,magnitude_db,phase_deg\n";
  for (const BodePoint& p : points) {
    out += format_shortest(p.frequency_hz) + "," + format_shortest(p.magnitude_db) + "," +
           format_shortest(p.phase_deg) + "\n";
  }
  return out;
}

}  // namespace stagesim
