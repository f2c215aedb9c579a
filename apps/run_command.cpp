// `stagesim run`: one run of a parameter file without the handshake.

#include <filesystem>
#include <memory>
#include <string>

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
};

int run_command(const RunOptions& options) {
  ParameterSet params;
  RunContext context;
  const std::filesystem::path params_path = path_from_utf8(options.params_path);
  if (!options.result_path.empty()) {
    if (auto error = run_parameter_file(params_path, path_from_utf8(options.result_path), params, context)) {
      return fail(*error);
    }
    return 0;
  }
  if (auto error = load_parameter_file(params_path, params)) return fail(*error);
  binary_stdout();
  if (auto error = write_result_table(params, context, stdout, "standard output")) {
    return fail(*error);
  }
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
  return {run, [options] { return run_command(*options); }};
}

}  // namespace stagesim::cli
