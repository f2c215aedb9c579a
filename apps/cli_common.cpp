#include "apps/cli_common.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>
#include <utility>

#include <CLI/CLI.hpp>

#include "batch/batch_engine.h"
#include "data_files/file_io.h"
#include "data_files/number_text.h"
#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace stagesim::cli {
namespace {
// A signal handler can reach nothing but globals: the flag the commands pass
// down as their stop, the status they exit with, and the lines it prints,
// chosen before it is installed.
std::atomic<bool> interrupt_seen{false};
std::atomic<int> stop_exit_status{EXIT_INTERRUPTED};
// The first lines start below a progress line on a terminal, and without
// their leading line feed elsewhere.
bool below_progress_line = false;
constexpr std::string_view FIRST_INTERRUPT_LINE = "\nstagesim: stopping; press Ctrl-C again to end at once\n";
#ifdef _WIN32
constexpr std::string_view FIRST_TERMINATION_LINE = "\nstagesim: stopping: the console is closing\n";
#else
constexpr std::string_view FIRST_TERMINATION_LINE = "\nstagesim: stopping on SIGTERM; a second one ends at once\n";
#endif
constexpr std::string_view SECOND_INTERRUPT_LINE =
    "stagesim: ended at once on a second Ctrl-C; the output may be cut short\n";
constexpr std::string_view SECOND_TERMINATION_LINE =
    "stagesim: ended at once on a second request to end; the output may be cut short\n";

void write_to_stderr_from_handler(std::string_view line);

// The first request asks the work to stop; a second one ends the process.
void on_stop_request(int exit_status) {
  const bool terminated = exit_status == EXIT_TERMINATED;
  if (!interrupt_seen.load()) {
    stop_exit_status.store(exit_status);
    if (!interrupt_seen.exchange(true)) {
      const std::string_view line = terminated ? FIRST_TERMINATION_LINE : FIRST_INTERRUPT_LINE;
      write_to_stderr_from_handler(line.substr(below_progress_line ? 0 : 1));
      return;
    }
  }
  write_to_stderr_from_handler(terminated ? SECOND_TERMINATION_LINE : SECOND_INTERRUPT_LINE);
  std::_Exit(exit_status);
}

#ifdef _WIN32
void write_to_stderr_from_handler(std::string_view line) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

// Runs in a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      on_stop_request(EXIT_INTERRUPTED);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      on_stop_request(EXIT_TERMINATED);
      // The system ends the process once the handler of a close returns, so
      // it returns only when the command has stopped and ended the process.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}
#else
void write_to_stderr_from_handler(std::string_view line) {
  // Only async-signal-safe calls here.
  while (!line.empty()) {
    const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

extern "C" void on_stop_signal(int signal) {
  on_stop_request(signal == SIGTERM ? EXIT_TERMINATED : EXIT_INTERRUPTED);
}
#endif
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler may touch only lock-free atomics");
}  // namespace

void print_error(std::string_view text) {
#ifdef _WIN32
  // A console shows bytes in its own code page; UTF-16 it shows as it is.
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode)) {
    const int size = static_cast<int>(text.size());
    std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)),
                      L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
    DWORD written = 0;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
#endif
  std::cerr << text << std::flush;
}

void add_jobs_option(CLI::App& command, int& jobs) {
  const CLI::Validator job_count(
      [](std::string& text) -> std::string {
        int value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (text.empty() || error != std::errc{} || stop != end || value < 0 || value > MAX_BATCH_JOBS) {
          return text + " is no number of workers: expected 1 to " + std::to_string(MAX_BATCH_JOBS) +
                 " (0 for one per core)";
        }
        return "";
      },
      "N");
  const std::string most = std::to_string(MAX_BATCH_JOBS);
  command.add_option("-j,--jobs", jobs, "Worker threads, at most " + most + " (default or 0: one per core, at most " + most + ")")
      ->check(job_count);
}

namespace {

// NAME=VALUE into name and value; on a bad text, why.
std::optional<std::string> parse_setting(std::string_view text, std::string& name, double& value) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::string(text) + ": expected NAME=VALUE";
  const std::string named(text.substr(0, equals));
  if (!is_parameter_name(named)) {
    return std::string(text) + ": no parameter is called '" + named + "'; " + parameter_name_hint(named);
  }
  const std::string_view number = text.substr(equals + 1);
  const std::optional<double> parsed = parse_whole_real(number);
  if (!parsed) return std::string(text) + ": '" + std::string(number) + "' is no number";
  name = named;
  value = *parsed;
  return std::nullopt;
}

}  // namespace

void add_set_option(CLI::App& command, std::vector<std::string>& settings) {
  const CLI::Validator setting(
      [](std::string& text) -> std::string {
        std::string name;
        double value = 0;
        if (auto error = parse_setting(text, name, value)) return *error;
        return "";
      },
      "NAME=VALUE");
  command
      .add_option("--set", settings,
                  "NAME=VALUE: use VALUE for the field or model option NAME instead of PARAMS' value "
                  "(as many as needed; PARAMS is not changed)")
      ->check(setting);
}

void apply_settings(const std::vector<std::string>& settings, ParameterSet& params) {
  for (const std::string& text : settings) {
    std::string name;
    double value = 0;
    if (!parse_setting(text, name, value)) set_parameter(params, name, value);  // checked while parsing
  }
}

std::optional<std::string> load_parameters_telling(const std::filesystem::path& path,
                                                   const std::vector<std::string>& settings,
                                                   ParameterSet& params) {
  std::vector<std::string> warnings;
  ParameterSet read;
  if (auto error = load_parameter_file(path, read, &warnings)) return error;
  apply_settings(settings, read);
  for (const std::string& warning : warnings) print_error("stagesim: " + warning + "\n");
  if (const std::string note = describe_model_options(read); !note.empty()) print_error("stagesim: " + note + "\n");
  params = read;
  return std::nullopt;
}

void check_whole_number(CLI::Option& option) {
  option.check(CLI::Validator(
      [](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (text.empty() || error != std::errc{} || stop != end) {
          return text + " is no whole number from 0 to " + std::to_string(UINT64_MAX);
        }
        return "";
      },
      "N"));
}

void check_finite_number(CLI::Option& option) {
  option.check(CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value)) {
          return text + " is no finite number";
        }
        return "";
      },
      "NUMBER"));
}

int write_standard_output(std::string_view text) {
  binary_stdout();
  errno = 0;
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  if (!std::cout) return fail("cannot write standard output: " + describe_errno(errno != 0 ? errno : EIO));
  return 0;
}

int default_jobs() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(MAX_BATCH_JOBS)));
}

int fail(const std::string& message) {
  print_error("stagesim: " + message + "\n");
  return EXIT_FAILED;
}

int usage_error(const std::string& message) {
  fail(message);
  return EXIT_USAGE;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
  auto where = [&](const fs::path& p) {
    const fs::path named = p.has_filename() ? p : p.parent_path();  // "out/" is "out"
    return fs::weakly_canonical(fs::absolute(file_behind_links(named), error), error);
  };
  return where(a) == where(b);
}

#ifdef _WIN32
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), size, nullptr, nullptr);
    arguments.push_back(std::move(text));
  }
  return arguments;
}
#endif

void binary_stdout() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // CR LF are written as they are
#endif
}

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

const std::atomic<bool>& interrupted() { return interrupt_seen; }

int interrupted_exit_status() { return stop_exit_status.load(); }

void watch_for_interrupt() {
  if (stderr_is_terminal()) {
    // Below a progress line rather than inside it.
    below_progress_line = true;
  }
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // A write or wait under way goes on after the first request rather than failing.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

}  // namespace stagesim::cli
