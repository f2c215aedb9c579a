// `stagesim tune`: the values of a few fields that meet requirements on the
// figures and minimise or maximise one, written back into the parameter file.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "apps/subcommands.h"
#include "data_files/file_io.h"
#include "data_files/number_text.h"
#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
#include "data_files/parameter_file_edit.h"
#include "tuning/tune.h"
#include "tuning/tune_report.h"

namespace stagesim::cli {
namespace {

namespace fs = std::filesystem;
using namespace stagesim::tuning;

// Nothing feasible: the requirements cannot be met in the ranges given.
constexpr int EXIT_NOTHING_FEASIBLE = 3;

struct TuneCommandOptions {
  std::string params_path;
  TuneRequest search = [] {
    TuneRequest words;
    words.jobs = 0;  // the number of cores, as -j says
    return words;
  }();
  std::string output;
  std::string history;
  std::vector<std::string> settings;
  bool json = false;
};

// On a terminal: the generation, the best so far and runs per second.
class TuneProgressLine {
 public:
  TuneProgressLine() : on_terminal_(stderr_is_terminal()) {}
  void show(const TuneProgress& p) {
    if (!on_terminal_) return;
    std::string best = "none yet";
    if (p.best) {
      best = p.best->objective_value ? format_shortest(*p.best->objective_value) : "not defined";
      best += p.best->verdict.feasible() ? " (meets the requirements)" : " (misses a requirement)";
    }
    const double rate = p.elapsed_s > 0 ? static_cast<double>(p.runs) / p.elapsed_s : 0;
    std::fprintf(stderr, "\r\33[Kgeneration %d (restart %d, population %d): best %s, %llu runs, %.0f runs/s",
                 p.generation, p.restart, p.population, best.c_str(),
                 static_cast<unsigned long long>(p.runs), rate);
    std::fflush(stderr);
    shown_ = true;
  }
  void end() {
    if (shown_) std::fputc('\n', stderr);
  }

 private:
  bool on_terminal_;
  bool shown_ = false;
};

// Found before the search rather than after it.
std::optional<std::string> check_can_create(const std::string& name) {
  fs::path file;
  if (auto refusal = file_to_replace(path_from_utf8(name), file)) return refusal;
  std::error_code ignored;
  const fs::path folder = file.parent_path();
  if (!folder.empty() && !fs::is_directory(folder, ignored)) {
    return "cannot create " + name + ": " + describe_errno(ENOENT);
  }
  return std::nullopt;
}

int tune_command(const TuneCommandOptions& command) {
  TuneRequest search = command.search;
  if (search.jobs <= 0) search.jobs = default_jobs();
  TuneOptions options;
  if (auto error = tune_options_of(search, options)) return usage_error(*error);
  const std::filesystem::path params_path = path_from_utf8(command.params_path);
  if (auto error = load_parameters_telling(params_path, command.settings, options.base)) return fail(*error);

  const std::optional<std::string> output =
      command.output.empty() ? std::nullopt : std::optional<std::string>(command.output);
  // PARAMS may be tuned in place, but the history must not take the place of either.
  if (!command.history.empty()) {
    const fs::path history_path = path_from_utf8(command.history);
    if (same_file(history_path, params_path)) {
      return usage_error("--history " + command.history + " is PARAMS itself");
    }
    if (output && same_file(history_path, path_from_utf8(*output))) {
      return usage_error("--history " + command.history + " is the -o file too");
    }
  }
  if (output) {
    if (auto error = check_can_create(*output)) return fail(*error);
    // The values go into PARAMS' own lines; a file that cannot hold them is
    // refused before the search, not after it.
    ParameterSet probe = options.base;
    for (const TuneAxis& axis : options.axes) set_parameter(probe, axis.name, axis.value_at(0.5));
    std::string ignored;
    if (auto error = edit_parameter_file(params_path, probe, ignored)) return fail(*error);
  }

  // Written beside the file and renamed over it at the end, interrupted or
  // not: an earlier history stays whole until this one is, and a history
  // under its name holds whole lines.
  FileReplacement history;
  const bool keeps_history = !command.history.empty();
  std::optional<std::string> history_error;
  auto write_history_text = [&](const std::string& text) {
    if (history_error) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), history.get()) != text.size()) {
      history_error = "cannot write " + command.history + ": " + describe_errno(errno != 0 ? errno : EIO);
    }
  };
  if (keeps_history) {
    if (auto error = history.open(path_from_utf8(command.history))) return fail(*error);
    write_history_text(history_header(options) + "\n");
  }
  auto write_history = [&](const Candidate& candidate) {
    if (keeps_history) write_history_text(history_line(candidate) + "\n");
  };

  watch_for_interrupt();
  TuneProgressLine progress;
  TuneResult result;
  const auto failed =
      run_tune(options, write_history, [&](const TuneProgress& p) { progress.show(p); }, interrupted(), result);
  progress.end();
  if (keeps_history) {
    // A search that failed leaves no history of it.
    if (auto error = history.finish(failed ? failed : history_error)) return fail(*error);
  }
  if (failed) return fail(*failed);

  const bool feasible = result.best && result.best->verdict.feasible();
  std::optional<std::string> written;
  std::optional<std::string> write_error;
  if (feasible && output) {
    write_error = write_edited_parameter_file(params_path, result.best->params, path_from_utf8(*output));
    if (!write_error) written = output;
  }
  // The result is shown even when its file could not be written: the search is not lost.
  const int shown = write_standard_output(command.json ? format_tune_json(options, result, written)
                                                       : format_tune_text(options, result, written));
  if (write_error) return fail(*write_error);
  if (shown != 0) return shown;
  if (result.interrupted) {
    std::cerr << "stagesim: interrupted; " << (written ? "the best so far is written to " + *written
                                                       : std::string("no tuned file is written"))
              << '\n';
    return interrupted_exit_status();
  }
  if (!feasible) {
    std::cerr << "stagesim: " << describe_unmet(options, result) << '\n';
    return EXIT_NOTHING_FEASIBLE;
  }
  return 0;
}

}  // namespace

