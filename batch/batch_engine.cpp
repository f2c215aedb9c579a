#include "batch/batch_engine.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

namespace stagesim {
namespace {

// How one worker's finished runs leave it (duck-typed):
//   static constexpr bool HANDS_OVER        true: a run may finish on another
//                                           worker than the one that began its chunk
//   bool begin_chunk(std::uint64_t chunk)   false: too far ahead of the writer
//   void run_finished(std::uint64_t run, const SweepRunResult&)
//   void chunk_finished(std::uint64_t chunk)
//   void wait_for_room(std::uint64_t chunk) returns once begin_chunk may succeed or on a stop

// A run begun and not yet finished, with what its figures need.
struct RunInFlight {
  std::uint64_t run = 0;
  ParameterSet params;
  RunFiguresCollector collector;
  bool handed_over = false;  // its chunk is counted by the worker that began it
};

// Where workers of a batch leave runs part way for those that have none: a
// batch waits for its slowest worker, and the cores of one machine differ.
struct LaneMarket {
  struct Handed {
    RunInFlight flight;
    LaneHandover<BatchStepObserver> lane;
  };
  std::mutex mutex;
  std::condition_variable handed_wake;
  std::vector<Handed> handed;
  int waiting = 0;  // workers with no lanes, waiting for some
  int donors = 0;   // workers that would give lanes at their last look, or took a chunk since
  // The two counts, read without the lock at every look.
  std::atomic<int> waiting_now{0}, handed_now{0};
  std::atomic<std::uint64_t> runs_handed{0};
};

struct SharedWork {
  std::uint64_t run_count = 0;
  std::uint64_t chunk_runs = 1;
  std::uint64_t chunk_count = 0;
  std::atomic<std::uint64_t> next_chunk{0};
  const BatchEngine::ParametersOf* parameters_of = nullptr;
  std::span<const ParameterSet> runs;  // when no parameters_of
  const std::atomic<bool>* stop = nullptr;
  std::optional<double> target_mm;  // nothing: each response's final value
  std::atomic<bool> halted{false};  // the writer failed
  LaneMarket market;

  bool stopping() const {
    return stop->load(std::memory_order_relaxed) || halted.load(std::memory_order_relaxed);
  }
  std::optional<ParameterSet> parameters(std::uint64_t run) const {
    if (parameters_of) return (*parameters_of)(run);
    return runs[run];
  }
};

// Feeds one worker's lanes from the shared counter and collects each run's
// figures, a second pass where a run needs one.
template <class Output>
class WorkerSource {
 public:
  WorkerSource(SharedWork& work, Output& output) : work_(work), output_(output) {}
  ~WorkerSource() {
    if constexpr (HANDS_OVER) {
      std::lock_guard lock(work_.market.mutex);
      set_donor(false);
    }
  }
  WorkerSource(const WorkerSource&) = delete;
  WorkerSource& operator=(const WorkerSource&) = delete;

  // One round of lanes; returns false when stopped. A chunk taken but not
  // begun stays for the next round, after wait_for_room.
  bool run_round(const BatchLaneKernels& kernels, int lanes) {
    if (blocked_chunk_) {
      output_.wait_for_room(*blocked_chunk_);
      if (work_.stopping()) return false;
    }
    return run_lanes<BatchStepObserver>(lanes, kernels, *this);
  }
  bool exhausted() const { return exhausted_ && !blocked_chunk_; }
  bool holds_unfinished_runs() const { return !open_chunks_.empty() || !in_flight_.empty(); }

  std::optional<LaneJob> next_job() {
    if (!repeats_.empty()) {
      const std::uint64_t run = repeats_.back();
      repeats_.pop_back();
      return LaneJob{run, find(run).params};
    }
    if (next_run_ == chunk_end_ && !(may_take_chunk() && take_chunk())) return std::nullopt;
    std::optional<ParameterSet> params = work_.parameters(next_run_);
    if (!params) {
      work_.halted = true;  // the caller could not give the run: nothing more is started
      return std::nullopt;
    }
    const std::uint64_t run = next_run_++;
    RunInFlight& flight = in_flight_.emplace_back();
    flight.run = run;
    flight.params = *params;
    flight.collector.restart(work_.target_mm);
    return LaneJob{run, flight.params};
  }
  BatchStepObserver<double> start_observer(const LaneJob& job) {
    return find(job.tag).collector.start(job.params);
  }
  // Rows only end a run early once it has diverged; when it diverged is
  // kept from its first sample, so a later look gives the same result.
  static constexpr bool TAKES_ROWS = false;
  bool accept_row(std::uint64_t, const ResultRow&, const BatchStepObserver<double>& figures) {
    return !diverged(figures);
  }
  void finished(std::uint64_t run, const RunContext& end, const BatchStepObserver<double>& figures) {
    RunInFlight& flight = find(run);
    if (flight.collector.end_pass(flight.params, end, figures)) {
      repeats_.push_back(run);
      return;
    }
    output_.run_finished(run, flight.collector.result());
    let_go(flight);
  }
  bool stop_requested() const { return work_.stopping(); }

