#pragma once

// `stagesim metrics --json` of the table `stagesim run` writes, for tests
// that hold the workbench's figures against the command line's.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace stagesim::testing {

// The one object `stagesim metrics --json --params PARAMS [--target TARGET]`
// prints for the table `stagesim run PARAMS` writes into folder; null when a
// command fails.
inline nlohmann::json cli_metrics_of_run(const std::filesystem::path& cli, const std::filesystem::path& params_file,
                                         const std::filesystem::path& folder,
                                         const std::optional<std::string>& target = std::nullopt) {
  const CommandResult table = run_command(cli, {"run", params_file.string()}, folder);
  EXPECT_EQ(table.exit_status, 0) << table.standard_error;
  const std::filesystem::path table_file = folder / "metrics_cli_table.xls";
  write_whole_file(table_file, table.standard_output);
  std::vector<std::string> arguments = {"metrics", "--json", table_file.string(), "--params", params_file.string()};
  if (target) arguments.insert(arguments.end(), {"--target", *target});
  const CommandResult metrics = run_command(cli, arguments, folder);
  EXPECT_EQ(metrics.exit_status, 0) << metrics.standard_error;
  if (table.exit_status != 0 || metrics.exit_status != 0) return nullptr;
  return nlohmann::json::parse(metrics.standard_output).at(0);
}

// Such an object's figures by the sweep CSV's names, which the workbench's
// figure cells carry; "settled" as 1 or 0.
inline nlohmann::json figures_by_csv_name(const nlohmann::json& metrics) {
  const std::pair<const char*, std::vector<const char*>> places[] = {
      {"current_peak_abs_a", {"current", "peak_abs"}},
      {"current_peak_time_s", {"current", "peak_time"}},
      {"current_peak_after_first_a", {"current", "peak_after_first"}},
      {"current_rms_a", {"current", "rms"}},
      {"current_saturated_s", {"current", "saturated"}},
      {"max_deflection_mm", {"max_deflection"}},
  };
  const std::pair<const char*, const char*> response[] = {
      {"initial_mm", "initial"},       {"final_mm", "final"},
      {"final_error_mm", "final_error"}, {"peak_mm", "peak"},
      {"peak_time_s", "peak_time"},    {"overshoot_percent", "overshoot_percent"},
      {"rise_time_s", "rise_time"},    {"settling_time_s", "settling_time"},
      {"settled", "settled"},          {"iae", "iae"},
      {"itae", "itae"},
  };
  nlohmann::json named = nlohmann::json::object();
  for (const char* signal : {"stage", "nut"}) {
    for (const auto& [name, key] : response) {
      const nlohmann::json& value = metrics.at(signal).at(key);
      named[std::string(signal) + "_" + name] = value.is_boolean() ? nlohmann::json(value.get<bool>() ? 1 : 0) : value;
    }
  }
  for (const auto& [name, path] : places) {
    const nlohmann::json* value = &metrics;
    for (const char* key : path) value = &value->at(key);
    named[name] = *value;
  }
  return named;
}

}  // namespace stagesim::testing