Subcommand add_tune_command(CLI::App& app) {
  auto options = std::make_shared<TuneCommandOptions>();
  CLI::App* tune = app.add_subcommand(
      "tune",
      "Find the values of the --vary fields that meet every --require on the figures and minimise "
      "or maximise one figure (CMA-ES with restarts), and write them into a copy of PARAMS. Exit "
      "status 3 when no candidate meets the requirements.");
  tune->add_option("PARAMS", options->params_path, "Parameter file to start from")->required();
  tune->add_option("--vary", options->search.varies,
                   "NAME=FROM:TO[:log]: search the field NAME between FROM and TO, in the "
                   "logarithm with :log");
  add_set_option(*tune, options->settings);
  tune->add_option("--minimize", options->search.minimize, "Figure to minimise (a column of the sweep CSV)");
  tune->add_option("--maximize", options->search.maximize, "Figure to maximise");
  tune->add_option("--require", options->search.requires_,
                   "'FIGURE<=VALUE' or 'FIGURE>=VALUE', as many as needed; a run that diverges or "
                   "whose figure is not defined does not meet it");
  check_finite_number(*tune->add_option("--target", options->search.target_mm, "Position the step goes to, in mm"));
  tune->add_option("--robust", options->search.robust,
                   "NAME=FROM:TO:COUNT[:log]: run every candidate over these plant variations "
                   "too and judge it by the worst");
  check_whole_number(*tune->add_option("--budget", options->search.budget_runs,
                                       "Runs at most, candidates times variations (default 3000)"));
  check_whole_number(*tune->add_option("--seed", options->search.seed,
                                       "Seed of the search (default 1); -j does not change the result"));
  tune->add_option("--population", options->search.population,
                   "Candidates per generation of the first run, doubled at each restart up to 64 times (default: "
                   "enough for 60 runs a generation over the --robust variations, at least 4 + 3 ln n "
                   "for n varied fields; more fill more cores, fewer go further on a small budget)")
      ->check(CLI::Range(2, MAX_POPULATION));
  add_jobs_option(*tune, options->search.jobs);
  tune->add_option("-o,--output", options->output,
                   "Write PARAMS with the tuned values in place of the varied ones, every other "
                   "byte kept");
  tune->add_option("--history", options->history, "Write every candidate to this CSV");
  tune->add_flag("--json", options->json, "Print the result as JSON");
  // A later value overrides an earlier one, so a script can append to a command line.
  for (const char* name : {"--minimize", "--maximize", "--target", "--budget", "--seed", "--population", "-j",
                           "-o", "--history"}) {
    tune->get_option(name)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  return {tune, [options] { return tune_command(*options); }};
}

}  // namespace stagesim::cli
