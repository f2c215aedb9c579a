// The simulator for scripts and people: one run of a parameter file without
// the handshake, the controlling side of the handshake, step-response
// figures of result tables, sweeps and the control loop's stability. Each
// subcommand is a file of its own.

#include <csignal>
#include <vector>

#include <CLI/CLI.hpp>

#include "apps/subcommands.h"

int main(int argc, char** argv) {
  using namespace stagesim::cli;
#ifdef SIGXFSZ
  // Past a file-size limit a write must fail like a full disk, not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  CLI::App app{"stagesim: simulates a screw-driven positioning stage under digital position "
               "control, drives a running stagesim-server, reads step-response figures off "
               "result tables, and analyses the stability of the control loop."};
  app.require_subcommand(1);
  // On Windows CLI11 would take "/path" arguments for "/option" switches.
  app.allow_windows_style_options(false);

  const std::vector<Subcommand> subcommands = {
      add_run_command(app),     add_request_command(app), add_quit_command(app),
      add_metrics_command(app), add_sweep_command(app),   add_stability_command(app),
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return EXIT_USAGE;
  }
  for (const Subcommand& subcommand : subcommands) {
    if (subcommand.parser->parsed()) return subcommand.run();
  }
  return EXIT_USAGE;
}
