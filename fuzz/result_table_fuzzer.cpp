// Any bytes as a result table for `stagesim metrics`: either refused with a
// message or turned into figures, never a crash or undefined behaviour. The
// JSON must read back to the same doubles.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analysis/metrics_report.h"

namespace {

bool reads_back(const nlohmann::json& json, std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return json.is_null();
  if (!json.is_number()) return false;
  const double read = json.get<double>();
  return std::memcmp(&read, &*value, sizeof read) == 0;
}

bool response_reads_back(const nlohmann::json& json, const stagesim::ResponseFigures& f) {
  return reads_back(json["initial"], f.initial) && reads_back(json["final"], f.final) &&
         reads_back(json["peak"], f.peak) && reads_back(json["peak_time"], f.peak_time_s) &&
         reads_back(json["overshoot_percent"], f.overshoot_percent) &&
         reads_back(json["rise_time"], f.rise_time_s) &&
         reads_back(json["settling_time"], f.settling_time_s) && reads_back(json["iae"], f.iae) &&
         reads_back(json["itae"], f.itae);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const std::optional<double> target_mm : {std::optional<double>(), std::optional(0.0)}) {
    stagesim::TableFigures figures;
    if (const auto error = stagesim::figures_of_table_text(bytes, "fuzz", target_mm, figures)) {
      if (error->empty()) __builtin_trap();
      continue;
    }
    const std::string json = stagesim::format_figures_json({{"fuzz", figures}});
    const std::string table = stagesim::format_figures_table({{"fuzz", figures}});
    if (table.empty()) __builtin_trap();
    const nlohmann::json parsed = nlohmann::json::parse(json)[0];
    if (!response_reads_back(parsed["stage"], figures.figures.stage) ||
        !response_reads_back(parsed["nut"], figures.figures.nut)) {
      __builtin_trap();
    }
  }
  return 0;
}
