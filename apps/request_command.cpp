// `stagesim request` and `stagesim quit`: the controlling program's half of
// the flag protocol, for scripts.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "apps/subcommands.h"
#include "data_files/file_io.h"
#include "data_files/number_text.h"
#include "run_control/controller.h"
#include "run_control/flag_file.h"

namespace stagesim::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto FLAG_READ_INTERVAL = 50ms;
// Longer than anyone waits, and far inside what the clocks can count.
constexpr double MAX_TIMEOUT_S = 1e9;

const CLI::Validator TIMEOUT_SECONDS(
    [](std::string& text) -> std::string {
      const std::optional<double> seconds = parse_whole_real(text);
      if (!seconds || !(*seconds >= 0 && *seconds <= MAX_TIMEOUT_S)) {
        return text + " is no timeout: expected seconds from 0 to 1e9 (0 waits for ever)";
      }
      return "";
    },
    "SECONDS");

// Rounded up, so that a short timeout does not become 0, which waits for ever.
std::chrono::milliseconds timeout_of(double timeout_s) {
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(timeout_s));
}

struct RequestOptions {
  std::string server_dir;
  std::string params_path;  // put into the folder first when given
  std::string result_path;  // standard output when empty
  double timeout_s = 60;
};

// On a terminal, the time waited so far on one line; elsewhere nothing.
class WaitDisplay {
 public:
  explicit WaitDisplay(std::string what) : what_(std::move(what)), on_terminal_(stderr_is_terminal()) {}
  void show(std::chrono::milliseconds waited) {
    if (!on_terminal_) return;
    std::fprintf(stderr, "\r%s: %.1f s ", what_.c_str(), static_cast<double>(waited.count()) / 1000);
    std::fflush(stderr);
    shown_ = true;
  }
  void clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(what_.size() + 16), "");
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  std::string what_;
  bool on_terminal_;
  bool shown_ = false;
};

int copy_result_out(const fs::path& table, const std::string& result_path) {
  if (result_path.empty()) {
    binary_stdout();
    if (auto error = copy_file_into(table, stdout, "standard output")) return fail(*error);
    return 0;
  }
  errno = 0;
  FileHandle out = open_binary_file(path_from_utf8(result_path), "wb");
  if (!out) return fail("cannot create " + result_path + ": " + describe_open_failure(errno));
  auto error = copy_file_into(table, out.get(), result_path);
  close_written_file(out, result_path, error);
  if (error) return fail(*error);
  return 0;
}

int request_command(const RequestOptions& options) {
  const fs::path dir = path_from_utf8(options.server_dir);
  if (auto refusal = refuse_unless_ready(dir)) return fail(*refusal);
  if (!options.params_path.empty()) {
    if (auto error = place_parameter_file(dir, path_from_utf8(options.params_path))) return fail(*error);
  }
  const auto timeout = timeout_of(options.timeout_s);
  if (auto error = write_flag(dir, FLAG_RUN)) return fail(*error);

  WaitDisplay display("waiting for the server in " + display_path(dir));
  const bool done = wait_for_flag(dir, FLAG_DONE, timeout, FLAG_READ_INTERVAL,
                                  [&](auto waited) { display.show(waited); });
  display.clear();
  if (!done) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", options.timeout_s);
    return fail("no server answered in " + display_path(dir) + " within " + seconds +
                " s; flag.txt " + describe_flag_state(dir) + ", so the request is still pending: " +
                how_to_withdraw_a_request(dir));
  }
  if (const int status = copy_result_out(dir / RESULT_FILE_NAME, options.result_path)) return status;
  if (auto error = write_flag(dir, FLAG_RESET)) return fail(*error);
  if (!wait_for_flag(dir, FLAG_IDLE, timeout, FLAG_READ_INTERVAL, nullptr)) {
    return fail("the server in " + display_path(dir) + " did not answer the reset (flag.txt " +
                describe_flag_state(dir) + ")");
  }
  return 0;
}

int quit_command(const std::string& server_dir) {
  const fs::path dir = path_from_utf8(server_dir);
  if (auto refusal = refuse_unless_ready(dir)) return fail(*refusal);
  if (auto error = write_flag(dir, FLAG_QUIT)) return fail(*error);
  std::cout << "asked the server in " << display_path(dir)
            << " to quit; it will end within about two seconds\n";
  return 0;
}

}  // namespace

Subcommand add_request_command(CLI::App& app) {
  auto options = std::make_shared<RequestOptions>();
  CLI::App* request = app.add_subcommand(
      "request",
      "Ask the stagesim-server serving DIR for one run, as a controlling program does, and copy "
      "its result table out.");
  request->add_option("DIR", options->server_dir, "Folder the server works in")->required();
  request->add_option("--params", options->params_path,
                      "Parameter file to put into DIR as IN_FM.txt first (atomically)");
  request->add_option("-o,--output", options->result_path,
                      "Where to copy OUT_M.xls (standard output when omitted)");
  request->add_option("--timeout", options->timeout_s, "Seconds to wait for the server; 0 waits for ever")
      ->capture_default_str()
      ->check(TIMEOUT_SECONDS);
  return {request, [options] { return request_command(*options); }};
}

Subcommand add_quit_command(CLI::App& app) {
  auto server_dir = std::make_shared<std::string>();
  CLI::App* quit = app.add_subcommand("quit", "Ask the stagesim-server serving DIR to end.");
  quit->add_option("DIR", *server_dir, "Folder the server works in")->required();
  return {quit, [server_dir] { return quit_command(*server_dir); }};
}

}  // namespace stagesim::cli
