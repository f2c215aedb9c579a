#pragma once

// The batch engine: a pool of workers that lives as long as its user. Runs
// are handed out from one counter in chunks of a lane width; each worker
// advances its runs in lanes and formats its own results; a bounded window
// hands them back in run order. A batch whose results come back together
// instead may come in narrower chunks, so that every thread has runs, and
// its workers take lanes from each other part way through runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "batch/lane_kernels.h"
#include "batch/sweep_engine.h"
#include "data_files/parameter_set.h"

namespace stagesim {

// More workers than this is a mistake, not a machine.
inline constexpr int MAX_BATCH_JOBS = 1024;

// Lanes: as many runs side by side in one worker as the kernels' variant
// steps fastest (its default_lanes), which differs with the width of its
// vectors (bench/, the README's Performance section).
inline constexpr int DEFAULT_LANES = 0;

struct BatchEngineOptions {
  int jobs = 1;                               // worker threads
  int lanes = DEFAULT_LANES;                  // runs side by side in one worker; 0: the default
  const BatchLaneKernels* kernels = nullptr;  // nullptr: the fastest this CPU has
};

struct StreamOutcome {
  std::uint64_t runs_written = 0;  // runs whose text write() took
  bool complete = false;
};

// One call at a time: a BatchEngine is used by one thread.
class BatchEngine {
 public:
  // Starts the workers; throws std::system_error when a thread cannot be made.
  explicit BatchEngine(const BatchEngineOptions& options);
  ~BatchEngine();
  BatchEngine(const BatchEngine&) = delete;
  BatchEngine& operator=(const BatchEngine&) = delete;

  int jobs() const { return static_cast<int>(workers_.size()); }
  // Runs that went on in another worker's lanes part way, over every batch:
  // a batch's workers that have finished take lanes from those still busy.
  std::uint64_t runs_handed_over() const { return runs_handed_over_; }

  // The results of runs, in their order; the calling thread works in place
  // of one of the workers, so no more than jobs() threads run at once. When
  // stop is set, returns early with the unfinished runs left empty. The
  // figures are taken against target_mm, or without one against each
  // response's final value, which takes every run twice. after_run, when
  // given, is called with a run's index on the thread that finished it, once
  // its result is in place: the caller's own work of each run, spread over
  // the workers as the runs are (distinct runs may be called at once).
  using AfterRun = std::function<void(std::uint64_t run)>;
  std::vector<std::optional<SweepRunResult>> run_batch(
      std::span<const ParameterSet> runs, const std::atomic<bool>& stop,
      std::optional<double> target_mm = std::nullopt, const AfterRun& after_run = nullptr);

  // Runs 0 .. run_count-1: format_line makes each run's text on a worker, and
  // write gets the texts in run order on the calling thread, a chunk at a
  // time (false from write stops the stream). progress gets the runs written
  // now and then. When stopped, every finished run is still written, in order.
  // Nothing from parameters_of ends the stream, as a failed write does.
  using ParametersOf = std::function<std::optional<ParameterSet>(std::uint64_t run)>;
  using FormatLine = std::function<void(std::uint64_t run, const SweepRunResult&, std::string& text)>;
  using WriteText = std::function<bool(const std::string& text)>;
  using Progress = std::function<void(std::uint64_t runs_written)>;
  StreamOutcome stream(std::uint64_t run_count, const ParametersOf& parameters_of,
                       const FormatLine& format_line, const WriteText& write,
                       const Progress& progress, const std::atomic<bool>& stop,
                       std::optional<double> target_mm = std::nullopt);

 private:
  // A task for every worker, owned jointly, since a worker may come to it
  // after its poster has stopped waiting (run_batch waits for its chunks, not
  // for workers that found none left).
  struct PostedTask {
    std::function<void(int)> run;
    int workers = 0;  // workers 0 .. workers-1 take part
    int running = 0;  // of them, those not yet returned from it; guarded by mutex_
  };
  // Wakes the workers the task needs. A batch's calling thread takes the
  // last worker's place, and that worker waits apart, so a batch never wakes
  // it: woken for nothing, it takes a core for a moment, and the system may
  // then start a needed worker on a busy core, where it waits a millisecond
  // or more before it moves.
  void post_task(const std::shared_ptr<PostedTask>& task, int workers);
  void wait_for_workers(const PostedTask& task);
  void worker_loop(int index, std::condition_variable& posted);
  void close_workers();

  const BatchLaneKernels* kernels_;
  int lanes_;
  std::uint64_t runs_handed_over_ = 0;
  std::mutex mutex_;
  std::condition_variable task_posted_;       // for all workers but the last
  std::condition_variable last_task_posted_;  // for the last
  std::condition_variable task_done_;
  std::shared_ptr<PostedTask> task_;
  std::uint64_t generation_ = 0;
  // generation_ as the workers may read it without the lock, and bumped on
  // closing, so that a worker that spins for the next task sees either.
  std::atomic<std::uint64_t> posted_now_{0};
  static constexpr std::chrono::microseconds WAKE_SPIN{1000};
  bool closing_ = false;  // guarded by mutex_
  std::vector<std::jthread> workers_;
};

}  // namespace stagesim
