#pragma once

// The real stagesim-server in a temporary folder, driven through real files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/child_process.h"

namespace stagesim::testing {

inline const std::filesystem::path SERVER_EXE = STAGESIM_SERVER_EXE;
inline const std::filesystem::path CLI_EXE = STAGESIM_CLI_EXE;
inline const std::filesystem::path GOLDEN_DIR = std::filesystem::path(STAGESIM_FIXTURES_DIR) / "golden";

// The sign a C library prints for a NaN is its own choice.
inline std::string without_nan_signs(std::string text) {
  for (std::size_t at = text.find("-nan"); at != std::string::npos; at = text.find("-nan", at)) {
    text.erase(at, 1);
  }
  return text;
}

inline std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class RunningServer;
// The request stays pending: the flag keeps its '1' over several polls and
// stderr holds one line that names the file (and, when given, the reason).
void expect_request_pending(RunningServer& server, const std::string& file_name,
                            const std::string& reason = "");

class RunningServer {
 public:
  explicit RunningServer(const std::filesystem::path& dir, bool unprivileged = false)
      : dir_(dir),
        child_(start_child(SERVER_EXE, {}, dir, logs_.path() / "stdout", logs_.path() / "stderr",
                           unprivileged)) {}
  ~RunningServer() { kill_child(child_); }

  std::string flag() const { return read_whole_file(dir_ / "flag.txt"); }
  void set_flag(const std::string& bytes) const {
    write_whole_file(dir_ / "flag.txt", bytes);
    // An unprivileged server must be able to answer in a file the test created.
    std::error_code ignored;
    std::filesystem::permissions(dir_ / "flag.txt", std::filesystem::perms::all &
                                                        ~std::filesystem::perms::owner_exec &
                                                        ~std::filesystem::perms::group_exec &
                                                        ~std::filesystem::perms::others_exec,
                                 ignored);
  }

  // Waits until flag.txt holds exactly expected.
  bool flag_becomes(const std::string& expected, std::chrono::milliseconds timeout =
                                                     std::chrono::seconds(20)) const {
    return eventually([&] { return flag() == expected; }, timeout);
  }

  // Asks for the quit and returns the exit status (-1 when it did not end).
  int quit() {
    set_flag("Z");
    if (!exit_status_) exit_status_ = wait_child(child_, std::chrono::seconds(10));
    return exit_status_ ? *exit_status_ : -1;
  }

  ChildProcess& process() { return child_; }
  bool running() {
    if (!exit_status_) exit_status_ = wait_child(child_, std::chrono::milliseconds(0));
    return !exit_status_.has_value();
  }

  std::string standard_output() const { return read_whole_file(logs_.path() / "stdout"); }
  std::string standard_error() const { return read_whole_file(logs_.path() / "stderr"); }

 private:
  std::filesystem::path dir_;
  TemporaryFolder logs_;
  ChildProcess child_;
  std::optional<int> exit_status_;
};

inline void expect_request_pending(RunningServer& server, const std::string& file_name,
                                   const std::string& reason) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(eventually([&] { return !server.standard_error().empty(); }, 10s));
  sleep_for_ms(2500);
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.flag(), "1") << "the request stays pending";
  const std::string messages = server.standard_error();
  EXPECT_EQ(line_count(messages), 1u) << messages;
  EXPECT_NE(messages.find(file_name), std::string::npos) << messages;
  EXPECT_NE(messages.find(reason), std::string::npos) << messages;
}

}  // namespace stagesim::testing
