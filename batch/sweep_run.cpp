#include "batch/sweep_run.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "analysis/linear_loop.h"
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
  line += ",diverged";
  for (const char* signal : {"stage", "nut"}) {
    for (const char* figure : {"initial_mm", "final_mm", "peak_mm", "peak_time_s", "overshoot_percent",
                               "rise_time_s", "settling_time_s"}) {
      line += std::string(",") + signal + "_" + figure;
    }
  }
  return line + ",current_peak_abs_a,current_rms_a,max_deflection_mm" +
         ",spectral_radius,gain_margin_db,phase_margin_deg";
}

// The loop analysis of the run's own parameters, diverged or not.
std::string result_line(const SweepGrid& grid, std::uint64_t run, const SweepRunResult& result,
                        const LoopFigures& loop) {
  std::string line = std::to_string(run);
  for (const double value : grid.values_of(run)) line += "," + format_shortest(value);
  line += result.diverged ? ",1" : ",0";
  auto add = [&](const std::optional<double>& value) {
    line += ",";
    if (!result.diverged) line += optional_number(value);
  };
  for (const ResponseFigures* f : {&result.figures.stage, &result.figures.nut}) {
    add(f->initial);
    add(f->final);
    add(f->peak);
    add(f->peak_time_s);
    add(f->overshoot_percent);
    add(f->rise_time_s);
    add(f->settling_time_s);
  }
  add(result.figures.peak_abs_current_a);
  add(result.figures.rms_current_a);
  add(result.figures.max_deflection_mm);
  for (const auto& figure : {loop.spectral_radius, loop.gain_margin_db, loop.phase_margin_deg}) {
    line += "," + optional_number(figure);
  }
  return line;
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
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
  if (options.shard_count > 1) {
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
  {
    std::ofstream out(params_file, std::ios::binary | std::ios::trunc);
    out << format_parameter_text(params);
    if (!out) return "cannot write " + display_path(params_file);
  }
  ParameterSet read_back;
  RunContext context;
  return run_parameter_file(params_file, dir / (std::string(name) + ".xls"), read_back, context);
}

}  // namespace

std::string sweep_fingerprint(const SweepOptions& options) {
  std::string identity = format_parameter_text(options.base);
  for (const SweepAxis& axis : options.grid.axes) identity += axis_text(axis) + "\n";
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(identity)));
  return std::string("fingerprint=") + hex;
}

bool run_sweep(const SweepOptions& options, std::ostream& csv,
               const std::function<void(const SweepProgress&)>& progress,
               const std::atomic<bool>& stop, std::string& error) {
  const std::uint64_t total_runs = options.grid.run_count();
  const std::uint64_t shard_runs =
      options.shard_index >= total_runs
          ? 0
          : (total_runs - options.shard_index + options.shard_count - 1) / options.shard_count;
  csv << first_line(options) << '\n' << header_line(options.grid) << '\n';

  const int jobs = std::max(1, options.jobs);
  // Results are gathered a block at a time and written in order. At a
  // block's end lanes fall idle while its last runs finish, so a block holds
  // many runs per lane, and the blocks are of one size, not a full few and a
  // short last one.
  const std::uint64_t most_per_block =
      std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(jobs) * BATCH_LANES * 64);
  const std::uint64_t block_count = std::max<std::uint64_t>(1, (shard_runs + most_per_block - 1) / most_per_block);
  const std::uint64_t block_size = (shard_runs + block_count - 1) / block_count;
  std::vector<std::optional<SweepRunResult>> block;
  std::vector<LoopFigures> loop_block;
  std::uint64_t done = 0;
  std::mutex error_mutex;
  bool complete = true;

  for (std::uint64_t block_start = 0; block_start < shard_runs && complete; block_start += block_size) {
    const std::uint64_t block_end = std::min(shard_runs, block_start + block_size);
    block.assign(block_end - block_start, std::nullopt);
    loop_block.assign(block.size(), LoopFigures{});
    std::atomic<std::uint64_t> next{block_start};
    std::atomic<std::uint64_t> finished_in_block{0};
    auto run_of = [&](std::uint64_t position) { return options.shard_index + position * options.shard_count; };
    auto worker = [&] {
      run_in_lanes(
          options.lanes_per_job,
          [&]() -> std::optional<std::uint64_t> {
            const std::uint64_t position = next.fetch_add(1);
            if (position >= block_end) return std::nullopt;
            return position;
          },
          [&](std::uint64_t position) {
            ParameterSet params = options.grid.parameters_of(options.base, run_of(position));
            loop_block[position - block_start] = loop_figures(params);
            if (options.tables_dir) {
              if (auto problem = write_run_files(*options.tables_dir, run_of(position), params)) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (error.empty()) error = *problem;
              }
            }
            return params;
          },
          [&](std::uint64_t position, const SweepRunResult& result) {
            block[position - block_start] = result;
            finished_in_block.fetch_add(1);
          },
          stop);
    };
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j) workers.emplace_back(worker);
    // Short naps, so the end of a block is not waited for long; the display
    // is refreshed a few times a second.
    for (int nap = 0; finished_in_block.load() < block.size() && !stop.load(); ++nap) {
      if (progress && nap % 20 == 0) progress({done + finished_in_block.load(), shard_runs});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::thread& w : workers) w.join();
    for (std::uint64_t i = 0; i < block.size(); ++i) {
      if (block[i]) {
        csv << result_line(options.grid, run_of(block_start + i), *block[i], loop_block[i]) << '\n';
        ++done;
      } else {
        complete = false;
      }
    }
    if (!error.empty()) complete = false;  // a run's files could not be written
  }
  if (progress) progress({done, shard_runs});
  if (!complete) {
    csv << PARTIAL_MARK << ' ' << done << " of " << shard_runs << " runs finished\n";
  }
  csv.flush();
  return complete;
}

std::optional<std::string> merge_sweep_shards(const std::vector<fs::path>& shards, std::string& merged) {
  merged.clear();
  if (shards.empty()) return "give the shard files to merge";
  struct Shard {
    std::ifstream in;
    std::string name;
    std::uint64_t index = 0;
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
  std::sort(opened.begin(), opened.end(), [](const Shard& a, const Shard& b) { return a.index < b.index; });
  for (std::size_t s = 0; s < opened.size(); ++s) {
    if (opened[s].index != s) return "shard " + std::to_string(s) + "/" + std::to_string(count) + " is missing";
  }
  std::string output = identity + "\n" + header + "\n";
  // Run i is line i / count of shard i % count, so the shards interleave.
  for (std::uint64_t run = 0; run < runs; ++run) {
    Shard& shard = opened[run % count];
    std::string line;
    if (!std::getline(shard.in, line) || line.rfind(PARTIAL_MARK, 0) == 0) {
      return shard.name + ": the shard is partial or short (run " + std::to_string(run) + " is missing)";
    }
    if (line.substr(0, line.find(',')) != std::to_string(run)) {
      return shard.name + ": expected run " + std::to_string(run) + ", found '" + line.substr(0, 40) + "'";
    }
    output += line + "\n";
  }
  for (Shard& shard : opened) {
    std::string extra;
    if (std::getline(shard.in, extra)) return shard.name + ": more lines than its share of the runs";
  }
  merged = std::move(output);
  return std::nullopt;
}

}  // namespace stagesim
