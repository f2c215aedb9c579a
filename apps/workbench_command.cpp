// `stagesim workbench`: the tuning page in the browser, served by this process.

#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include <CLI/CLI.hpp>

#include "apps/subcommands.h"
#include "data_files/file_io.h"

#ifdef STAGESIM_HAVE_WORKBENCH
#include "web/workbench_server.h"
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif
#endif

namespace stagesim::cli {
namespace {

struct WorkbenchOptions {
  std::string params_path;  // the example when empty
  int port = 8765;
  std::string listen = "127.0.0.1";
  bool no_browser = false;
};

#ifdef STAGESIM_HAVE_WORKBENCH
// Hands the address to the desktop's browser; says so when none can be started.
void open_browser(const std::string& url) {
#ifdef _WIN32
  const std::wstring wide(url.begin(), url.end());  // the address is ASCII
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) std::cerr << "stagesim: cannot start a browser; open the address above\n";
#else
  char program[] = "xdg-open";
  std::string argument = url;
  char* argv[] = {program, argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
    std::cerr << "stagesim: cannot start xdg-open; open the address above in a browser\n";
    return;
  }
  // xdg-open hands over to the browser and ends; waiting for it leaves no zombie.
  int status = 0;
  waitpid(pid, &status, 0);
#endif
}

int workbench_command(const WorkbenchOptions& options) {
  web::WorkbenchFiles files;
  if (options.params_path.empty()) {
    files = web::example_workbench_files();
  } else {
    if (auto error = web::open_workbench_files(path_from_utf8(options.params_path), files)) return fail(*error);
  }
  files.sweep_jobs = default_jobs();
  web::WorkbenchServer server(std::move(files), web::new_token());
  if (auto error = server.bind(options.listen, options.port)) return fail(*error);
  std::cout << server.url() << std::endl;
  if (!options.no_browser) open_browser(server.url());
  if (!server.serve()) return fail("the workbench stopped answering on " + options.listen);
  return 0;
}
#else
int workbench_command(const WorkbenchOptions&) {
  return fail("this build has no workbench: it was built without npm (Node.js), cpp-httplib or "
              "nlohmann-json; see the README's Workbench section");
}
#endif

}  // namespace

Subcommand add_workbench_command(CLI::App& app) {
  auto options = std::make_shared<WorkbenchOptions>();
  CLI::App* workbench = app.add_subcommand(
      "workbench",
      "Serve the tuning page: the parameters in a form, every change re-run and drawn at once, "
      "with the figures, pinned runs for comparison, sweeps, and Save into PARAMS.");
  workbench->add_option("PARAMS", options->params_path,
                        "Parameter file to start from and the only file Save writes (the example "
                        "when omitted; nothing to save then)");
  workbench->add_option("--port", options->port,
                        "Port to serve on, or the next free one after it; 0 takes any free port")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  CLI::Option* listen =
      workbench->add_option("--listen", options->listen,
                            "Numeric address to serve on (not 0.0.0.0 or ::); anything but loopback lets "
                            "everyone who can reach it and opens the page run simulations and save into PARAMS")
          ->capture_default_str();
#ifdef STAGESIM_HAVE_WORKBENCH
  listen->check([](const std::string& address) { return web::listen_address_problem(address).value_or(""); });
#else
  static_cast<void>(listen);
#endif
  workbench->add_flag("--no-browser", options->no_browser, "Print the address only; open no browser");
  return {workbench, [options] { return workbench_command(*options); }};
}

}  // namespace stagesim::cli
