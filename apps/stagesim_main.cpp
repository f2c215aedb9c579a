// The simulator for scripts and people: one run of a parameter file without
// the handshake, the controlling side of the handshake, step-response
// figures of result tables, sweeps, tuning and the control loop's stability.
// Each subcommand is a file of its own.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "apps/subcommands.h"
#include "data_files/file_io.h"

namespace {

// Written without allocating: there may be no memory left for a message.
int say_out_of_memory() {
  std::fputs("stagesim: out of memory (an allocation failed)\n", stderr);
  std::fflush(stderr);
  return stagesim::cli::EXIT_FAILED;
}

// An allocation that fails in a worker thread, where nothing catches it,
// ends the process with the same line as one in the command's own thread.
[[noreturn]] void on_terminate() noexcept {
  try {
    if (std::exception_ptr thrown = std::current_exception()) std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    std::_Exit(say_out_of_memory());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stagesim: internal error: %s\n", e.what());
  } catch (...) {
  }
  std::abort();
}

// The help asked for is the command's output: when it cannot be written (a
// full disk), the command failed.
int print_help(const CLI::App& app, const CLI::Error& call) {
  std::ostringstream text;
  const int status = app.exit(call, text);
  errno = 0;
  std::cout << text.str() << std::flush;
  if (!std::cout) {
    return stagesim::cli::fail("cannot write standard output: " +
                               stagesim::describe_errno(errno != 0 ? errno : EIO));
  }
  return status;
}

// arguments: UTF-8, the program's name first.
int run_stagesim(std::vector<std::string> arguments) {
  using namespace stagesim::cli;
  std::set_terminate(on_terminate);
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
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "stagesim: " + std::string(e.what()) + " (see --help)\n";
  });

  const std::vector<Subcommand> subcommands = {
      add_run_command(app),     add_request_command(app), add_quit_command(app),
      add_metrics_command(app), add_sweep_command(app), add_tune_command(app),
      add_workbench_command(app), add_stability_command(app),
  };
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return print_help(app, e);
  } catch (const CLI::CallForAllHelp& e) {
    return print_help(app, e);
  } catch (const CLI::ParseError& e) {
    std::ostringstream message;
    app.exit(e, std::cout, message);
    print_error(message.str());
    return EXIT_USAGE;
  }
  for (const Subcommand& subcommand : subcommands) {
    if (subcommand.parser->parsed()) return subcommand.run();
  }
  return EXIT_USAGE;
}

}  // namespace

#ifdef _WIN32
// The wide command line: the narrow one is in the system's code page, which
// cannot hold every name a user gives.
int wmain(int argc, wchar_t** argv) {
  try {
    return run_stagesim(stagesim::cli::utf8_arguments(argc, argv));
  } catch (const std::bad_alloc&) {
    return say_out_of_memory();
  }
}
#else
int main(int argc, char** argv) {
  try {
    return run_stagesim({argv, argv + argc});
  } catch (const std::bad_alloc&) {
    return say_out_of_memory();
  }
}
#endif
