// The simulator for scripts and people: one run of a parameter file without
// the handshake, the controlling side of the handshake, and step-response
// figures of result tables.

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "analysis/metrics_report.h"
#include "analysis/sweep_run.h"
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
    if (auto error = stagesim::copy_file_into(table, stdout, "standard output")) return fail(*error);
  } else {
    errno = 0;
    stagesim::FileHandle out = stagesim::open_binary_file(result_path, "wb");
    if (!out) {
      return fail("cannot create " + result_path + ": " + stagesim::describe_open_failure(errno));
    }
    auto error = stagesim::copy_file_into(table, out.get(), result_path);
    stagesim::close_written_file(out, result_path, error);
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

// Set by Ctrl-C; a signal handler can reach nothing but a global.
std::atomic<bool> interrupted{false};
extern "C" void on_interrupt(int) { interrupted = true; }

constexpr int EXIT_INTERRUPTED = 130;

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_shard(const std::string& text) {
  unsigned long long k = 0, n = 0;
  char extra = 0;
  if (std::sscanf(text.c_str(), "%llu/%llu%c", &k, &n, &extra) != 2 || n == 0 || k >= n) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(n));
}

// Opens the CSV's destination: standard output, or output created only now,
// once the sweep is known to go ahead, so that a refusal leaves a file as it was.
std::ostream* open_csv(const std::string& output, std::ofstream& file) {
  if (output.empty()) {
    binary_stdout();  // the same bytes on every platform
    return &std::cout;
  }
  file.open(output, std::ios::binary | std::ios::trunc);
  if (!file) {
    fail("cannot create " + output + ": " + stagesim::describe_errno(errno));
    return nullptr;
  }
  return &file;
}

int sweep_command(const std::vector<std::string>& inputs, const std::vector<std::string>& varies,
                  bool merge, int jobs, const std::string& output, const std::string& tables,
                  const std::string& shard) {
  std::ofstream file;
  const std::string output_name = output.empty() ? "standard output" : output;
  if (merge) {
    std::vector<fs::path> shards(inputs.begin(), inputs.end());
    std::string merged;
    if (auto error = stagesim::merge_sweep_shards(shards, merged)) return fail(*error);
    std::ostream* csv = open_csv(output, file);
    if (!csv) return EXIT_FAILED;
    if (!(*csv << merged << std::flush)) return fail("cannot write " + output_name);
    return 0;
  }
  if (inputs.size() != 1) return fail("sweep takes one parameter file (or --merge and shard files)");
  stagesim::SweepOptions options;
  if (auto error = stagesim::load_parameter_file(inputs[0], options.base)) return fail(*error);
  for (const std::string& vary : varies) {
    auto axis = stagesim::parse_sweep_axis(vary);
    if (auto* error = std::get_if<std::string>(&axis)) return fail(*error);
    options.grid.axes.push_back(std::get<stagesim::SweepAxis>(axis));
  }
  if (auto error = stagesim::check_sweep_grid(options.grid)) return fail(*error);
  if (!shard.empty()) {
    const auto parsed = parse_shard(shard);
    if (!parsed) return fail("--shard " + shard + ": expected K/N with 0 <= K < N");
    options.shard_index = parsed->first;
    options.shard_count = parsed->second;
  }
  options.jobs = jobs > 0 ? jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (!tables.empty()) {
    std::error_code made;
    fs::create_directories(tables, made);
    if (made) return fail("cannot create " + tables + ": " + made.message());
    options.tables_dir = tables;
  }
  std::ostream* csv_stream = open_csv(output, file);
  if (!csv_stream) return EXIT_FAILED;
  std::ostream& csv = *csv_stream;
  std::signal(SIGINT, on_interrupt);
  const bool on_terminal = stagesim_isatty(stagesim_fileno(stderr)) != 0;
  const auto started = std::chrono::steady_clock::now();
  auto show = [&](const stagesim::SweepProgress& p) {
    if (!on_terminal || p.total == 0) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rate = seconds > 0 ? static_cast<double>(p.done) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(p.total - p.done) / rate : 0;
    constexpr int width = 30;
    const int filled = static_cast<int>(width * p.done / p.total);
    std::fprintf(stderr, "\r[%-*.*s] %llu/%llu runs, %.0f runs/s, %.0f s left ", width, filled,
                 "##############################", static_cast<unsigned long long>(p.done),
                 static_cast<unsigned long long>(p.total), rate, left);
    std::fflush(stderr);
  };
  std::string error;
  const bool complete = stagesim::run_sweep(options, csv, show, interrupted, error);
  if (on_terminal) std::fputc('\n', stderr);
  if (!csv) return fail("cannot write " + output_name);
  if (!error.empty()) return fail(error);
  if (!complete) {
    std::cerr << "stagesim: interrupted; the finished runs are written and the file says it is partial\n";
    return EXIT_INTERRUPTED;
  }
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

  std::vector<std::string> sweep_inputs;
  std::vector<std::string> sweep_varies;
  bool sweep_merge = false;
  int sweep_jobs = 0;
  std::string sweep_output;
  std::string sweep_tables;
  std::string sweep_shard;
  CLI::App* sweep = app.add_subcommand(
      "sweep",
      "Run PARAMS over a grid of parameter values (up to four --vary axes) and write one CSV line "
      "of step-response figures per run, in grid order.");
  sweep->add_option("PARAMS", sweep_inputs,
                    "Parameter file the runs start from (with --merge: the shard CSVs)")
      ->required();
  sweep->add_option("--vary", sweep_varies,
                    "NAME=FROM:TO:COUNT[:log]: vary the field NAME over COUNT values, spaced "
                    "linearly or geometrically");
  sweep->add_option("-j,--jobs", sweep_jobs, "Worker threads (default: the number of cores)")
      ->check(CLI::NonNegativeNumber);
  sweep->add_option("-o,--output", sweep_output, "CSV to write (standard output when omitted)");
  sweep->add_option("--tables", sweep_tables,
                    "Also write each run's parameter file and result table into this folder");
  sweep->add_option("--shard", sweep_shard, "K/N: run only every N-th run, starting at run K");
  sweep->add_flag("--merge", sweep_merge, "Join shard CSVs into the CSV of the whole sweep");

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
  if (sweep->parsed()) {
    return sweep_command(sweep_inputs, sweep_varies, sweep_merge, sweep_jobs, sweep_output,
                         sweep_tables, sweep_shard);
  }
  return EXIT_USAGE;
}
