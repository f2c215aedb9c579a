// `stagesim sweep`: many runs over a grid of parameter values, one CSV line
// of figures per run, and the merge of shards.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <ext/stdio_filebuf.h>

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
  std::vector<std::string> settings;
  bool merge = false;
  int jobs = 0;  // 0: the number of cores
  std::string output;  // standard output when empty
  std::string tables;
  std::string shard;
  std::optional<double> target_mm;
};

struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
};

// K/N in plain digits, 0 <= K < N.
std::optional<Shard> parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto whole = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
  };
  const auto k = whole(text.substr(0, slash));
  const auto n = whole(text.substr(slash + 1));
  if (!k || !n || *k >= *n) return std::nullopt;
  return Shard{*k, *n};
}

const CLI::Validator SHARD_TEXT(
    [](std::string& text) -> std::string {
      if (parse_shard(text)) return "";
      return text + " is no shard: expected K/N, whole numbers with 0 <= K < N";
    },
    "K/N");

// The CSV's destination: standard output, or -o replaced by a file written
// beside it that takes its place only once written to the end, so that a
// sweep killed midway (a cluster node lost) leaves no file that looks
// complete and an earlier file of that name as it was. An -o that exists and
// is no regular file (a device such as /dev/null, a pipe) is written
// directly: it cannot be replaced, and must not be.
class CsvDestination {
 public:
  explicit CsvDestination(std::string output) : output_(std::move(output)) {}

  // Opened only now, once the sweep is known to go ahead; nullptr after
  // saying why it cannot be.
  std::ostream* open() {
    if (output_.empty()) {
      binary_stdout();  // the same bytes on every platform
      return &std::cout;
    }
    if (auto error = file_.open(path_from_utf8(output_))) {
      fail(*error);
      return nullptr;
    }
    buffer_.emplace(file_.get(), std::ios::out, std::size_t{1} << 16);
    stream_.emplace(&*buffer_);
    return &*stream_;
  }

  // Puts the written CSV in place, or, after error or a write that failed,
  // removes it; says why it is not in place. The buffer is written out and
  // the close checked like any write, since a full disk may show there.
  std::optional<std::string> finish(std::optional<std::string> error) {
    if (output_.empty()) {
      std::cout.flush();
      if (!error && !std::cout) error = cannot_write("standard output");
      return error;
    }
    errno = 0;
    stream_->flush();
    if (!error && !*stream_) error = cannot_write(output_);
    stream_.reset();
    buffer_.reset();
    return file_.finish(std::move(error));
  }

 private:
  static std::string cannot_write(const std::string& name) {
    return "cannot write " + name + ": " + describe_errno(errno != 0 ? errno : EIO);
  }

  std::string output_;  // standard output when empty
  FileReplacement file_;
  std::optional<__gnu_cxx::stdio_filebuf<char>> buffer_;
  std::optional<std::ostream> stream_;
};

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
  std::vector<fs::path> shards;
  for (const std::string& input : options.inputs) shards.push_back(path_from_utf8(input));
  CsvDestination destination(options.output);
  std::ostream* csv = destination.open();
  if (!csv) return EXIT_FAILED;
  // A refused merge leaves -o as it was, as its file is never put in place;
  // standard output cannot be taken back, so there every line is checked first.
  const bool to_standard_output = options.output.empty();
  const std::string name = to_standard_output ? "standard output" : options.output;
  if (auto error = destination.finish(merge_sweep_shards(shards, *csv, name, to_standard_output))) {
    return fail(*error);
  }
  return 0;
}

int sweep_command(const SweepCommandOptions& command) {
  if (command.merge) return merge_command(command);
  if (command.inputs.size() != 1) return fail("sweep takes one parameter file (or --merge and shard files)");
  const fs::path params_path = path_from_utf8(command.inputs[0]);
  for (const auto& [option, output] : {std::pair{"-o ", &command.output}, std::pair{"--tables ", &command.tables}}) {
    if (!output->empty() && same_file(path_from_utf8(*output), params_path)) {
      return usage_error(option + *output + " is PARAMS itself");
    }
  }
  SweepOptions options;
  if (auto error = load_parameters_telling(params_path, command.settings, options.base)) return fail(*error);
  for (const std::string& vary : command.varies) {
    SweepAxis axis;
    if (auto error = parse_sweep_axis(vary, axis)) return usage_error(*error);
    options.grid.axes.push_back(axis);
  }
  // As tune's: a grid its --vary options cannot make is a usage error.
  if (auto error = check_sweep_grid(options.grid)) return usage_error(*error);
  if (!command.shard.empty()) {
    const Shard shard = *parse_shard(command.shard);  // checked while parsing
    options.shard_index = shard.index;
    options.shard_count = shard.count;
    options.sharded = true;
  }
  options.target_mm = command.target_mm;
  options.jobs = command.jobs > 0 ? command.jobs : default_jobs();
  options.csv_name = command.output.empty() ? "standard output" : command.output;
  if (!command.tables.empty()) {
    if (!command.output.empty() && same_file(path_from_utf8(command.output), path_from_utf8(command.tables))) {
      return usage_error("-o " + command.output + " is the --tables folder too");
    }
    std::error_code made;
    const fs::path tables = path_from_utf8(command.tables);
    fs::create_directories(tables, made);
    if (made) return fail("cannot create " + command.tables + ": " + made.message());
    options.tables_dir = tables;
  }
  CsvDestination destination(command.output);
  std::ostream* csv_stream = destination.open();
  if (!csv_stream) return EXIT_FAILED;
  std::ostream& csv = *csv_stream;
  watch_for_interrupt();
  const ProgressBar bar;
  bool complete = false;
  FirstStepKicks kicks;
  const auto error =
      run_sweep(options, csv, [&](const SweepProgress& p) { bar.show(p); }, interrupted(), complete, &kicks);
  bar.end();
  if (auto failed = destination.finish(error)) return fail(*failed);
  // Counted as the runs are formatted, so said of a whole sweep only: a
  // stopped one's count could take in runs whose lines were never written.
  if (const auto line = kicks.line(); line && complete) std::cerr << "stagesim: " << *line << '\n';
  if (!complete) {
    std::cerr << "stagesim: interrupted; the finished runs are written and the file says it is partial\n";
    return interrupted_exit_status();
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
  CLI::Option* vary = sweep->add_option("--vary", options->varies,
                    "NAME=FROM:TO:COUNT[:log]: vary the field NAME over COUNT values, spaced "
                    "linearly or geometrically");
  add_set_option(*sweep, options->settings);
  add_jobs_option(*sweep, options->jobs);
  sweep->add_option("-o,--output", options->output, "CSV to write (standard output when omitted)");
  CLI::Option* tables = sweep->add_option("--tables", options->tables,
                                          "Also write each run's parameter file and result table into this folder");
  CLI::Option* shard = sweep->add_option("--shard", options->shard, "K/N: run only every N-th run, starting at run K")
                           ->check(SHARD_TEXT);
  CLI::Option* target = sweep->add_option("--target", options->target_mm,
                                          "Position (mm) the figures are taken against (default: each response's final "
                                          "value, which makes every run twice)");
  check_finite_number(*target);
  // A merge only joins what the shards hold: what would change a sweep is refused, not ignored.
  sweep->add_flag("--merge", options->merge, "Join shard CSVs into the CSV of the whole sweep")
      ->excludes(vary)
      ->excludes("--set")
      ->excludes(tables)
      ->excludes(shard)
      ->excludes(target);
  return {sweep, [options] { return sweep_command(*options); }};
}

}  // namespace stagesim::cli
