// Any bytes as the body of each of the workbench's requests, with small
// limits: every answer is 200 or a refusal with a JSON message, a table
// answered reads back, a loop analysis answered is JSON, a sweep accepted
// ends with its CSV, and nothing crashes, leaks or is undefined.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data_files/result_table_reader.h"
#include "web/workbench_api.h"

namespace {

stagesim::web::WorkbenchFiles small_files() {
  stagesim::web::WorkbenchFiles files = stagesim::web::example_workbench_files();
  files.start.step_count = 100;
  files.limits.max_run_steps = 200;
  files.limits.max_run_rows = 300;
  files.limits.max_sweep_runs = 4;
  return files;
}

void expect_answer_or_refusal(const stagesim::web::ApiReply& reply) {
  if (reply.status == 200) return;
  if (reply.status != 400 && reply.status != 409) __builtin_trap();  // nothing is saved here
  const auto message = nlohmann::json::parse(reply.body, nullptr, false);
  if (message.is_discarded() || !message.contains("error")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const stagesim::web::WorkbenchFiles files = small_files();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const stagesim::web::ApiReply run = stagesim::web::run_reply(files, body);
  expect_answer_or_refusal(run);
  if (run.status == 200) {
    stagesim::ResultTableParser parser("fuzz", [](const stagesim::ResultRow&) {});
    if (!parser.feed(run.body) || !parser.finish()) __builtin_trap();
  }
  expect_answer_or_refusal(stagesim::web::metrics_reply(files, body));
  const stagesim::web::ApiReply loop = stagesim::web::stability_reply(files, body);
  expect_answer_or_refusal(loop);
  if (loop.status == 200 && !nlohmann::json::parse(loop.body, nullptr, false).contains("defined")) __builtin_trap();
  expect_answer_or_refusal(stagesim::web::save_reply(files, body));
  stagesim::SweepOptions sweep;
  if (auto refusal = stagesim::web::sweep_request(files, body, sweep)) {
    expect_answer_or_refusal(*refusal);
  } else {
    std::string events;
    std::atomic<bool> client_left{false};
    stagesim::web::stream_sweep(sweep, [&](std::string_view text) {
      events += text;
      return true;
    }, client_left);
    if (events.find("event: result\n") == std::string::npos) __builtin_trap();
  }
  // A search is only read: even the smallest runs a few hundred candidates.
  stagesim::tuning::TuneOptions tune;
  if (auto refusal = stagesim::web::tune_request(files, body, tune)) expect_answer_or_refusal(*refusal);
  return 0;
}
