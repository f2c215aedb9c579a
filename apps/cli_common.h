#pragma once

// What the subcommands of `stagesim` share: exit statuses, the one-line error
// convention, standard output in binary mode, terminal detection and Ctrl-C.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_files/parameter_set.h"

namespace CLI {
class App;
class Option;
}

namespace stagesim::cli {

inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_INTERRUPTED = 130;  // 128 + SIGINT, as a shell reports it
inline constexpr int EXIT_TERMINATED = 143;   // 128 + SIGTERM

// One subcommand: its parser, and what runs once it has parsed.
struct Subcommand {
  CLI::App* parser = nullptr;
  std::function<int()> run;
};

// Prints "stagesim: MESSAGE" on stderr and returns EXIT_FAILED, or EXIT_USAGE.
int fail(const std::string& message);
int usage_error(const std::string& message);

// Whether two paths name one file or folder, existing or not.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// -j,--jobs into jobs: 0 (one per core) to MAX_BATCH_JOBS; anything else is
// a usage error of one line.
void add_jobs_option(CLI::App& command, int& jobs);
// One worker per core, at most MAX_BATCH_JOBS.
int default_jobs();

// --set NAME=VALUE into settings, as many as given: a field or model option
// of the parameter table by its name, for this command only. A text that
// names none or gives no number is a usage error of one line.
void add_set_option(CLI::App& command, std::vector<std::string>& settings);
// The settings put into params in their order (a later one of a name wins),
// integer ones rounded as set_parameter rounds them.
void apply_settings(const std::vector<std::string>& settings, ParameterSet& params);

// Reads PARAMS as a command that tells its user about it reads it: on
// success, each warning about its option lines and then the model options
// that take effect (once settings are applied) on stderr, one line each.
std::optional<std::string> load_parameters_telling(const std::filesystem::path& path,
                                                   const std::vector<std::string>& settings,
                                                   ParameterSet& params);

// Checks for values CLI11 alone takes wrongly: a whole number ("-5" wraps
// round in an unsigned one, and a number too large saturates), and a finite
// one (nan and inf read as numbers).
void check_whole_number(CLI::Option& option);
void check_finite_number(CLI::Option& option);

// Writes text to standard output in binary mode and flushes it: 0, or
// EXIT_FAILED with one line when it cannot be written (a full disk).
int write_standard_output(std::string_view text);

// UTF-8 text on stderr, readable on a Windows console whatever its code page.
void print_error(std::string_view text);

#ifdef _WIN32
// The arguments of wmain as UTF-8, the text every path and message here is in.
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);
#endif

// Standard output without text-mode translation, so every platform writes the same bytes.
void binary_stdout();

bool stderr_is_terminal();

// Set once Ctrl-C has been pressed or SIGTERM has come (Slurm's scancel, a
// service's stop; on Windows Ctrl-Break or the console's close) after
// watch_for_interrupt(): the stop a command passes down, which ends its work
// as Ctrl-C does. A second one ends the process at once. Each says so in one
// line on stderr.
const std::atomic<bool>& interrupted();
void watch_for_interrupt();
// What a command stopped so exits with: EXIT_INTERRUPTED after Ctrl-C,
// EXIT_TERMINATED after SIGTERM or a close.
int interrupted_exit_status();

}  // namespace stagesim::cli