  // Runs move only where their results need no order.
  static constexpr bool HANDS_OVER = Output::HANDS_OVER;
  int lanes_to_hand_over(int busy, std::int64_t clock, std::int64_t steps_left) {
    if (clock >= MORE_CHUNKS_STEPS) more_chunks_ = true;
    LaneMarket& market = work_.market;
    const bool donor = gives_lanes(busy, clock, steps_left);
    if (donor == donor_ && (!donor || market.waiting_now.load(std::memory_order_relaxed) == 0)) {
      return 0;
    }
    std::lock_guard lock(market.mutex);
    set_donor(donor);
    // Lanes already given away and not yet taken serve the one waiting.
    if (!donor || market.waiting == 0 || !market.handed.empty()) return 0;
    return busy / 2;
  }
  void hand_over(LaneHandover<BatchStepObserver>&& lane) {
    RunInFlight& flight = find(lane.tag);
    LaneMarket& market = work_.market;
    {
      std::lock_guard lock(market.mutex);
      market.handed.push_back({flight, std::move(lane)});
      market.handed_now.store(static_cast<int>(market.handed.size()));
      market.handed_wake.notify_all();
    }
    market.runs_handed.fetch_add(1, std::memory_order_relaxed);
    let_go(flight);
  }
  std::optional<LaneHandover<BatchStepObserver>> take_over(int busy) {
    LaneMarket& market = work_.market;
    const bool wait = busy == 0;
    // Runs given for a worker that waits are left to it: in the lanes of one
    // still at work they would take a wider kernel, and its own runs would
    // go slower too (on a narrow divider twice as slow from four to five).
    if (!wait && (market.handed_now.load(std::memory_order_relaxed) == 0 ||
                  market.waiting_now.load(std::memory_order_relaxed) > 0)) {
      return std::nullopt;
    }
    std::unique_lock lock(market.mutex);
    if (wait) {
      set_donor(false);  // nobody waits for lanes from one that waits
      market.waiting_now.store(++market.waiting);
      // Not the caller's stop flag: a worker with no runs may come here after
      // its batch has returned. Donors look for a stop and then leave.
      market.handed_wake.wait(lock, [&] { return !market.handed.empty() || market.donors == 0; });
      market.waiting_now.store(--market.waiting);
    }
    if (market.handed.empty()) return std::nullopt;
    LaneMarket::Handed handed = std::move(market.handed.back());
    market.handed.pop_back();
    market.handed_now.store(static_cast<int>(market.handed.size()));
    lock.unlock();
    handed.flight.handed_over = true;
    in_flight_.push_back(std::move(handed.flight));
    return std::move(handed.lane);
  }

