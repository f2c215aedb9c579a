// `stagesim workbench`: the tuning page in the browser, served by this process.

#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include <CLI/CLI.hpp>

#include "apps/subcommands.h"
#include "data_files/file_io.h"

#ifdef STAGESIM_HAVE_WORKBENCH
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "web/workbench_server.h"
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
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
// What the browser is given instead of the address: a page that forwards to
// it, in a file only this user can read, in a folder of its own. The address
// holds the token, and a command line is there for every local user to read.
struct ForwardingPage {
  std::filesystem::path folder;
  std::filesystem::path file;
};

std::string forwarding_html(const std::string& url) {
  // The address is ASCII letters, digits and ":/.?=[]": nothing to escape.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0; url=" + url +
         "\">\n<title>stagesim workbench</title></head>\n<body><p>Opening <a href=\"" + url +
         "\">the stagesim workbench</a>.</p></body></html>\n";
}

void remove_forwarding_page(const ForwardingPage& page) {
  std::error_code ignored;
  std::filesystem::remove(page.file, ignored);
  std::filesystem::remove(page.folder, ignored);
}

#ifdef _WIN32
// The user's temporary folder is the user's own (its access list names only
// them); the folder made in it has a random name, the file is new.
std::variant<ForwardingPage, std::string> write_forwarding_page(const std::string& url) {
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) return "cannot find the temporary folder: " + error.message();
  std::random_device random;
  ForwardingPage page;
  for (int attempt = 0;; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "stagesim-workbench-%08x%08x", random(), random());
    page.folder = temporary / name;
    if (CreateDirectoryW(page.folder.wstring().c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 10) {
      return "cannot make a folder in " + display_path(temporary);
    }
  }
  page.file = page.folder / "workbench.html";
  HANDLE file = CreateFileW(page.file.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  const std::string html = forwarding_html(url);
  DWORD written = 0;
  const bool whole = file != INVALID_HANDLE_VALUE &&
                     WriteFile(file, html.data(), static_cast<DWORD>(html.size()), &written, nullptr) &&
                     written == html.size();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!whole) {
    remove_forwarding_page(page);
    return "cannot write " + display_path(page.file);
  }
  return page;
}

// Hands the page to the desktop's browser; says so when none can be started.
void open_browser(const std::filesystem::path& page) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", page.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) std::cerr << "stagesim: cannot start a browser; open the address above\n";
}
#else
std::variant<ForwardingPage, std::string> write_forwarding_page(const std::string& url) {
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) return "cannot find the temporary folder: " + error.message();
  // mkdtemp makes the folder with mode 0700; the file is made new, 0600, not through a link.
  std::string folder = (temporary / "stagesim-workbench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    return "cannot make a folder in " + display_path(temporary) + ": " + describe_errno(errno);
  }
  ForwardingPage page{folder, std::filesystem::path(folder) / "workbench.html"};
  const int file = open(page.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::string html = forwarding_html(url);
  std::size_t written = 0;
  int error_number = file < 0 ? errno : 0;
  while (file >= 0 && written < html.size()) {
    const ssize_t wrote = ::write(file, html.data() + written, html.size() - written);
    if (wrote <= 0) {
      error_number = wrote < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<std::size_t>(wrote);
  }
  if (file >= 0 && ::close(file) != 0 && error_number == 0) error_number = errno;
  if (error_number != 0) {
    remove_forwarding_page(page);
    return "cannot write " + display_path(page.file) + ": " + describe_errno(error_number);
  }
  return page;
}

// Hands the page to the browser $BROWSER names (its first ':'-separated
// command, as other programs take it) or to the desktop's, by xdg-open; says
// so when none can be started.
void open_browser(const std::filesystem::path& page) {
  const char* named = std::getenv("BROWSER");
  std::string program = named != nullptr && *named != '\0' ? std::string(named) : "xdg-open";
  program = program.substr(0, program.find(':'));
  std::string argument = page.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    std::cerr << "stagesim: cannot start " << program << "; open the address above in a browser\n";
    return;
  }
  // xdg-open hands over and ends, a browser itself may not: it is waited for
  // aside, so that it leaves no zombie and keeps nothing waiting.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}
#endif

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
  std::optional<ForwardingPage> forwarding;
  if (!options.no_browser) {
    auto written = write_forwarding_page(server.url());
    if (const auto* error = std::get_if<std::string>(&written)) {
      std::cerr << "stagesim: " << *error << "; open the address above in a browser\n";
    } else {
      forwarding = std::get<ForwardingPage>(written);
      // Once the page is open the file has done its work.
      server.on_page_opened([page = *forwarding] { remove_forwarding_page(page); });
      open_browser(forwarding->file);
    }
  }
  const bool served = server.serve();
  if (forwarding) remove_forwarding_page(*forwarding);
  if (!served) return fail("the workbench stopped answering on " + options.listen);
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
