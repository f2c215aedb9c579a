#pragma once

// The workbench's JSON API without the HTTP around it: a request's body in,
// the answer out. Every answer is what the command line gives for the same
// values: `stagesim run`'s table, `stagesim metrics`' figures of it,
// `stagesim sweep`'s CSV. Bad requests get 400 and a message, never more.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/sweep_run.h"
#include "data_files/parameter_set.h"
#include "tuning/tune.h"

namespace stagesim::web {

inline constexpr std::size_t MAX_BODY_BYTES = std::size_t{1} << 20;

// What one request may cost; beyond it the command line is the tool.
struct WorkbenchLimits {
  std::int32_t max_run_steps = 10'000'000;  // about a second of one core
  std::int64_t max_run_rows = 1'000'000;    // about 70 MB of table
  std::uint64_t max_sweep_runs = 250'000;
  // A sweep's or tune's runs times their steps, twice without a target (each
  // run is then taken a second time against its own final values): about a
  // minute of ten cores.
  std::uint64_t max_request_run_steps = 20'000'000'000;
};

// What the workbench was started on.
struct WorkbenchFiles {
  ParameterSet start;                                // every request's values unless it names them
  std::optional<std::filesystem::path> params_file;  // the one file Save writes; none without PARAMS
  std::vector<std::string> file_units;               // the file's own unit column, where readable
  WorkbenchLimits limits;
  int sweep_jobs = 1;
};

// Reads PARAMS into files; on failure one line naming the file and the reason.
std::optional<std::string> open_workbench_files(const std::filesystem::path& params_file, WorkbenchFiles& files);

// The example the workbench starts from without PARAMS (nothing to save).
WorkbenchFiles example_workbench_files();

struct ApiReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// GET /api/start: the fields with their units and meaning, the starting
// values, the figure names and what this build can do.
ApiReply start_reply(const WorkbenchFiles& files);

// POST /api/run {"params": {NAME: VALUE, ...}}: the result table.
ApiReply run_reply(const WorkbenchFiles& files, std::string_view body);

// POST /api/metrics {"params": ..., "target": MM or null}: what `stagesim
// metrics --json [--target MM]` prints for the run's table (its one object,
// "file" being "the run"), against the target or each response's final
// value, and "figures": the same by their sweep CSV names.
ApiReply metrics_reply(const WorkbenchFiles& files, std::string_view body);

// POST /api/stability {"params": ...}: what `stagesim stability --json`
// prints for those values, PARAMS named as its file; {"defined": false,
// "reason"} when they leave the loop undefined.
ApiReply stability_reply(const WorkbenchFiles& files, std::string_view body);

// POST /api/tune {"params": ..., "vary": ["NAME=FROM:TO[:log]", ...],
// "minimize" or "maximize": FIGURE, "require": ["FIGURE<=VALUE", ...],
// "target", "robust", "budget", "seed"}: fills in the search to run, or
// answers the refusal.
std::optional<ApiReply> tune_request(const WorkbenchFiles& files, std::string_view body,
                                     tuning::TuneOptions& options);

// Runs the search and hands its answer to send as server-sent events:
// "progress" after each generation ({"generation", "restart", "runs",
// "best": {"values", "objective", "feasible"}}), then "result" (what
// `stagesim tune --json` prints). Stops once send returns false or
// client_left is set (by whoever watches the connection); then it returns
// what it had done, for the log. work_done, when given, is called once the
// search has ended, before its last event is sent.
std::optional<std::string> stream_tune(const tuning::TuneOptions& options,
                                       const std::function<bool(std::string_view)>& send,
                                       std::atomic<bool>& client_left,
                                       const std::function<void()>& work_done = nullptr);

// POST /api/save {"params": ...}: the changed value fields written into PARAMS.
ApiReply save_reply(const WorkbenchFiles& files, std::string_view body);

// POST /api/sweep {"params": ..., "vary": ["NAME=FROM:TO:COUNT[:log]", ...], "target"}:
// fills in the sweep to run, or answers the refusal.
std::optional<ApiReply> sweep_request(const WorkbenchFiles& files, std::string_view body, SweepOptions& options);

// Runs the sweep and hands its answer to send as server-sent events:
// "progress" ({"done", "total"}) now and then, then "result" ({"csv"}) or
// "error" ({"error"}). Stops early, and calls work_done, as stream_tune does.
std::optional<std::string> stream_sweep(const SweepOptions& options,
                                        const std::function<bool(std::string_view)>& send,
                                        std::atomic<bool>& client_left,
                                        const std::function<void()>& work_done = nullptr);

// One server-sent event.
std::string server_sent_event(std::string_view event, std::string_view json_data);

// A refusal with its message as {"error": message}.
ApiReply error_reply(int status, std::string_view message);

}  // namespace stagesim::web
