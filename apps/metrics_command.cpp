// `stagesim metrics`: step-response figures of result tables.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "analysis/metrics_report.h"
#include "apps/subcommands.h"

namespace stagesim::cli {
namespace {

struct MetricsOptions {
  std::vector<std::string> tables;  // "-" is standard input
  bool as_json = false;
  std::optional<double> target_mm;
};

int metrics_command(const MetricsOptions& options) {
  std::vector<FileFigures> files;
  int status = 0;
  for (const std::string& path : options.tables) {
    TableFigures figures;
    if (auto error = figures_of_table_file(path, options.target_mm, figures)) {
      status = fail(*error);
      continue;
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
      "against a target or the final value; peak and RMS current; largest stage-nut deflection.");
  metrics->add_option("RESULT", options->tables, "Result tables to read ('-' for standard input)")
      ->required();
  metrics->add_flag("--json", options->as_json, "Print a JSON array, one object per file");
  check_finite_number(*metrics->add_option("--target", options->target_mm,
                                           "Position (mm) the figures are taken against (default: each "
                                           "response's final value)"));
  return {metrics, [options] { return metrics_command(*options); }};
}

}  // namespace stagesim::cli