 private:
  RunInFlight& find(std::uint64_t run) {
    return *std::find_if(in_flight_.begin(), in_flight_.end(),
                         [run](const RunInFlight& f) { return f.run == run; });
  }
  // Where chunks are narrower than the lanes (a batch of few runs for its
  // threads), a worker begins with one, so that every thread has runs; one
  // still left after a while goes to free lanes, as a thread that should
  // have taken it started late (the system may start a woken thread on a
  // busy core). Where runs move, it can then take lanes back from them.
  static constexpr std::int64_t MORE_CHUNKS_STEPS = 4 * LOOK_STEPS;
  // Whether half of this worker's lanes would go to one that has none: many,
  // or a few whose runs have more than 1/BEHIND_SHARE of the steps taken
  // still to go. Where the divider is narrow (Zen 1's), two lanes take two
  // thirds of four's time, and a slow core's four runs hold up the batch.
  static constexpr std::int64_t BEHIND_SHARE = 8;
  static bool gives_lanes(int busy, std::int64_t clock, std::int64_t steps_left) {
    return busy > FEW_LANES || (busy > 2 && steps_left * BEHIND_SHARE > clock);
  }
  bool may_take_chunk() const {
    return !HANDS_OVER || more_chunks_ || in_flight_.empty();
  }
  // A run this worker no longer holds: finished, or handed over.
  void let_go(RunInFlight& flight) {
    const std::uint64_t chunk = flight.run / work_.chunk_runs;
    const bool counted_here = !flight.handed_over;
    if (&flight != &in_flight_.back()) flight = std::move(in_flight_.back());
    in_flight_.pop_back();
    if (!counted_here) return;
    auto open = std::find_if(open_chunks_.begin(), open_chunks_.end(),
                             [chunk](const auto& c) { return c.first == chunk; });
    if (--open->second == 0) {
      *open = open_chunks_.back();
      open_chunks_.pop_back();
      output_.chunk_finished(chunk);
    }
  }
  // Under the market's lock.
  void set_donor(bool donor) {
    if (donor == donor_) return;
    donor_ = donor;
    LaneMarket& market = work_.market;
    market.donors += donor ? 1 : -1;
    if (market.donors == 0) market.handed_wake.notify_all();
  }
  bool take_chunk() {
    std::uint64_t chunk;
    if (blocked_chunk_) {
      chunk = *blocked_chunk_;
    } else {
      if (exhausted_) return false;
      chunk = work_.next_chunk.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= work_.chunk_count) {
        exhausted_ = true;
        return false;
      }
    }
    if (!output_.begin_chunk(chunk)) {
      blocked_chunk_ = chunk;
      return false;
    }
    blocked_chunk_.reset();
    next_run_ = chunk * work_.chunk_runs;
    chunk_end_ = std::min(work_.run_count, next_run_ + work_.chunk_runs);
    open_chunks_.emplace_back(chunk, static_cast<int>(chunk_end_ - next_run_));
    if constexpr (HANDS_OVER) {
      // One that may give lanes from now until its next look says otherwise,
      // so that a worker with none does not give up on it in between. At a
      // chunk's start its runs have every step still to go: no clock yet.
      const std::int64_t no_steps_taken = 0, steps_to_go = 1;
      const int runs_held = static_cast<int>(in_flight_.size() + (chunk_end_ - next_run_));
      if (gives_lanes(runs_held, no_steps_taken, steps_to_go)) {
        std::lock_guard lock(work_.market.mutex);
        set_donor(true);
      }
    }
    return true;
  }

  SharedWork& work_;
  Output& output_;
  std::uint64_t next_run_ = 0, chunk_end_ = 0;
  bool exhausted_ = false;
  bool donor_ = false;
  bool more_chunks_ = false;
  std::optional<std::uint64_t> blocked_chunk_;
  std::vector<RunInFlight> in_flight_;
  std::vector<std::uint64_t> repeats_;
  std::vector<std::pair<std::uint64_t, int>> open_chunks_;  // chunk, runs not finished
};

// Returns whether it stopped with runs of its chunks unfinished.
template <class Output>
bool work_until_done(SharedWork& work, Output& output, const BatchLaneKernels& kernels,
                     int lanes) {
  WorkerSource<Output> source(work, output);
  while (source.run_round(kernels, lanes) && !source.exhausted() && !work.stopping()) {
  }
  return source.holds_unfinished_runs();
}

// The reorder window between the workers and the writer: a ring of chunk
// texts, each owned by the worker that began it until it is finished. Chunks
// are short (a few microseconds of work each for short runs), so the window
// is kept with atomics alone: a lock per chunk would serialise the workers.
struct OrderedWindow {
  struct Slot {
    std::uint64_t begun = NONE;                 // written by the chunk's worker only
    std::atomic<std::uint64_t> finished{NONE};  // the chunk whose text is complete
    std::vector<std::string> lines;
    std::vector<char> line_done;
  };
  static constexpr std::uint64_t NONE = ~std::uint64_t{0};
  std::vector<Slot> slots;
  std::atomic<std::uint64_t> chunks_written{0};
  std::atomic<bool> writer_gone{false};
  // Sleepers say so first, so that a wake-up costs a lock only when someone
  // sleeps (the standard's atomic wait spins on sched_yield instead).
  std::mutex mutex;
  std::condition_variable writer_wake, room_wake;
  std::atomic<bool> writer_sleeps{false};
  std::atomic<int> room_sleepers{0};

