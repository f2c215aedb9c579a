#include "batch/sweep_run.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "analysis/linear_loop.h"
#include "analysis/metrics_report.h"
#include "batch/batch_engine.h"
#include "batch/sweep_engine.h"
#include "data_files/file_io.h"
#include "data_files/number_text.h"
#include "data_files/parameter_fields.h"
#include "run_control/run_request.h"

namespace stagesim {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view SWEEP_MARK = "# stagesim sweep";
constexpr std::string_view PARTIAL_MARK = "# partial:";

std::string optional_number(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? format_shortest(*value) : "";
}

std::string header_line(const SweepGrid& grid) {
  std::string line = "index";
  for (const SweepAxis& axis : grid.axes) line += "," + axis.name;
  line += ",diverged,diverged_at_s,diverged_reason";
  for (const NamedFigure& figure : named_figures(RunFigures{})) line += "," + figure.name;
  for (const NamedFigure& figure : named_loop_figures(LoopFigures{})) line += "," + figure.name;
  return line;
}

// The loop analysis of the run's own parameters, diverged or not.
std::string result_line(const SweepGrid& grid, std::uint64_t run, const ParameterSet& params,
                        const SweepRunResult& result, const LoopFigures& loop) {
  std::string line = std::to_string(run);
  for (const double value : grid.field_values(params)) line += "," + format_shortest(value);
  if (result.diverged) {
    line += ",1," + format_shortest(result.divergence.at_s) + "," +
            divergence_reason_text(result.divergence.reason);
  } else {
    line += ",0,,";
  }
  // Values alone: the names are the header's, and building them for every
  // run cost a sweep of 100-step runs some 8 % of its time.
  std::vector<std::optional<double>> figures;
  append_figure_values(result.figures, figures);
  for (const std::optional<double>& value : figures) {
    line += ",";
    if (!result.diverged) line += optional_number(value);
  }
  figures.clear();
  append_loop_figure_values(loop, figures);
  for (const std::optional<double>& value : figures) line += "," + optional_number(value);
  return line;
}

// FNV-1a, continued from hash.
constexpr std::uint64_t FNV_START = 14695981039346656037ull;
std::uint64_t fnv1a(std::uint64_t hash, unsigned char byte) { return (hash ^ byte) * 1099511628211ull; }
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) hash = fnv1a(hash, static_cast<unsigned char>(c));
  return hash;
}
std::uint64_t fnv1a(std::uint64_t hash, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int byte = 0; byte < 8; ++byte) hash = fnv1a(hash, static_cast<unsigned char>(bits >> (8 * byte)));
  return hash;
}

std::string axis_text(const SweepAxis& axis) {
  return axis.name + "=" + format_shortest(axis.from) + ":" + format_shortest(axis.to) + ":" +
         std::to_string(axis.count) + (axis.log_spaced ? ":log" : "");
}

std::string first_line(const SweepOptions& options) {
  std::string line = std::string(SWEEP_MARK) + " " + sweep_fingerprint(options) +
                     " runs=" + std::to_string(options.grid.run_count()) + " vary=";
  for (std::size_t i = 0; i < options.grid.axes.size(); ++i) {
    line += (i == 0 ? "" : ",") + axis_text(options.grid.axes[i]);
  }
  if (options.target_mm) line += " target=" + format_shortest(*options.target_mm);
  if (options.sharded || options.shard_count > 1) {
    line += " shard=" + std::to_string(options.shard_index) + "/" + std::to_string(options.shard_count);
  }
  return line;
}

// The whole number that follows key in line, up to end_mark or the line's end.
std::optional<std::uint64_t> number_after(const std::string& line, std::string_view key,
                                          char end_mark) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char* first = line.data() + at + key.size();
  const char* last = line.data() + line.size();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc{} || end == first || (end != last && *end != end_mark)) return std::nullopt;
  return value;
}

std::optional<std::string> write_run_files(const fs::path& dir, std::uint64_t run,
                                           const ParameterSet& params) {
  char name[32];
  std::snprintf(name, sizeof name, "run_%06llu", static_cast<unsigned long long>(run));
  const fs::path params_file = dir / (std::string(name) + ".txt");
  if (auto error = write_file_bytes(params_file, format_parameter_text(params))) return error;
  ParameterSet read_back;
  RunContext context;
  return run_parameter_file(params_file, dir / (std::string(name) + ".xls"), read_back, context);
}

