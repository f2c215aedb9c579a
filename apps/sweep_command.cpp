// `stagesim sweep`: many runs over a grid of parameter values, one CSV line
// of figures per run, and the merge of shards.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "batch/sweep_run.h"
#include "apps/subcommands.h"
#include "data_files/file_io.h"
#include "data_files/parameter_file.h"

namespace stagesim::cli {
namespace {

namespace fs = std::filesystem;

struct SweepCommandOptions {
  std::vector<std::string> inputs;  // the parameter file, or with merge the shards
  std::vector<std::string> varies;
  bool merge = false;
  int jobs = 0;  // 0: the number of cores
  std::string output;  // standard output when empty
  std::string tables;
  std::string shard;
};

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_shard(const std::string& text) {
  unsigned long long k = 0, n = 0;
  char extra = 0;
  if (std::sscanf(text.c_str(), "%llu/%llu%c", &k, &n, &extra) != 2 || n == 0 || k >= n) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(n));
}

// The CSV's destination: standard output, or a temporary file beside output
// that becomes output only once written to the end, so that a sweep killed
// midway (a cluster node lost) leaves no file that looks complete and an
// earlier file of that name as it was.
struct CsvDestination {
  std::string output;  // standard output when empty
  fs::path temporary;
  std::ofstream file;
};

// Opens the destination only now, once the sweep is known to go ahead.
std::ostream* open_csv(CsvDestination& csv) {
  if (csv.output.empty()) {
    binary_stdout();  // the same bytes on every platform
    return &std::cout;
  }
  if (fs::is_directory(csv.output)) {  // found now rather than at the rename after the work
    fail("cannot create " + csv.output + ": it is a folder");
    return nullptr;
  }
  csv.temporary = temporary_path_beside(fs::path(csv.output));
  csv.file.open(csv.temporary, std::ios::binary | std::ios::trunc);
  if (!csv.file) {
    fail("cannot create " + csv.output + ": " + describe_errno(errno));
    return nullptr;
  }
  return &csv.file;
}

void discard_csv(CsvDestination& csv) {
  if (csv.output.empty()) return;
  csv.file.close();
  std::error_code ignored;
  fs::remove(csv.temporary, ignored);
}

// Puts the written CSV in place, or removes it and says why it is not.
std::optional<std::string> finish_csv(CsvDestination& csv, const std::ostream& written) {
  if (csv.output.empty()) {
    if (!written) return "cannot write standard output";
    return std::nullopt;
  }
  csv.file.close();  // writes what is still buffered, so it can fail too
  if (!written || !csv.file) {
    discard_csv(csv);
    return "cannot write " + csv.output;
  }
  return move_into_place(csv.temporary, csv.output);
}

// On a terminal, a progress bar: runs done, runs per second, time left.
class ProgressBar {
 public:
  ProgressBar() : on_terminal_(stderr_is_terminal()), started_(std::chrono::steady_clock::now()) {}
  void show(const SweepProgress& p) const {
    if (!on_terminal_ || p.total == 0) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(p.done) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(p.total - p.done) / rate : 0;
    constexpr int width = 30;
    const int filled = static_cast<int>(width * p.done / p.total);
    std::fprintf(stderr, "\r[%-*.*s] %llu/%llu runs, %.0f runs/s, %.0f s left ", width, filled,
                 "##############################", static_cast<unsigned long long>(p.done),
                 static_cast<unsigned long long>(p.total), rate, left);
    std::fflush(stderr);
  }
  void end() const {
    if (on_terminal_) std::fputc('\n', stderr);
  }

 private:
  bool on_terminal_;
  std::chrono::steady_clock::time_point started_;
};

int merge_command(const SweepCommandOptions& options) {
  std::vector<fs::path> shards(options.inputs.begin(), options.inputs.end());
  std::string merged;
  if (auto error = merge_sweep_shards(shards, merged)) return fail(*error);
  CsvDestination destination;
  destination.output = options.output;
  std::ostream* csv = open_csv(destination);
  if (!csv) return EXIT_FAILED;
  *csv << merged << std::flush;
  if (auto error = finish_csv(destination, *csv)) return fail(*error);
  return 0;
}

int sweep_command(const SweepCommandOptions& command) {
  if (command.merge) return merge_command(command);
  if (command.inputs.size() != 1) return fail("sweep takes one parameter file (or --merge and shard files)");
  SweepOptions options;
  if (auto error = load_parameter_file(command.inputs[0], options.base)) return fail(*error);
  for (const std::string& vary : command.varies) {
    auto axis = parse_sweep_axis(vary);
    if (auto* error = std::get_if<std::string>(&axis)) return fail(*error);
    options.grid.axes.push_back(std::get<SweepAxis>(axis));
  }
  if (auto error = check_sweep_grid(options.grid)) return fail(*error);
  if (!command.shard.empty()) {
    const auto parsed = parse_shard(command.shard);
    if (!parsed) return fail("--shard " + command.shard + ": expected K/N with 0 <= K < N");
    options.shard_index = parsed->first;
    options.shard_count = parsed->second;
  }
  options.jobs = command.jobs > 0 ? command.jobs
                                  : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (!command.tables.empty()) {
    std::error_code made;
    fs::create_directories(command.tables, made);
    if (made) return fail("cannot create " + command.tables + ": " + made.message());
    options.tables_dir = command.tables;
  }
  CsvDestination destination;
  destination.output = command.output;
  std::ostream* csv_stream = open_csv(destination);
  if (!csv_stream) return EXIT_FAILED;
  std::ostream& csv = *csv_stream;
  watch_for_interrupt();
  const ProgressBar bar;
  std::string error;
  const bool complete = run_sweep(
      options, csv, [&](const SweepProgress& p) { bar.show(p); }, interrupted(), error);
  bar.end();
  if (!error.empty()) {
    discard_csv(destination);
    return fail(error);
  }
  if (auto failed = finish_csv(destination, csv)) return fail(*failed);
  if (!complete) {
    std::cerr << "stagesim: interrupted; the finished runs are written and the file says it is partial\n";
    return EXIT_INTERRUPTED;
  }
  return 0;
}

}  // namespace

Subcommand add_sweep_command(CLI::App& app) {
  auto options = std::make_shared<SweepCommandOptions>();
  CLI::App* sweep = app.add_subcommand(
      "sweep",
      "Run PARAMS over a grid of parameter values (up to four --vary axes) and write one CSV line "
      "of step-response figures per run, in grid order.");
  sweep->add_option("PARAMS", options->inputs,
                    "Parameter file the runs start from (with --merge: the shard CSVs)")
      ->required();
  sweep->add_option("--vary", options->varies,
                    "NAME=FROM:TO:COUNT[:log]: vary the field NAME over COUNT values, spaced "
                    "linearly or geometrically");
  sweep->add_option("-j,--jobs", options->jobs, "Worker threads (default: the number of cores)")
      ->check(CLI::NonNegativeNumber);
  sweep->add_option("-o,--output", options->output, "CSV to write (standard output when omitted)");
  sweep->add_option("--tables", options->tables,
                    "Also write each run's parameter file and result table into this folder");
  sweep->add_option("--shard", options->shard, "K/N: run only every N-th run, starting at run K");
  sweep->add_flag("--merge", options->merge, "Join shard CSVs into the CSV of the whole sweep");
  return {sweep, [options] { return sweep_command(*options); }};
}

}  // namespace stagesim::cli
