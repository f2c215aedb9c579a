#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "data_files/parameter_set.h"
#include "simulation/stage_state.h"

namespace stagesim {

// Writes the whole result table of one run of params into an open binary
// stream. On failure, one line naming target_name and the reason. A stop,
// when given, is looked at every STOP_CHECK_STEPS steps: once it is set the
// run ends there, the rows so far are written, and the table is not whole,
// which is the failure.
std::optional<std::string> write_result_table(const ParameterSet& params, RunContext& context,
                                              std::FILE* stream, const std::string& target_name,
                                              const std::atomic<bool>* stop = nullptr);

// The whole result table of one run of params, held in memory: the bytes
// write_result_table writes.
std::string result_table_text(const ParameterSet& params);

// Creates result_file and writes the table of one run of params into it. A
// table whose writing failed is removed. On failure, one line naming the file
// and the reason.
std::optional<std::string> write_result_file(const ParameterSet& params,
                                             const std::filesystem::path& result_file,
                                             RunContext& context);

// One request: reads parameter_file into params, then creates result_file and
// writes the run's table. The result file is not touched when the parameters
// cannot be read, and a table whose writing failed is removed. On failure,
// one line naming the file and the reason.
std::optional<std::string> run_parameter_file(const std::filesystem::path& parameter_file,
                                              const std::filesystem::path& result_file,
                                              ParameterSet& params, RunContext& context);

// The server's request, as run_parameter_file does it, but with each file
// opened only when it is a regular file (or, for the result, missing): see
// open_server_file. A run cut short by stop, or by an allocation that failed,
// leaves no table either.
std::optional<std::string> serve_run_request(const std::filesystem::path& parameter_file,
                                             const std::filesystem::path& result_file,
                                             ParameterSet& params, RunContext& context,
                                             const std::atomic<bool>& stop);

}  // namespace stagesim