  explicit OrderedWindow(std::size_t size) : slots(size) {}
  void wake_writer() {
    if (writer_sleeps.load()) {
      std::lock_guard lock(mutex);
      writer_wake.notify_one();
    }
  }
  void wake_room_sleepers() {
    if (room_sleepers.load() > 0) {
      std::lock_guard lock(mutex);
      room_wake.notify_all();
    }
  }
};

struct WindowOutput {
  static constexpr bool HANDS_OVER = false;
  SharedWork& work;
  OrderedWindow& window;
  const BatchEngine::FormatLine& format_line;

  OrderedWindow::Slot& slot_of(std::uint64_t chunk) {
    return window.slots[chunk % window.slots.size()];
  }
  bool has_room(std::uint64_t chunk) const {
    return chunk < window.chunks_written.load() + window.slots.size();
  }
  bool begin_chunk(std::uint64_t chunk) {
    // The slot's last chunk was written before chunks_written passed it, so
    // no one else touches it now.
    if (!has_room(chunk) || window.writer_gone.load()) return false;
    OrderedWindow::Slot& slot = slot_of(chunk);
    const std::size_t runs = std::min(work.run_count - chunk * work.chunk_runs, work.chunk_runs);
    slot.lines.resize(runs);
    slot.line_done.assign(runs, 0);
    slot.begun = chunk;
    return true;
  }
  void run_finished(std::uint64_t run, const SweepRunResult& result) {
    OrderedWindow::Slot& slot = slot_of(run / work.chunk_runs);
    const std::size_t at = run % work.chunk_runs;
    slot.lines[at].clear();
    format_line(run, result, slot.lines[at]);
    slot.line_done[at] = 1;
  }
  void chunk_finished(std::uint64_t chunk) {
    slot_of(chunk).finished.store(chunk);
    window.wake_writer();
  }
  void wait_for_room(std::uint64_t chunk) {
    std::unique_lock lock(window.mutex);
    ++window.room_sleepers;
    // A stop set by a signal handler cannot notify: it is looked at now and then.
    while (!has_room(chunk) && !window.writer_gone.load() && !work.stopping()) {
      window.room_wake.wait_for(lock, std::chrono::milliseconds(20));
    }
    --window.room_sleepers;
  }
};

std::uint64_t chunk_count_of(std::uint64_t runs, std::uint64_t chunk_runs) {
  return (runs + chunk_runs - 1) / chunk_runs;
}

// A batch waits for its slowest thread: where the lanes' width would leave
// threads without runs, chunks of FEW_LANES (which take about the time of
// one run) give more threads a share; a width between the two costs as much
// as the whole.
std::uint64_t batch_chunk_runs(std::uint64_t runs, int jobs, int lanes) {
  const auto few = static_cast<std::uint64_t>(std::min(FEW_LANES, lanes));
  const auto width = static_cast<std::uint64_t>(lanes);
  return chunk_count_of(runs, width) < static_cast<std::uint64_t>(jobs) ? few : width;
}

}  // namespace

BatchEngine::BatchEngine(const BatchEngineOptions& options)
    : kernels_(options.kernels ? options.kernels : &best_lane_kernels()),
      lanes_(std::clamp(options.lanes == DEFAULT_LANES ? kernels_->default_lanes : options.lanes, 1,
                        MAX_LANES)) {
  const int jobs = std::clamp(options.jobs, 1, MAX_BATCH_JOBS);
  workers_.reserve(jobs);
  try {
    for (int i = 0; i < jobs; ++i) {
      std::condition_variable& posted = i == jobs - 1 ? last_task_posted_ : task_posted_;
      workers_.emplace_back([this, i, &posted] { worker_loop(i, posted); });
    }
  } catch (...) {
    close_workers();  // those started must end before their joins
    throw;
  }
}

// A plain condition variable and a flag, not jthread's stop tokens: the
// stop-token wait hung now and then under MinGW's threads.
BatchEngine::~BatchEngine() { close_workers(); }

void BatchEngine::close_workers() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  posted_now_.fetch_add(1);
  task_posted_.notify_all();
  last_task_posted_.notify_one();
}

