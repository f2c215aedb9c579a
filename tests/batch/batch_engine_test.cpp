#include "batch/batch_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/figures_match.h"
#include "tests/support/mixed_runs.h"

namespace stagesim {
namespace {

using testing::same_bits;

void expect_single_run_results(const std::vector<ParameterSet>& runs,
                               const std::vector<std::optional<SweepRunResult>>& results,
                               std::optional<double> target_mm, const std::string& where) {
  ASSERT_EQ(results.size(), runs.size()) << where;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << "run " << i << ", " << where;
    const SweepRunResult single = single_run_result(runs[i], target_mm);
    ASSERT_EQ(results[i]->diverged, single.diverged) << "run " << i << ", " << where;
    if (single.diverged) {
      EXPECT_TRUE(same_bits(results[i]->divergence.at_s, single.divergence.at_s)) << "run " << i;
      EXPECT_EQ(results[i]->divergence.reason, single.divergence.reason) << "run " << i;
    } else {
      EXPECT_EQ(testing::figure_difference(results[i]->figures, single.figures), "")
          << "run " << i << ", " << where;
    }
  }
}

// With a target (one pass) and without (the final values found first).
TEST(BatchEngine, ABatchGivesEachRunsSingleRunFiguresWhateverTheJobsAndLanes) {
  std::vector<ParameterSet> runs = testing::mixed_runs();
  // Enough runs that every worker takes chunks, in an order of mixed lengths.
  for (int copy = 0; copy < 3; ++copy) {
    for (std::size_t i = 0; i < 43; ++i) runs.push_back(runs[(i * 7 + copy) % 43]);
  }
  const std::atomic<bool> stop{false};
  for (const BatchLaneKernels& kernels : supported_lane_kernels()) {
    for (const auto& [jobs, lanes] : {std::pair{1, 1}, {1, 16}, {3, 5}, {4, 16}}) {
      BatchEngine engine(BatchEngineOptions{jobs, lanes, &kernels});
      const std::string where = std::string(kernels.name) + ", " + std::to_string(jobs) +
                                " jobs, " + std::to_string(lanes) + " lanes";
      for (const std::optional<double> target_mm : {std::optional<double>(), std::optional(0.0)}) {
        expect_single_run_results(runs, engine.run_batch(runs, stop, target_mm), target_mm,
                                  where + (target_mm ? ", target 0" : ", no target"));
      }
    }
  }
}

// -j N is N threads at work: the caller takes one worker's place.
TEST(BatchEngine, ABatchRunsOnNoMoreThreadsThanItsJobs) {
  std::vector<ParameterSet> runs;
  for (int copy = 0; copy < 8; ++copy) {
    for (const ParameterSet& p : testing::mixed_runs()) runs.push_back(p);
  }
  for (const int jobs : {1, 2, 3}) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    const BatchEngine::AfterRun note_thread = [&](std::uint64_t) {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    };
    BatchEngine engine(BatchEngineOptions{jobs, 1, nullptr});
    engine.run_batch(runs, std::atomic<bool>{false}, 0.0, note_thread);
    EXPECT_LE(threads.size(), static_cast<std::size_t>(jobs)) << jobs << " jobs";
    if (jobs == 1) {
      EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
    }
  }
}

