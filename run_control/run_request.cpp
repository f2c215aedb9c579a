#include "run_control/run_request.h"

#include <cerrno>

#include "data_files/file_io.h"
#include "data_files/parameter_file.h"
#include "data_files/result_table.h"
#include "simulation/simulation_run.h"

namespace stagesim {

std::optional<std::string> write_result_table(const ParameterSet& params, RunContext& context,
                                              std::FILE* stream, const std::string& target_name) {
  ResultTableWriter writer(stream, target_name);
  const bool complete =
      writer.write_header() &&
      run_simulation(params, context, [&](const ResultRow& row) { return writer.write_row(row); }) &&
      writer.finish();
  if (!complete) return writer.error();
  return std::nullopt;
}

std::string result_table_text(const ParameterSet& params) {
  std::string table;
  table.append(RESULT_HEADER).append(RESULT_LINE_END);
  char row[RESULT_ROW_MAX_CHARS];
  RunContext context;
  run_simulation(params, context, [&](const ResultRow& r) {
    table.append(row, format_result_row(row, r));
    return true;
  });
  return table;
}

std::optional<std::string> write_result_file(const ParameterSet& params,
                                             const std::filesystem::path& result_file,
                                             RunContext& context) {
  const std::string result_name = display_path(result_file);
  errno = 0;
  FileHandle result = open_binary_file(result_file, "wb");
  if (!result) return "cannot create " + result_name + ": " + describe_open_failure(errno);
  std::optional<std::string> error = write_result_table(params, context, result.get(), result_name);
  close_written_file(result, result_name, error);
  if (error) {
    // A half-written table must never be mistaken for a result.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(result_file, ignored)) {
      std::filesystem::remove(result_file, ignored);
    }
    return error;
  }
  return std::nullopt;
}

std::optional<std::string> run_parameter_file(const std::filesystem::path& parameter_file,
                                              const std::filesystem::path& result_file,
                                              ParameterSet& params, RunContext& context) {
  if (auto error = load_parameter_file(parameter_file, params)) return error;
  return write_result_file(params, result_file, context);
}

}  // namespace stagesim
