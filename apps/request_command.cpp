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
#include <system_error>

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
  bool abandon = false;  // forget an unanswered request instead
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
  // As `run -o`: a copy that fails midway (a full disk) leaves an earlier RESULT whole.
  const auto error = replace_file(path_from_utf8(result_path), [&](std::FILE* file, const std::string& name) {
    return copy_file_into(table, file, name);
  });
  if (error) return fail(*error);
  return 0;
}

// Writes '3' and waits for the '0' that answers it.
int reset_flag(const fs::path& dir, std::chrono::milliseconds timeout) {
  if (auto error = write_flag(dir, FLAG_RESET)) return fail(*error);
  if (!wait_for_flag(dir, FLAG_IDLE, timeout, FLAG_READ_INTERVAL, nullptr)) {
    return fail("the server in " + display_path(dir) + " did not answer the reset (flag.txt " +
                describe_flag_state(dir) + ")");
  }
  return 0;
}

// An earlier request whose '2' was never read: once the '2' is there, its
// table is that request's, so it is reset unread and this request goes on;
// until then a '1' of this request could be answered by that run.
int settle_earlier_request(const fs::path& dir, std::chrono::milliseconds timeout) {
  const std::optional<std::string> made = read_request_record(dir);
  if (!made) return 0;
  if (read_flag(dir) != FLAG_DONE) {
    return fail("an earlier request in " + display_path(dir) + " (made " + *made +
                ") has had no answer yet; its run may still be going: " + how_to_settle_a_pending_request(dir));
  }
  if (const int status = reset_flag(dir, timeout)) return status;
  remove_request_record(dir);
  print_error("stagesim: the answer to an earlier request in " + display_path(dir) + " (made " + *made +
              ") was left unread and is reset\n");
  return 0;
}

int request_command(const RequestOptions& options) {
  const fs::path dir = path_from_utf8(options.server_dir);
  const auto timeout = timeout_of(options.timeout_s);
  if (!options.result_path.empty() && !options.params_path.empty() &&
      same_file(path_from_utf8(options.result_path), path_from_utf8(options.params_path))) {
    return usage_error("-o " + options.result_path + " is the --params file itself");
  }
  if (!options.result_path.empty()) {
    // Found before the run rather than after it, when its table would be lost.
    fs::path file;
    if (auto refusal = file_to_replace(path_from_utf8(options.result_path), file)) return fail(*refusal);
  }
  if (auto refusal = refuse_unless_ready(dir)) {
    if (!read_request_record(dir)) return fail(*refusal);
  }
  if (const int status = settle_earlier_request(dir, timeout)) return status;
  if (auto refusal = refuse_unless_ready(dir)) return fail(*refusal);
  if (!options.params_path.empty()) {
    if (auto error = place_parameter_file(dir, path_from_utf8(options.params_path))) return fail(*error);
  }
  if (auto error = write_request_record(dir)) return fail(*error);
  if (auto error = write_flag(dir, FLAG_RUN)) {
    remove_request_record(dir);
    return fail(*error);
  }

  WaitDisplay display("waiting for the server in " + display_path(dir));
  const bool done = wait_for_flag(dir, FLAG_DONE, timeout, FLAG_READ_INTERVAL,
                                  [&](auto waited) { display.show(waited); });
  display.clear();
  if (!done) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", options.timeout_s);
    return fail("no server answered in " + display_path(dir) + " within " + seconds +
                " s; flag.txt " + describe_flag_state(dir) + ", so the request is still pending: " +
                how_to_settle_a_pending_request(dir));
  }
  remove_request_record(dir);
  if (const int status = copy_result_out(dir / RESULT_FILE_NAME, options.result_path)) return status;
  return reset_flag(dir, timeout);
}

int abandon_command(const std::string& server_dir) {
  const fs::path dir = path_from_utf8(server_dir);
  std::error_code ignored;
  if (!fs::is_directory(dir, ignored)) {
    return fail(display_path(dir) + (fs::exists(dir, ignored) ? ": not a folder" : ": no such folder"));
  }
  const std::optional<std::string> made = read_request_record(dir);
  if (!made) {
    std::cout << "no unanswered request is recorded in " << display_path(dir) << '\n';
    return 0;
  }
  remove_request_record(dir);
  if (fs::exists(dir / REQUEST_RECORD_FILE_NAME, ignored)) {
    return fail("cannot remove " + display_path(dir / REQUEST_RECORD_FILE_NAME));
  }
  std::cout << "forgot the unanswered request in " << display_path(dir) << " (made " << *made
            << "); if a server is still running it, its table may still arrive with a '2', and a request "
               "made before that may take it for its own\n";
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
  CLI::Option* params = request->add_option("--params", options->params_path,
                                             "Parameter file to put into DIR as IN_FM.txt first (atomically)");
  CLI::Option* output = request->add_option("-o,--output", options->result_path,
                                            "Where to copy OUT_M.xls (standard output when omitted)");
  CLI::Option* timeout =
      request->add_option("--timeout", options->timeout_s, "Seconds to wait for the server; 0 waits for ever")
          ->capture_default_str()
          ->check(TIMEOUT_SECONDS);
  request
      ->add_flag("--abandon", options->abandon,
                 "Forget an earlier request in DIR that had no answer, for a server that is gone (its "
                 "table may still arrive)")
      ->excludes(params)
      ->excludes(output)
      ->excludes(timeout);
  return {request, [options] {
            return options->abandon ? abandon_command(options->server_dir) : request_command(*options);
          }};
}

Subcommand add_quit_command(CLI::App& app) {
  auto server_dir = std::make_shared<std::string>();
  CLI::App* quit = app.add_subcommand("quit", "Ask the stagesim-server serving DIR to end.");
  quit->add_option("DIR", *server_dir, "Folder the server works in")->required();
  return {quit, [server_dir] { return quit_command(*server_dir); }};
}

}  // namespace stagesim::cli
