// `stagesim metrics`: step-response figures of result tables.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "analysis/metrics_report.h"
#include "apps/subcommands.h"
#include "batch/sweep_engine.h"
#include "data_files/file_io.h"
#include "data_files/parameter_file.h"

namespace stagesim::cli {
namespace {

struct MetricsOptions {
  std::vector<std::string> tables;  // "-" is standard input
  bool as_json = false;
  std::optional<double> target_mm;
  std::string params_path;  // the tables' run, run again at every step
};

int metrics_command(const MetricsOptions& options) {
  // What the rows cannot show, from one run of the tables' parameters.
  std::optional<TableFigures> of_steps;
  if (!options.params_path.empty()) {
    ParameterSet params;
    if (auto error = load_parameter_file(path_from_utf8(options.params_path), params)) return fail(*error);
    add_figures_of_steps(params, of_steps.emplace());
  }
  std::vector<FileFigures> files;
  int status = 0;
  for (const std::string& path : options.tables) {
    TableFigures figures;
    if (auto error = figures_of_table_file(path, options.target_mm, figures)) {
      status = fail(*error);
      continue;
    }
    if (of_steps) {
      figures.figures.current_saturated_s = of_steps->figures.current_saturated_s;
      figures.kick_line = of_steps->kick_line;
    }
    files.push_back({path, figures});
  }
  const int written = write_standard_output(options.as_json ? format_figures_json(files) : format_figures_table(files));
  return written != 0 ? written : status;
}

}  // namespace

Subcommand add_metrics_command(CLI::App& app) {
  auto options = std::make_shared<MetricsOptions>();
  CLI::App* metrics = app.add_subcommand(
      "metrics",
      "Step-response figures of result tables, from their rows: initial, final and peak value, "
      "overshoot, rise time (10-90 %), settling time (2 %), IAE and ITAE for stage and nut, "
      "against a target or the final value; peak and RMS current; largest stage-nut deflection. "
      "With --params, also the time the current was clipped and whether the first step's kick does "
      "the work, from a run of those parameters at every step.");
  metrics->add_option("RESULT", options->tables, "Result tables to read ('-' for standard input)")
      ->required();
  metrics->add_flag("--json", options->as_json, "Print a JSON array, one object per file");
  check_finite_number(*metrics->add_option("--target", options->target_mm,
                                           "Position (mm) the figures are taken against (default: each "
                                           "response's final value)"));
  metrics->add_option("--params", options->params_path,
                      "Parameter file the tables were run from: it is run at every step for "
                      "current_saturated_s and the first step's kick, which rows cannot show");
  return {metrics, [options] { return metrics_command(*options); }};
}

}  // namespace stagesim::cli
