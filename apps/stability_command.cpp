// `stagesim stability`: poles and margins of a parameter file's sampled loop.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "analysis/linear_loop.h"
#include "analysis/loop_report.h"
#include "apps/subcommands.h"
#include "data_files/file_io.h"
#include "data_files/parameter_file.h"

namespace stagesim::cli {
namespace {

// The Bode plot starts here, or at the Nyquist frequency if that is lower.
constexpr double BODE_FROM_HZ = 0.1;
constexpr int BODE_POINTS_PER_DECADE = 100;

struct StabilityOptions {
  std::string params_path;
  bool as_json = false;
  std::string bode_path;
  std::vector<std::string> settings;
};

// A finished copy renamed over the file: a failed write then removes nothing
// that was there, and a device (/dev/full) is written, never replaced.
std::optional<std::string> write_bode_file(const std::string& path, const SampledLoop& loop) {
  return replace_file_bytes(path_from_utf8(path),
                            format_bode_csv(bode_points(LoopResponse(loop), BODE_FROM_HZ, BODE_POINTS_PER_DECADE)));
}

int stability_command(const StabilityOptions& options) {
  if (!options.bode_path.empty() && same_file(path_from_utf8(options.bode_path), path_from_utf8(options.params_path))) {
    return usage_error("--bode " + options.bode_path + " is PARAMS itself");
  }
  ParameterSet params;
  if (auto error = load_parameter_file(options.params_path, params)) return fail(*error);
  apply_settings(options.settings, params);
  const auto loop = sampled_loop(params);
  auto not_defined = [&](const std::string& reason) {
    if (options.as_json) write_standard_output(format_undefined_loop_json(options.params_path, reason));
    return fail(options.params_path + ": the loop is not defined: " + reason);
  };
  if (const auto* reason = std::get_if<std::string>(&loop)) return not_defined(*reason);
  const SampledLoop& sampled = std::get<SampledLoop>(loop);
  const auto analysed = analyse_loop(sampled);
  if (const auto* reason = std::get_if<std::string>(&analysed)) return not_defined(*reason);
  const LoopAnalysis& analysis = std::get<LoopAnalysis>(analysed);
  if (!options.bode_path.empty()) {
    if (auto error = write_bode_file(options.bode_path, sampled)) return fail(*error);
  }
  return write_standard_output(options.as_json ? format_loop_json(options.params_path, params, analysis)
                                               : format_loop_text(options.params_path, params, analysis));
}

}  // namespace

Subcommand add_stability_command(CLI::App& app) {
  auto options = std::make_shared<StabilityOptions>();
  CLI::App* stability = app.add_subcommand(
      "stability",
      "Whether the control loop of a parameter file is stable, and by how much: the closed-loop "
      "poles of the loop as the simulator steps it, with its control delay and derivative filter "
      "(friction, quantisation and a current limit set aside), their frequencies and damping, the "
      "spectral radius, and the gain, phase and delay margins.");
  stability->add_option("PARAMS", options->params_path, "Parameter file to read")->required();
  add_set_option(*stability, options->settings);
  stability->add_flag("--json", options->as_json, "Print one JSON object");
  stability->add_option("--bode", options->bode_path,
                        "Also write the loop's frequency response (frequency_hz, magnitude_db, "
                        "phase_deg) from 0.1 Hz to the Nyquist frequency to this CSV");
  return {stability, [options] { return stability_command(*options); }};
}

}  // namespace stagesim::cli
