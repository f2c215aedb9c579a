#pragma once

// Each subcommand of `stagesim` adds its parser to the application and hands
// back what runs it; apps/stagesim_main.cpp runs the one that parsed.

#include "apps/cli_common.h"

namespace stagesim::cli {

Subcommand add_run_command(CLI::App& app);
Subcommand add_request_command(CLI::App& app);
Subcommand add_quit_command(CLI::App& app);
Subcommand add_metrics_command(CLI::App& app);
Subcommand add_sweep_command(CLI::App& app);
Subcommand add_tune_command(CLI::App& app);
Subcommand add_workbench_command(CLI::App& app);
Subcommand add_stability_command(CLI::App& app);

}  // namespace stagesim::cli
