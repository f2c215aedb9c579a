// Any bytes as a result table for `stagesim metrics`: either refused with a
// message or turned into figures, never a crash or undefined behaviour.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "analysis/metrics_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result = stagesim::figures_of_table_text(
      std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  if (const auto* figures = std::get_if<stagesim::RunFigures>(&result)) {
    const std::string json = stagesim::format_figures_json({{"fuzz", *figures}});
    const std::string table = stagesim::format_figures_table({{"fuzz", *figures}});
    if (json.empty() || table.empty()) __builtin_trap();
  } else if (std::get<std::string>(result).empty()) {
    __builtin_trap();
  }
  return 0;
}
