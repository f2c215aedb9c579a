// The simulator for scripts and people: one run of a parameter file, without
// the flag-file handshake.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "data_files/file_io.h"
#include "data_files/parameter_file.h"
#include "data_files/parameter_set.h"
#include "run_control/run_request.h"
#include "simulation/stage_state.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

int run_command(const std::filesystem::path& params_path, const std::string& result_path) {
  stagesim::ParameterSet params;
  stagesim::RunContext context;
  if (result_path.empty()) {
    if (auto error = stagesim::load_parameter_file(params_path, params)) {
      std::cerr << "stagesim: " << *error << '\n';
      return EXIT_FAILED;
    }
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // CR LF are written as they are
#endif
    if (auto error = stagesim::write_result_table(params, context, stdout, "standard output")) {
      std::cerr << "stagesim: " << *error << '\n';
      return EXIT_FAILED;
    }
    return 0;
  }
  const std::filesystem::path result_file = result_path;
  if (auto error = stagesim::run_parameter_file(params_path, result_file, params, context)) {
    std::cerr << "stagesim: " << *error << '\n';
    return EXIT_FAILED;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"stagesim: simulates a screw-driven positioning stage under digital position "
               "control and writes its result table."};
  app.require_subcommand(1);
  // On Windows CLI11 would take "/path" arguments for "/option" switches.
  app.allow_windows_style_options(false);

  std::string params_path;
  std::string result_path;
  CLI::App* run = app.add_subcommand(
      "run",
      "Run the simulation of one parameter file (the IN_FM.txt format) and write its result "
      "table (the OUT_M.xls format), byte for byte what the server would write.");
  run->add_option("PARAMS", params_path, "Parameter file to read")->required();
  run->add_option("-o,--output", result_path,
                  "Result table to write (standard output when omitted)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return EXIT_USAGE;
  }

  if (run->parsed()) return run_command(params_path, result_path);
  return EXIT_USAGE;
}
