#pragma once

// A whole sweep: the grid's runs in worker threads, each worker advancing a
// batch of runs in lanes, and one CSV line per run written in grid order
// whatever the number of workers.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "batch/batch_engine.h"
#include "batch/sweep_grid.h"
#include "data_files/parameter_set.h"

namespace stagesim {

struct SweepOptions {
  ParameterSet base;
  SweepGrid grid;
  int jobs = 1;
  int lanes_per_job = DEFAULT_LANES;
  std::optional<std::filesystem::path> tables_dir;  // run_000123.txt and .xls for every run
  std::uint64_t shard_index = 0;                    // runs shard_index, +shard_count, ...
  std::uint64_t shard_count = 1;
  bool sharded = false;  // the first line names the shard, so that --merge takes it: 0/1 too
  std::optional<double> target_mm;  // nothing: each response's final value
  std::string csv_name = "the sweep's CSV";  // for messages
};

struct SweepProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// The runs of a sweep whose first step's kick does the work
// (first_step_kick_a), for the one line that says so.
struct FirstStepKicks {
  std::uint64_t kicked_runs = 0;
  std::uint64_t runs_written = 0;
  double largest_a = 0;
  std::uint64_t largest_run = 0;  // the first run of the largest kick
  // first_step_kicks_line of them; nothing when no run kicked.
  std::optional<std::string> line() const;
};

// Writes the CSV of the sweep to csv. progress is called now and then from
// the calling thread. When stop is set, the runs finished so far are written
// in order, then a line that says the file is partial; complete says whether
// every run is in. On failure (a table or the CSV could not be written) the
// sweep stops early and the result is one line naming the file and the reason.
// kicks, when given, gets the runs written whose first step kicks.
std::optional<std::string> run_sweep(const SweepOptions& options, std::ostream& csv,
                                     const std::function<void(const SweepProgress&)>& progress,
                                     const std::atomic<bool>& stop, bool& complete,
                                     FirstStepKicks* kicks = nullptr);

// The identity of a sweep: its parameters and axes, for refusing to merge
// shards of different sweeps.
std::string sweep_fingerprint(const SweepOptions& options);

// Joins shard CSVs into the CSV the whole sweep would have written, a line
// at a time as it reads them, so that no more than a line of each is held
// (merged_name names merged for messages). On failure, why. The shards'
// first lines are checked before anything is written; a shard found short or
// damaged later leaves merged cut short, unless check_first, which reads the
// shards twice, checked to the end before the first line is written (for an
// output that cannot be taken back).
std::optional<std::string> merge_sweep_shards(const std::vector<std::filesystem::path>& shards,
                                              std::ostream& merged, const std::string& merged_name,
                                              bool check_first);

}  // namespace stagesim
