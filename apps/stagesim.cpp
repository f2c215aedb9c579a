// The simulator for scripts and people: one run of a parameter file without
// the handshake, the controlling side of the handshake, and step-response
// figures of result tables.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "analysis/metrics_report.h"
#include "data_files/file_io.h"
#include "data_files/parameter_file.h"
#include "data_files/parameter_set.h"
#include "run_control/controller.h"
#include "run_control/flag_file.h"
#include "run_control/run_request.h"
#include "simulation/stage_state.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define stagesim_isatty _isatty
#define stagesim_fileno _fileno
#else
#include <unistd.h>
#define stagesim_isatty isatty
#define stagesim_fileno fileno
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr auto FLAG_READ_INTERVAL = 50ms;

int fail(const std::string& message) {
  std::cerr << "stagesim: " << message << '\n';
  return EXIT_FAILED;
}

void binary_stdout() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // CR LF are written as they are
#endif
}

int run_command(const fs::path& params_path, const std::string& result_path) {
  stagesim::ParameterSet params;
  stagesim::RunContext context;
  if (!result_path.empty()) {
    if (auto error = stagesim::run_parameter_file(params_path, result_path, params, context)) {
      return fail(*error);
    }
    return 0;
  }
  if (auto error = stagesim::load_parameter_file(params_path, params)) return fail(*error);
  binary_stdout();
  if (auto error = stagesim::write_result_table(params, context, stdout, "standard output")) {
    return fail(*error);
  }
  return 0;
}

std::optional<std::string> copy_file_to(const fs::path& from, std::FILE* to,
                                        const std::string& to_name) {
  errno = 0;
  const stagesim::FileHandle in = stagesim::open_binary_file(from, "rb");
  if (!in) {
    return "cannot read " + stagesim::display_path(from) + ": " +
           stagesim::describe_open_failure(errno);
  }
  char chunk[65536];
  while (true) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, in.get());
    if (std::fwrite(chunk, 1, got, to) != got || std::fflush(to) != 0) {
      return "cannot write " + to_name + ": " + stagesim::describe_errno(errno);
    }
    if (got < sizeof chunk) break;
  }
  if (std::ferror(in.get())) {
    return "cannot read " + stagesim::display_path(from) + ": " + stagesim::describe_errno(errno);
  }
  return std::nullopt;
}

// On a terminal, the time waited so far on one line; elsewhere nothing.
class WaitDisplay {
 public:
  explicit WaitDisplay(std::string what)
      : what_(std::move(what)), on_terminal_(stagesim_isatty(stagesim_fileno(stderr)) != 0) {}
  void show(std::chrono::milliseconds waited) {
    if (!on_terminal_) return;
    std::fprintf(stderr, "\r%s: %.1f s ", what_.c_str(), static_cast<double>(waited.count()) / 1000);
    std::fflush(stderr);
    shown_ = true;
  }
  void clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(what_.size() + 16), "");
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  std::string what_;
  bool on_terminal_;
  bool shown_ = false;
};

