// `stagesim run`: one run of a parameter file without the handshake.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "apps/subcommands.h"
#include "data_files/file_io.h"
#include "data_files/parameter_file.h"
#include "run_control/run_request.h"

namespace stagesim::cli {
namespace {

struct RunOptions {
  std::string params_path;
  std::string result_path;  // standard output when empty
  std::vector<std::string> settings;
};

// The table is written beside RESULT and renamed over it once whole, so a
// run stopped midway (Ctrl-C, SIGTERM, a kill) leaves an earlier RESULT as it
// was and no half table under its name; Ctrl-C and SIGTERM leave nothing
// beside it either.
int write_result(const ParameterSet& params, RunContext& context, const std::string& result_path) {
  const auto error = replace_file(path_from_utf8(result_path), [&](std::FILE* file, const std::string& name) {
    return write_result_table(params, context, file, name, &interrupted());
  });
  if (interrupted()) return interrupted_exit_status();
  if (error) return fail(*error);
  return 0;
}

int run_command(const RunOptions& options) {
  watch_for_interrupt();
  ParameterSet params;
  RunContext context;
  const std::filesystem::path params_path = path_from_utf8(options.params_path);
  if (!options.result_path.empty() && same_file(path_from_utf8(options.result_path), params_path)) {
    return usage_error("-o " + options.result_path + " is PARAMS itself");
  }
  if (auto error = load_parameters_telling(params_path, options.settings, params)) return fail(*error);
  if (!options.result_path.empty()) return write_result(params, context, options.result_path);
  binary_stdout();
  // Stopped, standard output ends with the rows so far, each whole.
  const auto error = write_result_table(params, context, stdout, "standard output", &interrupted());
  if (interrupted()) return interrupted_exit_status();
  if (error) return fail(*error);
  return 0;
}

}  // namespace

Subcommand add_run_command(CLI::App& app) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* run = app.add_subcommand(
      "run",
      "Run the simulation of one parameter file (the IN_FM.txt format) and write its result "
      "table (the OUT_M.xls format), byte for byte what the server would write.");
  run->add_option("PARAMS", options->params_path, "Parameter file to read")->required();
  run->add_option("-o,--output", options->result_path,
                  "Result table to write (standard output when omitted)");
  add_set_option(*run, options->settings);
  return {run, [options] { return run_command(*options); }};
}

}  // namespace stagesim::cli