// Text of the CSV (whole lines), flushed when asked. Text that cannot be
// written stops the sweep: on a full disk there is no point in running on.
std::optional<std::string> write_csv_text(std::ostream& csv, std::string_view text,
                                          const std::string& csv_name, bool flush = false) {
  errno = 0;
  csv.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (flush) csv.flush();
  if (!csv) return "cannot write " + csv_name + ": " + describe_errno(errno != 0 ? errno : EIO);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FirstStepKicks::line() const {
  if (kicked_runs == 0) return std::nullopt;
  return first_step_kicks_line(kicked_runs, runs_written, largest_a, largest_run);
}

std::string sweep_fingerprint(const SweepOptions& options) {
  // The values themselves, not the text they came from: a build that spaced
  // an axis differently makes another sweep of the same command line.
  std::uint64_t hash = fnv1a(FNV_START, format_parameter_text(options.base));
  for (const SweepAxis& axis : options.grid.axes) {
    hash = fnv1a(hash, axis.name + '=');
    for (std::int64_t i = 0; i < axis.count; ++i) hash = fnv1a(hash, axis.value(i));
  }
  if (options.target_mm) hash = fnv1a(fnv1a(hash, std::string_view("target=")), *options.target_mm);
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("fingerprint=") + hex;
}

std::optional<std::string> run_sweep(const SweepOptions& options, std::ostream& csv,
                                     const std::function<void(const SweepProgress&)>& progress,
                                     const std::atomic<bool>& stop, bool& complete,
                                     FirstStepKicks* kicks) {
  const std::uint64_t total_runs = options.grid.run_count();
  const std::uint64_t shard_runs =
      options.shard_index >= total_runs
          ? 0
          : (total_runs - options.shard_index + options.shard_count - 1) / options.shard_count;
  complete = false;
  // Flushed at once, so that a watcher sees the sweep has begun.
  const std::string head = first_line(options) + '\n' + header_line(options.grid) + '\n';
  if (auto failed = write_csv_text(csv, head, options.csv_name, true)) return failed;

  auto run_of = [&](std::uint64_t position) {
    return options.shard_index + position * options.shard_count;
  };
  std::mutex error_mutex;
  std::optional<std::string> error;
  std::mutex kicks_mutex;
  if (kicks) *kicks = FirstStepKicks{};
  const BatchEngine::ParametersOf parameters_of =
      [&](std::uint64_t position) -> std::optional<ParameterSet> {
    ParameterSet params = options.grid.parameters_of(options.base, run_of(position));
    if (options.tables_dir) {
      if (auto problem = write_run_files(*options.tables_dir, run_of(position), params)) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = problem;
        return std::nullopt;  // a table that cannot be written stops the sweep
      }
    }
    return params;
  };
  const BatchEngine::FormatLine format_line = [&](std::uint64_t position,
                                                  const SweepRunResult& result,
                                                  std::string& text) {
    const ParameterSet params = options.grid.parameters_of(options.base, run_of(position));
    text += result_line(options.grid, run_of(position), params, result, loop_figures(params));
    text += '\n';
    if (kicks == nullptr || result.diverged) return;
    if (const auto kick = first_step_kick_a(params, result.figures)) {
      // Workers format at once; the first run of the largest kick wins, in any order.
      std::lock_guard<std::mutex> lock(kicks_mutex);
      const std::uint64_t run = run_of(position);
      ++kicks->kicked_runs;
      if (kicks->kicked_runs == 1 || *kick > kicks->largest_a ||
          (*kick == kicks->largest_a && run < kicks->largest_run)) {
        kicks->largest_a = *kick;
        kicks->largest_run = run;
      }
    }
  };
  std::optional<std::string> write_failure;
  const BatchEngine::WriteText write = [&](const std::string& text) {
    write_failure = write_csv_text(csv, text, options.csv_name);
    return !write_failure;
  };
  const BatchEngine::Progress report = [&](std::uint64_t written) {
    if (progress) progress({written, shard_runs});
  };
  std::optional<BatchEngine> engine;
  try {
    engine.emplace(BatchEngineOptions{options.jobs, options.lanes_per_job, nullptr});
  } catch (const std::system_error& e) {
    return "cannot start " + std::to_string(options.jobs) + " worker threads: " + e.what();
  }
  const StreamOutcome outcome =
      engine->stream(shard_runs, parameters_of, format_line, write, report, stop, options.target_mm);
  if (write_failure) return write_failure;
  const std::uint64_t done = outcome.runs_written;
  if (kicks) kicks->runs_written = done;
  complete = outcome.complete && !error;  // with error, a run's files could not be written
  if (progress) progress({done, shard_runs});
  const std::string partial = complete ? "" : std::string(PARTIAL_MARK) + ' ' + std::to_string(done) + " of " +
                                                 std::to_string(shard_runs) + " runs finished\n";
  if (auto failed = write_csv_text(csv, partial, options.csv_name, true)) return failed;
  return error;
}