int request_command(const fs::path& dir, const std::string& params_path,
                    const std::string& result_path, double timeout_s) {
  if (auto refusal = stagesim::refuse_unless_ready(dir)) return fail(*refusal);
  if (!params_path.empty()) {
    if (auto error = stagesim::place_parameter_file(dir, params_path)) return fail(*error);
  }
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  if (auto error = stagesim::write_flag(dir, stagesim::FLAG_RUN)) return fail(*error);

  WaitDisplay display("waiting for the server in " + stagesim::display_path(dir));
  const bool done = stagesim::wait_for_flag(dir, stagesim::FLAG_DONE, timeout, FLAG_READ_INTERVAL,
                                            [&](auto waited) { display.show(waited); });
  display.clear();
  if (!done) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeout_s);
    return fail("no server answered in " + stagesim::display_path(dir) + " within " + seconds +
                " s (flag.txt " + stagesim::describe_flag_state(dir) + ")");
  }

  const fs::path table = dir / stagesim::RESULT_FILE_NAME;
  if (result_path.empty()) {
    binary_stdout();
    if (auto error = copy_file_to(table, stdout, "standard output")) return fail(*error);
  } else {
    errno = 0;
    stagesim::FileHandle out = stagesim::open_binary_file(result_path, "wb");
    if (!out) {
      return fail("cannot create " + result_path + ": " + stagesim::describe_open_failure(errno));
    }
    auto error = copy_file_to(table, out.get(), result_path);
    if (std::fclose(out.release()) != 0 && !error) {
      error = "cannot write " + result_path + ": " + stagesim::describe_errno(errno);
    }
    if (error) return fail(*error);
  }

  if (auto error = stagesim::write_flag(dir, stagesim::FLAG_RESET)) return fail(*error);
  if (!stagesim::wait_for_flag(dir, stagesim::FLAG_IDLE, timeout, FLAG_READ_INTERVAL, nullptr)) {
    return fail("the server in " + stagesim::display_path(dir) + " did not answer the reset (flag.txt " +
                stagesim::describe_flag_state(dir) + ")");
  }
  return 0;
}

int quit_command(const fs::path& dir) {
  if (auto refusal = stagesim::refuse_unless_ready(dir)) return fail(*refusal);
  if (auto error = stagesim::write_flag(dir, stagesim::FLAG_QUIT)) return fail(*error);
  std::cout << "asked the server in " << stagesim::display_path(dir)
            << " to quit; it will end within about two seconds\n";
  return 0;
}

int metrics_command(const std::vector<std::string>& paths, bool as_json) {
  std::vector<stagesim::FileFigures> files;
  int status = 0;
  for (const std::string& path : paths) {
    auto figures = stagesim::figures_of_table_file(path);
    if (auto* error = std::get_if<std::string>(&figures)) {
      status = fail(*error);
      continue;
    }
    files.push_back({path, std::get<stagesim::RunFigures>(figures)});
  }
  if (as_json) {
    std::cout << stagesim::format_figures_json(files);
  } else {
    std::cout << stagesim::format_figures_table(files);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  // Past a file-size limit a write must fail like a full disk, not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  CLI::App app{"stagesim: simulates a screw-driven positioning stage under digital position "
               "control, drives a running stagesim-server, and reads step-response figures off "
               "result tables."};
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

  std::string server_dir;
  std::string request_params;
  std::string request_result;
  double timeout_s = 60;
  CLI::App* request = app.add_subcommand(
      "request",
      "Ask the stagesim-server serving DIR for one run, as a controlling program does, and copy "
      "its result table out.");
  request->add_option("DIR", server_dir, "Folder the server works in")->required();
  request->add_option("--params", request_params,
                      "Parameter file to put into DIR as IN_FM.txt first (atomically)");
  request->add_option("-o,--output", request_result,
                      "Where to copy OUT_M.xls (standard output when omitted)");
  request->add_option("--timeout", timeout_s, "Seconds to wait for the server; 0 waits for ever")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);

  std::string quit_dir;
  CLI::App* quit = app.add_subcommand("quit", "Ask the stagesim-server serving DIR to end.");
  quit->add_option("DIR", quit_dir, "Folder the server works in")->required();

  std::vector<std::string> tables;
  bool as_json = false;
  CLI::App* metrics = app.add_subcommand(
      "metrics",
      "Step-response figures of result tables: initial, final and peak value, overshoot, rise "
      "time (10-90 %), settling time (2 %) for stage and nut; peak and RMS current; largest "
      "stage-nut deflection.");
  metrics->add_option("RESULT", tables, "Result tables to read ('-' for standard input)")
      ->required();
  metrics->add_flag("--json", as_json, "Print a JSON array, one object per file");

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
  if (request->parsed()) return request_command(server_dir, request_params, request_result, timeout_s);
  if (quit->parsed()) return quit_command(quit_dir);
  if (metrics->parsed()) return metrics_command(tables, as_json);
  return EXIT_USAGE;
}
