#pragma once

// Starts the real executables for end-to-end tests: a child in a chosen
// folder with its stdout and stderr sent to files.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace stagesim::testing {

struct ChildProcess {
#ifdef _WIN32
  void* process_handle = nullptr;
#else
  int pid = -1;
#endif
};

// unprivileged: when this process is root (POSIX), the child runs as the
// user "nobody", so that file permissions apply to it.
// The arguments are UTF-8 (display_path gives a path's).
ChildProcess start_child(const std::filesystem::path& executable,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& working_dir,
                         const std::filesystem::path& stdout_file,
                         const std::filesystem::path& stderr_file, bool unprivileged = false);

// The exit status, or nothing when the child is still running after timeout.
std::optional<int> wait_child(ChildProcess& child, std::chrono::milliseconds timeout);

void kill_child(ChildProcess& child);

// The child's resident memory in KiB (Linux), or nothing where it cannot be read.
std::optional<long> resident_kib(const ChildProcess& child);

// Runs to completion (killed after timeout) and returns the exit status, or -1.
struct CommandResult {
  int exit_status = -1;
  std::string standard_output;
  std::string standard_error;
};
// A program's console text with its line ends as LF: on Windows the C
// streams write CR LF for a line feed.
inline std::string with_lf_line_ends(std::string text) {
  std::string lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
  }
  return lf;
}
CommandResult run_command(const std::filesystem::path& executable,
                          const std::vector<std::string>& arguments,
                          const std::filesystem::path& working_dir,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

std::string read_whole_file(const std::filesystem::path& path);
void write_whole_file(const std::filesystem::path& path, const std::string& bytes);
// Writes a file beside path and renames it into place, so that a program
// reading path at any moment finds either the old file or all of the new one.
void place_file(const std::filesystem::path& path, const std::string& bytes);
// Places a copy of the bytes only (a read-only fixture gives a file the test
// may replace), as place_file does.
void copy_contents(const std::filesystem::path& from, const std::filesystem::path& to);

// A fresh empty folder, removed with everything in it when the object ends.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void sleep_for_ms(int milliseconds);

// Polls predicate every 20 ms until it holds or timeout passes.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    sleep_for_ms(20);
  }
}

}  // namespace stagesim::testing
