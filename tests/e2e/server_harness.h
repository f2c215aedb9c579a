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
// Parameter files with the model options and their tables.
inline const std::filesystem::path GOLDEN_OPTIONS_DIR =
    std::filesystem::path(STAGESIM_FIXTURES_DIR) / "golden-options";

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

// The server pauses this long after every poll.
inline constexpr std::chrono::seconds POLL_PAUSE{1};
// Only turns a hang into a failure: far beyond any wait a loaded machine
// (or Wine's first start) makes, so no test depends on a machine's speed.
inline constexpr std::chrono::seconds HANG_BOUND{60};

// ThreadSanitizer runs an asynchronous signal's handler only once its thread
// makes a call it watches, and now and then never runs it at all (about one
// sweep in a hundred here, the process waiting for ever). Tests that stop a
// process with a signal skip under it; the stop itself is held by the batch
// engine's tests, which set the flag from a thread.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_SIGNALS_MAY_BE_LOST() \
  GTEST_SKIP() << "ThreadSanitizer may never run a signal's handler"
#else
#define SKIP_WHERE_SIGNALS_MAY_BE_LOST() static_cast<void>(0)
#endif

// Lets more than two polls go by. Only a stretch in which nothing may happen
// waits so; it ends with a reset answered (RunningServer::answers_reset),
// which shows that the server went on polling through it.
inline void let_polls_pass() { sleep_for_ms(2500); }

class RunningServer;
// The request stays pending: the flag keeps its '1' over several polls and
// stderr holds one line that names the file (and, when given, the reason).
// Then a reset is answered and a new '1' meets the same fault again, so the
// request is pending once more when this returns, with two lines on stderr.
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
  bool flag_becomes(const std::string& expected,
                    std::chrono::milliseconds timeout = HANG_BOUND) const {
    return eventually([&] { return flag() == expected; }, timeout);
  }

  // Writes '3' and waits for the '0' that answers it: a poll has taken place.
  bool answers_reset() const {
    set_flag("3");
    return flag_becomes("0");
  }

  // Asks for the quit and returns the exit status (-1 when it did not end).
  int quit() {
    set_flag("Z");
    if (!exit_status_) exit_status_ = wait_child(child_, HANG_BOUND);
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
  ASSERT_TRUE(eventually([&] { return !server.standard_error().empty(); }, HANG_BOUND));
  let_polls_pass();
  EXPECT_EQ(server.flag(), "1") << "the request stays pending";
  const std::string messages = server.standard_error();
  EXPECT_EQ(line_count(messages), 1u) << "a lasting fault prints one line: " << messages;
  EXPECT_NE(messages.find(file_name), std::string::npos) << messages;
  EXPECT_NE(messages.find(reason), std::string::npos) << messages;
  ASSERT_TRUE(server.answers_reset()) << "the server went on polling";
  // A new episode of the fault is reported anew.
  server.set_flag("1");
  ASSERT_TRUE(eventually([&] { return line_count(server.standard_error()) == 2; }, HANG_BOUND))
      << server.standard_error();
  EXPECT_EQ(server.standard_error(), messages + messages);
}

}  // namespace stagesim::testing
