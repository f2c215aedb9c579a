// Any bytes as a result table for `stagesim metrics`: either refused with a
// message or turned into figures, never a crash or undefined behaviour. The
// one-pass figures of a sweep, where they decide, must be the same to the bit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/metrics_report.h"
#include "analysis/step_metrics.h"
#include "data_files/result_table_reader.h"
#include "tests/support/figures_match.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  stagesim::RunFigures figures;
  const auto error = stagesim::figures_of_table_text(bytes, "fuzz", figures);
  if (!error) {
    const std::string json = stagesim::format_figures_json({{"fuzz", figures}});
    const std::string table = stagesim::format_figures_table({{"fuzz", figures}});
    if (json.empty() || table.empty()) __builtin_trap();

    stagesim::StreamedRunFigures streamed;
    stagesim::ResultTableParser parser("fuzz", [&](const stagesim::ResultRow& row) { streamed.accept(row); });
    if (!parser.feed(bytes) || !parser.finish()) __builtin_trap();
    if (streamed.complete() && !stagesim::testing::same_bits(streamed.figures(), figures)) {
      __builtin_trap();
    }
  } else if (error->empty()) {
    __builtin_trap();
  }
  return 0;
}
