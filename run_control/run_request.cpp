#include "run_control/run_request.h"

#include <cerrno>
#include <new>

#include "data_files/file_io.h"
#include "data_files/parameter_file.h"
#include "data_files/result_table.h"
#include "run_control/server_files.h"
#include "simulation/lane_stepper.h"
#include "simulation/simulation_run.h"

namespace stagesim {
namespace {

// Thrown from a step once the stop is set: a run ends by itself only at a
// row, and its rows may be any number of steps apart.
struct RunStopped {};

class StopWatch {
 public:
  explicit StopWatch(const std::atomic<bool>& stop) : stop_(stop) {}
  void after_step(const RunContext&, const ModelCoefficients<double>&) {
    if (--steps_left_ == 0) [[unlikely]] check();
  }

 private:
  // Out of line, so that the loop of steps keeps its registers.
  [[gnu::noinline]] void check() {
    steps_left_ = STOP_CHECK_STEPS;
    if (stop_.load(std::memory_order_relaxed)) throw RunStopped{};
  }

  const std::atomic<bool>& stop_;
  std::int64_t steps_left_ = STOP_CHECK_STEPS;
};

// Writes the table into a file opened for it; a table whose writing failed
// is removed, so that it is never mistaken for a result.
std::optional<std::string> write_into_result_file(const ParameterSet& params, FileHandle& result,
                                                  const std::filesystem::path& result_file,
                                                  RunContext& context, const std::atomic<bool>* stop) {
  const std::string result_name = display_path(result_file);
  std::optional<std::string> error;
  try {
    error = write_result_table(params, context, result.get(), result_name, stop);
  } catch (const std::bad_alloc&) {
    error = "cannot write " + result_name + ": out of memory";
  }
  close_written_file(result, result_name, error);
  if (error) {
    if (stop && stop->load()) *error += "; the half table is removed";
    std::error_code ignored;
    if (std::filesystem::is_regular_file(result_file, ignored)) {
      std::filesystem::remove(result_file, ignored);
    }
    return error;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_result_table(const ParameterSet& params, RunContext& context,
                                              std::FILE* stream, const std::string& target_name,
                                              const std::atomic<bool>* stop) {
  ResultTableWriter writer(stream, target_name);
  auto write_row = [&](const ResultRow& row) { return writer.write_row(row); };
  bool complete = writer.write_header();
  if (complete && stop) {
    StopWatch watch(*stop);
    try {
      complete = run_simulation(params, context, write_row, watch);
    } catch (const RunStopped&) {
      // The rows so far are whole; a stream that is kept shows them.
      writer.finish();
      return "stopped before " + target_name + " was whole";
    }
  } else if (complete) {
    complete = run_simulation(params, context, write_row);
  }
  complete = complete && writer.finish();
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
  errno = 0;
  FileHandle result = open_binary_file(result_file, "wb");
  if (!result) return "cannot create " + display_path(result_file) + ": " + describe_open_failure(errno);
  return write_into_result_file(params, result, result_file, context, nullptr);
}

std::optional<std::string> run_parameter_file(const std::filesystem::path& parameter_file,
                                              const std::filesystem::path& result_file,
                                              ParameterSet& params, RunContext& context) {
  if (auto error = load_parameter_file(parameter_file, params)) return error;
  return write_result_file(params, result_file, context);
}

std::optional<std::string> serve_run_request(const std::filesystem::path& parameter_file,
                                             const std::filesystem::path& result_file,
                                             ParameterSet& params, RunContext& context,
                                             const std::atomic<bool>& stop) {
  // Links are followed: a folder of links to the real files is served.
  constexpr bool FOLLOW_LINKS = true;
  {
    FileHandle in;
    if (auto refusal = open_server_file(parameter_file, ServerFileAccess::read, FOLLOW_LINKS, in)) {
      return "cannot read " + display_path(parameter_file) + ": " + refusal->reason;
    }
    try {
      if (auto error = read_parameter_file(in.get(), display_path(parameter_file), params)) return error;
    } catch (const std::bad_alloc&) {
      return "cannot read " + display_path(parameter_file) + ": out of memory";
    }
  }
  FileHandle result;
  if (auto refusal = open_server_file(result_file, ServerFileAccess::write, FOLLOW_LINKS, result)) {
    return "cannot create " + display_path(result_file) + ": " + refusal->reason;
  }
  return write_into_result_file(params, result, result_file, context, &stop);
}

}  // namespace stagesim
