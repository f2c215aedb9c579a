// Any bytes as a parameter file: the reader must give a ParameterSet, never
// crash, read out of bounds or overflow; and the loop analysis of that set
// must give figures that hold together, or say why there are none.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "analysis/linear_loop.h"
#include "analysis/loop_report.h"
#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"

namespace {

void check_loop_analysis(const stagesim::ParameterSet& params) {
  using namespace stagesim;
  const auto loop = sampled_loop(params);
  if (std::holds_alternative<std::string>(loop)) return;
  const auto analysed = analyse_loop(std::get<SampledLoop>(loop));
  if (std::holds_alternative<std::string>(analysed)) return;
  const LoopAnalysis& a = std::get<LoopAnalysis>(analysed);
  // A pole for each step of delay and one for a filter.
  const std::size_t poles = 5 + static_cast<std::size_t>(control_delay_of(params)) + (filters_rate(params) ? 1 : 0);
  if (a.poles.size() != poles || a.modes.empty() || !std::isfinite(a.spectral_radius)) __builtin_trap();
  for (const Complex p : a.poles) {  // the largest |z|, to the rounding of |z|
    if (!(std::abs(p) <= a.spectral_radius * (1 + 1e-15))) __builtin_trap();
  }
  if (a.gain_margin && !(a.gain_margin->ratio > 0)) __builtin_trap();
  if (a.phase_margin && !(a.phase_margin->degrees > -180 && a.phase_margin->degrees <= 180)) __builtin_trap();
  if (a.delay_margin_steps && !(*a.delay_margin_steps >= 0)) __builtin_trap();
  if (format_loop_text("fuzz", params, a).empty() || format_loop_json("fuzz", params, a).empty()) {
    __builtin_trap();
  }
  const auto points = bode_points(LoopResponse(std::get<SampledLoop>(loop)), 0.1, 4);
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (!(points[i - 1].frequency_hz < points[i].frequency_hz)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const stagesim::ParameterSet params = stagesim::parse_parameter_text(bytes);
  // Fed in pieces the reader must agree with itself. Compared as text, since
  // a NaN is never == itself.
  stagesim::ParameterGrid grid;
  stagesim::ParameterGridSplitter splitter(grid);
  for (std::size_t at = 0; at < size; at += 7) splitter.feed(bytes.substr(at, 7));
  const std::string text = stagesim::format_parameter_text(params);
  if (stagesim::format_parameter_text(stagesim::parameters_from_grid(grid)) != text) __builtin_trap();
  // What is written whole reads back to the same values, model options included.
  if (stagesim::format_parameter_text(stagesim::parse_parameter_text(text)) != text) __builtin_trap();
  stagesim::model_option_warnings(grid);
  check_loop_analysis(params);
  return 0;
}