std::optional<std::string> merge_sweep_shards(const std::vector<fs::path>& shards, std::ostream& merged,
                                              const std::string& merged_name, bool check_first) {
  if (shards.empty()) return "give the shard files to merge";
  struct Shard {
    std::ifstream in;
    std::string name;
    std::uint64_t index = 0;
    std::streampos body;  // where the runs' lines begin
  };
  std::vector<Shard> opened(shards.size());
  std::string identity;
  std::string header;
  std::uint64_t runs = 0;
  std::uint64_t count = 0;
  for (std::size_t s = 0; s < shards.size(); ++s) {
    Shard& shard = opened[s];
    shard.name = display_path(shards[s]);
    shard.in.open(shards[s], std::ios::binary);
    if (!shard.in) return "cannot read " + shard.name;
    std::string first, second;
    std::getline(shard.in, first);
    std::getline(shard.in, second);
    const std::size_t shard_at = first.find(" shard=");
    if (first.rfind(SWEEP_MARK, 0) != 0 || shard_at == std::string::npos) {
      return shard.name + ":1: not a shard of a stagesim sweep";
    }
    const std::string this_identity = first.substr(0, shard_at);
    const std::string shard_text = first.substr(shard_at);
    const auto k = number_after(shard_text, " shard=", '/');
    const auto n = number_after(shard_text, "/", ' ');
    const auto run_count = number_after(first, " runs=", ' ');
    if (!k || !n || !run_count || *n == 0 || *k >= *n) {
      return shard.name + ":1: not a shard of a stagesim sweep";
    }
    if (s == 0) {
      identity = this_identity;
      header = second;
      count = *n;
      runs = *run_count;
    } else if (this_identity != identity || second != header || *n != count) {
      return shard.name + ": a shard of a different sweep than " + opened[0].name;
    }
    shard.index = *k;
  }
  if (opened.size() != count) {
    return "the sweep has " + std::to_string(count) + " shards; " + std::to_string(opened.size()) + " given";
  }
  std::stable_sort(opened.begin(), opened.end(), [](const Shard& a, const Shard& b) { return a.index < b.index; });
  for (std::size_t s = 0; s < opened.size(); ++s) {
    // A shard given twice takes the place of a missing one: name both.
    if (s > 0 && opened[s].index == opened[s - 1].index) {
      return opened[s - 1].name + " and " + opened[s].name + " are both shard " + std::to_string(opened[s].index) +
             "/" + std::to_string(count);
    }
  }
  for (std::size_t s = 0; s < opened.size(); ++s) {
    if (opened[s].index != s) return "shard " + std::to_string(s) + "/" + std::to_string(count) + " is missing";
  }
  for (Shard& shard : opened) shard.body = shard.in.tellg();
  const auto header_commas = std::count(header.begin(), header.end(), ',');
  // Run i is line i / count of shard i % count, so the shards interleave;
  // only one line of each is held at a time. Without out the lines are
  // only checked.
  auto join_lines = [&](std::ostream* out) -> std::optional<std::string> {
    std::string line;
    for (std::uint64_t run = 0; run < runs; ++run) {
      Shard& shard = opened[run % count];
      if (!std::getline(shard.in, line) || line.rfind(PARTIAL_MARK, 0) == 0) {
        return shard.name + ": the shard is partial or short (run " + std::to_string(run) + " is missing)";
      }
      if (line.substr(0, line.find(',')) != std::to_string(run)) {
        return shard.name + ": expected run " + std::to_string(run) + ", found '" + line.substr(0, 40) + "'";
      }
      // A copy cut short ends inside a line, which would otherwise pass as a
      // run whose last figures are missing.
      if (shard.in.eof() || std::count(line.begin(), line.end(), ',') != header_commas) {
        return shard.name + ": the line of run " + std::to_string(run) + " is cut short or damaged";
      }
      line += '\n';
      if (out) {
        if (auto failed = write_csv_text(*out, line, merged_name)) return failed;
      }
    }
    for (Shard& shard : opened) {
      if (std::getline(shard.in, line)) return shard.name + ": more lines than its share of the runs";
    }
    return std::nullopt;
  };
  if (check_first) {
    if (auto refused = join_lines(nullptr)) return refused;
    for (Shard& shard : opened) {
      shard.in.clear();
      if (!shard.in.seekg(shard.body)) return "cannot read " + shard.name + " a second time";
    }
  }
  if (auto failed = write_csv_text(merged, identity + "\n" + header + "\n", merged_name)) return failed;
  if (auto failed = join_lines(&merged)) return failed;
  return write_csv_text(merged, "", merged_name, true);
}

}  // namespace stagesim