// Sixteen runs on three threads of eight lanes: two chunks of the width would
// leave the third thread without runs, so the chunks narrow and it has some.
TEST(BatchEngine, ABatchTooSmallForChunksOfItsWidthOnEveryThreadReachesThemAll) {
  const std::vector<ParameterSet> mixed = testing::mixed_runs();
  std::vector<ParameterSet> runs;
  for (int i = 0; i < 16; ++i) {
    ParameterSet p = mixed[3 * (i % 8)];
    p.step_count = 100'000;
    runs.push_back(p);
  }
  const std::atomic<bool> stop{false};
  BatchEngine engine(BatchEngineOptions{3, 8, nullptr});
  std::size_t most_threads = 0;
  // A worker woken late on a loaded machine may find the runs all taken or
  // done: the batch is tried again.
  for (int attempt = 0; attempt < 100 && most_threads < 3; ++attempt) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    engine.run_batch(runs, stop, 0.0, [&](std::uint64_t) {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    most_threads = std::max(most_threads, threads.size());
  }
  EXPECT_EQ(most_threads, 3u);
}

// A chunk of eight one-step runs, then one of eight long runs: whoever took
// the first is done at once and waits for lanes of the second. The long runs
// are of the angle feedback, which none of them leaves before its end (an
// early end would narrow the batch below what it gives away); the last may
// be the runaway, which needs a second pass without a target.
std::vector<ParameterSet> short_then_long_runs(bool with_runaway) {
  const std::vector<ParameterSet> mixed = testing::mixed_runs();
  std::vector<ParameterSet> runs;
  for (int i = 0; i < 8; ++i) {
    ParameterSet p = mixed[i];
    p.step_count = 1;
    runs.push_back(p);
  }
  for (int i = 0; i < 8; ++i) {
    ParameterSet p = i == 7 && with_runaway ? mixed[40] : mixed[3 * i];
    // Some with the model options, whose delayed currents go along.
    if (i % 2 == 1 && i < 7) p = testing::with_options_case(p, 7 + 8 * i);
    p.step_count = 200'000 + 1'000 * i;
    runs.push_back(p);
  }
  return runs;
}

// Workers that finish first take lanes of one still busy, part way through
// its runs, which must go on exactly as they would have: with a target and
// without (where a run handed over in its first pass needs a second).
TEST(BatchEngine, RunsHandedOverPartWayKeepTheirSingleRunFigures) {
  const std::vector<ParameterSet> runs = short_then_long_runs(true);
  const std::optional<double> targets[] = {std::nullopt, 0.0};
  const std::atomic<bool> stop{false};
  BatchEngine engine(BatchEngineOptions{2, 8, nullptr});
  // The other worker may wake only once the long runs are done (a loaded
  // machine): then nothing is handed over, and the batch is tried again.
  for (int attempt = 0; attempt < 100 && engine.runs_handed_over() == 0; ++attempt) {
    const std::optional<double> target_mm = targets[attempt % 2];
    expect_single_run_results(runs, engine.run_batch(runs, stop, target_mm), target_mm,
                              "attempt " + std::to_string(attempt));
    if (HasFailure()) return;
  }
  EXPECT_GT(engine.runs_handed_over(), 0u);
}

// Four long runs on one worker, the other's four short ones done at once:
// four lanes are no more than a default tune's share of a thread, and the
// idle worker takes half of them part way, with their single-run figures.
TEST(BatchEngine, FourRunsFarBehindGiveHalfToTheWorkerWithNone) {
  const std::vector<ParameterSet> mixed = testing::mixed_runs();
  std::vector<ParameterSet> runs;
  for (int i = 0; i < 8; ++i) {
    ParameterSet p = mixed[3 * i];
    p.step_count = i < 4 ? 1 : 200'000 + 1'000 * i;
    runs.push_back(p);
  }
  const std::atomic<bool> stop{false};
  BatchEngine engine(BatchEngineOptions{2, 8, nullptr});
  for (int attempt = 0; attempt < 100 && engine.runs_handed_over() == 0; ++attempt) {
    expect_single_run_results(runs, engine.run_batch(runs, stop, 0.0), 0.0,
                              "attempt " + std::to_string(attempt));
    if (HasFailure()) return;
  }
  EXPECT_GT(engine.runs_handed_over(), 0u);
}

// A stop once the first long run is done, while the others run on both
// workers: the batch returns, with the unfinished runs left empty.
TEST(BatchEngine, AStopEndsABatchWhoseRunsWereHandedOver) {
  const std::vector<ParameterSet> runs = short_then_long_runs(false);
  BatchEngine engine(BatchEngineOptions{2, 8, nullptr});
  for (int attempt = 0; attempt < 100 && engine.runs_handed_over() == 0; ++attempt) {
    std::atomic<bool> stop{false};
    const auto results = engine.run_batch(runs, stop, 0.0, [&](std::uint64_t run) {
      if (run >= 8) stop = true;
    });
    ASSERT_EQ(results.size(), runs.size());
    const auto finished =
        std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
    EXPECT_GE(finished, 9) << "the short runs and the first long one";
    EXPECT_LT(finished, 16) << "the long runs end at different steps";
  }
  EXPECT_GT(engine.runs_handed_over(), 0u);
}

TEST(BatchEngine, MarksDivergedRuns) {
  const std::vector<ParameterSet> runs = testing::mixed_runs();
  BatchEngine engine(BatchEngineOptions{2, 16, nullptr});
  const auto results = engine.run_batch(runs, std::atomic<bool>{false});
  const SweepRunResult& unstable = *results.at(runs.size() - 2);
  ASSERT_TRUE(unstable.diverged) << "a gain far past stability";
  EXPECT_EQ(unstable.divergence.reason, DivergenceReason::beyond_limit);
  EXPECT_GT(unstable.divergence.at_s, 0);
  const SweepRunResult& massless = *results.at(runs.size() - 1);
  ASSERT_TRUE(massless.diverged) << "a zero mass";
  EXPECT_EQ(massless.divergence.reason, DivergenceReason::non_finite);
  EXPECT_EQ(massless.divergence.at_s, 1e-5) << "from the first step";
  EXPECT_FALSE(results.at(4)->diverged);
}

TEST(BatchEngine, TheSamePoolServesBatchAfterBatch) {
  const std::vector<ParameterSet> runs = testing::mixed_runs();
  BatchEngine engine(BatchEngineOptions{3, 4, nullptr});
  const std::atomic<bool> stop{false};
  for (int round = 0; round < 20; ++round) {
    const std::span<const ParameterSet> some(runs.data(), 1 + (round * 5) % runs.size());
    const auto results = engine.run_batch(some, stop);
    ASSERT_EQ(results.size(), some.size());
    for (const auto& r : results) ASSERT_TRUE(r.has_value()) << "round " << round;
  }
}

// The text of run i, made from its figures, as a sweep would.
std::string line_of(std::uint64_t run, const SweepRunResult& result) {
  return std::to_string(run) + (result.diverged ? ",d," : ",") +
         std::to_string(result.figures.samples) + "\n";
}

struct Streamed {
  StreamOutcome outcome;
  std::string text;
  int writes = 0;
};

// stop is set once stop_after_lines runs have been formatted (-1: never).
Streamed stream_runs(BatchEngine& engine, const std::vector<ParameterSet>& runs,
                     std::atomic<bool>& stop, int stop_after_lines = -1,
                     bool fail_writes = false) {
  Streamed s;
  std::atomic<int> lines{0};
  s.outcome = engine.stream(
      runs.size(), [&](std::uint64_t run) { return runs[run]; },
      [&](std::uint64_t run, const SweepRunResult& r, std::string& text) {
        text += line_of(run, r);
        if (++lines == stop_after_lines) stop = true;
      },
      [&](const std::string& text) {
        if (fail_writes) return false;
        s.text += text;
        ++s.writes;
        return true;
      },
      nullptr, stop);
  return s;
}

TEST(BatchEngine, AStreamIsInRunOrderWhateverTheJobs) {
  // More chunks than the window holds, so workers wait for the writer.
  std::vector<ParameterSet> runs;
  for (int i = 0; i < 3000; ++i) {
    ParameterSet p = testing::base_stage();
    p.step_count = (i * 37) % 400;
    p.output_interval = 50;
    runs.push_back(p);
  }
  std::atomic<bool> stop{false};
  BatchEngine one(BatchEngineOptions{1, 16, nullptr});
  const Streamed expected = stream_runs(one, runs, stop);
  ASSERT_TRUE(expected.outcome.complete);
  EXPECT_EQ(expected.outcome.runs_written, runs.size());
  for (const int jobs : {2, 7}) {
    BatchEngine engine(BatchEngineOptions{jobs, 16, nullptr});
    const Streamed got = stream_runs(engine, runs, stop);
    EXPECT_TRUE(got.outcome.complete);
    EXPECT_EQ(got.text, expected.text) << jobs << " jobs";
  }
}

TEST(BatchEngine, AStoppedStreamWritesItsFinishedRunsInOrder) {
  std::vector<ParameterSet> runs(4000, testing::base_stage());
  for (ParameterSet& p : runs) p.step_count = 20000;
  std::atomic<bool> stop{false};
  BatchEngine engine(BatchEngineOptions{4, 16, nullptr});
  const Streamed got = stream_runs(engine, runs, stop, 100);
  EXPECT_FALSE(got.outcome.complete);
  ASSERT_GE(got.outcome.runs_written, 100u) << "every run finished is written";
  EXPECT_LT(got.outcome.runs_written, runs.size());
  // Each line once, in increasing run order.
  std::uint64_t lines = 0;
  long long last = -1;
  for (std::size_t at = 0; at < got.text.size(); at = got.text.find('\n', at) + 1, ++lines) {
    const long long run = std::stoll(got.text.substr(at));
    EXPECT_GT(run, last);
    last = run;
  }
  EXPECT_EQ(lines, got.outcome.runs_written);
}

TEST(BatchEngine, AFailedWriteEndsTheStream) {
  std::vector<ParameterSet> runs(2000, testing::base_stage());
  std::atomic<bool> stop{false};
  BatchEngine engine(BatchEngineOptions{3, 16, nullptr});
  const Streamed got = stream_runs(engine, runs, stop, -1, true);
  EXPECT_FALSE(got.outcome.complete);
}

}  // namespace
}  // namespace stagesim