void BatchEngine::worker_loop(int index, std::condition_variable& posted) {
  std::uint64_t seen = 0;
  bool took_part = false;
  std::unique_lock lock(mutex_);
  while (true) {
    if (took_part && generation_ == seen && !closing_) {
      // A worker that has just finished stays on its core a while: the next
      // batch of a tune comes within a few hundred microseconds, and a
      // virtual CPU let go idle may take milliseconds to run a woken thread.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + WAKE_SPIN;
      while (posted_now_.load() == seen && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
    }
    posted.wait(lock, [&] { return (generation_ != seen && index < task_->workers) || closing_; });
    if (closing_) return;
    seen = generation_;
    took_part = true;
    const std::shared_ptr<PostedTask> task = task_;
    lock.unlock();
    task->run(index);
    lock.lock();
    if (--task->running == 0) task_done_.notify_all();
  }
}

void BatchEngine::post_task(const std::shared_ptr<PostedTask>& task, int workers) {
  {
    std::lock_guard lock(mutex_);
    task->workers = workers;
    task->running = workers;
    task_ = task;
    ++generation_;
    posted_now_.store(generation_);
  }
  task_posted_.notify_all();
  if (workers == jobs()) last_task_posted_.notify_one();
}

void BatchEngine::wait_for_workers(const PostedTask& task) {
  std::unique_lock lock(mutex_);
  task_done_.wait(lock, [&] { return task.running == 0; });
}

namespace {

// A batch's state, shared with workers that may look at it late.
struct BatchJob {
  SharedWork work;
  const BatchEngine::AfterRun* after_run = nullptr;
  std::vector<std::optional<SweepRunResult>> results;
  std::atomic<std::uint64_t> runs_finished{0};
  std::mutex mutex;
  std::condition_variable all_finished;
};

// Results straight into their places, counted run by run: a run may finish
// on another worker than the one that began its chunk.
struct ResultsOutput {
  static constexpr bool HANDS_OVER = true;
  BatchJob& job;
  bool begin_chunk(std::uint64_t) { return true; }
  void run_finished(std::uint64_t run, const SweepRunResult& result) {
    job.results[run] = result;
    if (*job.after_run) (*job.after_run)(run);
    if (job.runs_finished.fetch_add(1) + 1 == job.work.run_count) {
      std::lock_guard lock(job.mutex);
      job.all_finished.notify_all();
    }
  }
  void chunk_finished(std::uint64_t) {}
  void wait_for_room(std::uint64_t) {}
};

}  // namespace

std::vector<std::optional<SweepRunResult>> BatchEngine::run_batch(
    std::span<const ParameterSet> runs, const std::atomic<bool>& stop,
    std::optional<double> target_mm, const AfterRun& after_run) {
  auto job = std::make_shared<BatchJob>();
  job->after_run = &after_run;
  SharedWork& work = job->work;
  work.run_count = runs.size();
  work.chunk_runs = batch_chunk_runs(runs.size(), jobs(), lanes_);
  work.chunk_count = chunk_count_of(runs.size(), work.chunk_runs);
  work.runs = runs;
  work.stop = &stop;
  work.target_mm = target_mm;
  job->results.resize(runs.size());
  auto run_chunks = [job, this](int) {
    ResultsOutput output{*job};
    // A worker whose runs all finished must not touch the caller's stop
    // flag: the caller may have returned. One that stopped with runs
    // unfinished is waited for.
    if (work_until_done(job->work, output, *kernels_, lanes_)) {
      std::lock_guard lock(job->mutex);
      job->all_finished.notify_all();
    }
  };
  // A small batch is answered on the calling thread alone: waking a worker
  // costs tens of microseconds, the time of some 65,536 lane steps.
  std::uint64_t total_steps = 0;
  for (const ParameterSet& p : runs) total_steps += static_cast<std::uint64_t>(std::max(0, p.step_count));
  std::shared_ptr<PostedTask> task;
  if (jobs() > 1 && work.chunk_count > 1 && total_steps >= static_cast<std::uint64_t>(STOP_CHECK_STEPS)) {
    task = std::make_shared<PostedTask>();
    task->run = run_chunks;
    // The calling thread is one of the jobs: -j N means N threads at work,
    // and no more take part than there are chunks.
    const auto threads = std::min<std::uint64_t>(work.chunk_count, static_cast<std::uint64_t>(jobs()));
    post_task(task, static_cast<int>(threads) - 1);
  }
  run_chunks(-1);
  {
    // The chunks taken by others finish; workers that found none left are
    // not waited for.
    std::unique_lock lock(job->mutex);
    job->all_finished.wait(lock, [&] {
      return job->runs_finished.load() == work.run_count || work.stopping();
    });
  }
  // Stopped workers leave their runs unfinished: wait until none writes.
  if (task && job->runs_finished.load() != work.run_count) wait_for_workers(*task);
  runs_handed_over_ += work.market.runs_handed.load();
  return std::move(job->results);
}

StreamOutcome BatchEngine::stream(std::uint64_t run_count, const ParametersOf& parameters_of,
                                  const FormatLine& format_line, const WriteText& write,
                                  const Progress& progress, const std::atomic<bool>& stop,
                                  std::optional<double> target_mm) {
  SharedWork work;
  work.run_count = run_count;
  work.chunk_runs = static_cast<std::uint64_t>(lanes_);
  work.chunk_count = chunk_count_of(run_count, work.chunk_runs);
  work.parameters_of = &parameters_of;
  work.stop = &stop;
  work.target_mm = target_mm;
  // Room for every worker to run a few chunks ahead of the slowest one.
  OrderedWindow window(static_cast<std::size_t>(jobs()) * 4 + 16);
  WindowOutput output{work, window, format_line};
  auto task = std::make_shared<PostedTask>();
  task->run = [&](int) {
    work_until_done(work, output, *kernels_, lanes_);
    window.wake_writer();  // so the writer sees a stop as soon as the workers do
  };
  post_task(task, jobs());

  StreamOutcome outcome;
  // Texts go out in large writes, and whenever the writer would wait. Runs
  // count as written once their text is: a halt drops what is pending.
  std::string pending;
  std::uint64_t pending_runs = 0;
  auto flush_pending = [&] {
    if (!pending.empty() && !work.halted) {
      if (write(pending)) {
        outcome.runs_written += pending_runs;
      } else {
        work.halted = true;
      }
    }
    pending.clear();
    pending_runs = 0;
  };
  auto take_lines = [&](OrderedWindow::Slot& slot) {
    for (std::size_t i = 0; i < slot.lines.size(); ++i) {
      if (!slot.line_done[i]) continue;
      pending += slot.lines[i];
      ++pending_runs;
    }
    if (pending.size() >= (1 << 18)) flush_pending();
  };
  auto last_progress = std::chrono::steady_clock::now();
  std::uint64_t chunk = 0;
  while (chunk < work.chunk_count && !work.stopping()) {
    OrderedWindow::Slot& slot = window.slots[chunk % window.slots.size()];
    if (slot.finished.load() != chunk) {
      bool woken;
      {
        std::unique_lock lock(window.mutex);
        window.writer_sleeps = true;
        // Woken by the chunk's worker; a stop set by a signal handler reaches
        // here through the workers, which look for it every few thousand steps.
        woken = window.writer_wake.wait_for(lock, std::chrono::milliseconds(100), [&] {
          return slot.finished.load() == chunk || work.stopping();
        });
        window.writer_sleeps = false;
      }
      // What is written reaches the file within the timeout, in few writes.
      if (!woken) flush_pending();
      continue;
    }
    take_lines(slot);
    window.chunks_written.store(++chunk);
    window.wake_room_sleepers();
    if (progress && std::chrono::steady_clock::now() - last_progress > std::chrono::milliseconds(200)) {
      flush_pending();
      last_progress = std::chrono::steady_clock::now();
      progress(outcome.runs_written);
    }
  }
  {
    std::lock_guard lock(window.mutex);
    window.writer_gone = true;
    window.room_wake.notify_all();
  }
  wait_for_workers(*task);
  if (chunk < work.chunk_count && !work.halted) {
    // Stopped: the finished runs of the chunks begun, in order.
    for (std::uint64_t c = chunk; c < chunk + window.slots.size(); ++c) {
      OrderedWindow::Slot& slot = window.slots[c % window.slots.size()];
      if (slot.begun == c) take_lines(slot);
    }
  }
  flush_pending();
  outcome.complete = chunk == work.chunk_count && !work.halted;
  if (progress) progress(outcome.runs_written);
  return outcome;
}

}  // namespace stagesim
