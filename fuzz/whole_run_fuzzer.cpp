// Any bytes as a parameter file, run whole with a small step count: parsing,
// the model on any values (zero divisors, infinities, NaNs) and the table's
// formatting must stay defined, and the table must read back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data_files/parameter_file.h"
#include "data_files/result_table.h"
#include "data_files/result_table_reader.h"
#include "simulation/simulation_run.h"

namespace {
constexpr std::int32_t MAX_FUZZ_STEPS = 200;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  stagesim::ParameterSet params =
      stagesim::parse_parameter_text(std::string_view(reinterpret_cast<const char*>(data), size));
  params.step_count = std::clamp(params.step_count, -MAX_FUZZ_STEPS, MAX_FUZZ_STEPS);
  stagesim::RunContext context;
  std::string table = std::string(stagesim::RESULT_HEADER) + "\r\n";
  char row[stagesim::RESULT_ROW_MAX_CHARS];
  std::size_t rows_written = 0;
  stagesim::run_simulation(params, context, [&](const stagesim::ResultRow& r) {
    table.append(row, stagesim::format_result_row(row, r));
    ++rows_written;
    return true;
  });
  stagesim::ResultTableParser parser("fuzz", [](const stagesim::ResultRow&) {});
  if (!parser.feed(table) || !parser.finish() || parser.rows() != rows_written) __builtin_trap();
  return 0;
}
