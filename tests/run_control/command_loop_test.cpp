#include "run_control/command_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
#include "tests/support/child_process.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace stagesim {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;
using testing::TemporaryFolder;
using testing::write_whole_file;

const fs::path GOLDEN = fs::path(STAGESIM_FIXTURES_DIR) / "golden" / "ten_by_three";

// Plays the controlling program: the pause after poll n runs step n, and once
// the steps are used up it asks the loop to quit.
class ScriptedController {
 public:
  ScriptedController(fs::path dir, std::vector<std::function<void()>> steps)
      : dir_(std::move(dir)), steps_(std::move(steps)) {}
  void operator()() {
    if (pauses_ < steps_.size()) {
      steps_[pauses_]();
    } else {
      write_whole_file(dir_ / "flag.txt", "Z");
    }
    ++pauses_;
  }
  std::size_t pauses() const { return pauses_; }

 private:
  fs::path dir_;
  std::vector<std::function<void()>> steps_;
  std::size_t pauses_ = 0;
};

struct LoopRun {
  int exit_status;
  std::size_t pauses;
  std::string messages;
};

LoopRun run_loop(const fs::path& dir, std::vector<std::function<void()>> steps) {
  ScriptedController controller(dir, std::move(steps));
  std::ostringstream messages;
  const std::atomic<bool> never_stopped{false};
  const int status = command_loop(dir, std::ref(controller), never_stopped, messages);
  return {status, controller.pauses(), messages.str()};
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class CommandLoop : public ::testing::Test {
 protected:
  std::string flag() const { return read_whole_file(folder.path() / "flag.txt"); }
  void set_flag(const std::string& bytes) const { write_whole_file(folder.path() / "flag.txt", bytes); }
  void place_parameters() const {
    testing::copy_contents(GOLDEN / "IN_FM.txt", folder.path() / "IN_FM.txt");
  }
  fs::path result() const { return folder.path() / "OUT_M.xls"; }
  TemporaryFolder folder;
};

TEST_F(CommandLoop, AStaleCodeIsResetAtStartAndTheLoopKeepsRunning) {
  set_flag("Z");
  std::string after_start;
  const LoopRun run = run_loop(folder.path(), {[&] { after_start = flag(); }});
  EXPECT_EQ(after_start, "0");
  EXPECT_EQ(run.pauses, 3u) << "reset, then the quit from the script and its pause";
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.messages, "");
}

TEST_F(CommandLoop, OneRunRequestGivesExactlyOneRun) {
  place_parameters();
  std::vector<std::string> flags;
  bool recreated = false;
  const LoopRun run = run_loop(
      folder.path(),
      {[&] { set_flag("1\r\n"); },
       [&] {
         flags.push_back(flag());
         EXPECT_EQ(read_whole_file(result()), read_whole_file(GOLDEN / "OUT_M.xls"));
         fs::remove(result());
       },
       [&] { recreated = recreated || fs::exists(result()); },
       [&] { recreated = recreated || fs::exists(result()); flags.push_back(flag()); }});
  EXPECT_EQ(flags, (std::vector<std::string>{"2", "2"}));
  EXPECT_FALSE(recreated);
  EXPECT_EQ(run.messages, "");
}

TEST_F(CommandLoop, ResetIsAnsweredWithIdleAndOtherBytesDoNothing) {
  struct Case {
    std::string written;
    std::string expected;
  };
  const Case cases[] = {{"3", "0"}, {"z", "z"}, {" ", " "}, {"4", "4"},
                        {"2", "2"}, {"0", "0"}, {"", ""},  {"31", "0"}};
  for (const Case& c : cases) {
    std::string seen;
    run_loop(folder.path(), {[&] { set_flag(c.written); }, [&] { seen = flag(); }});
    EXPECT_EQ(seen, c.expected) << '"' << c.written << '"';
    EXPECT_FALSE(fs::exists(result()));
  }
}

TEST_F(CommandLoop, QuitEndsTheLoopAfterThePauseOfThatPoll) {
  const LoopRun run = run_loop(folder.path(), {[&] { set_flag("Z"); }});
  EXPECT_EQ(run.pauses, 2u);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(flag(), "Z");
}

TEST_F(CommandLoop, MissingParametersKeepTheRequestPendingWithOneMessage) {
  std::vector<std::string> flags;
  const LoopRun run = run_loop(
      folder.path(),
      {[&] { set_flag("1"); },
       [&] { flags.push_back(flag()); },
       [&] { flags.push_back(flag()); },
       [&] { place_parameters(); },
       [&] { flags.push_back(flag()); },
       // A second episode of the same fault is reported again.
       [&] { fs::remove(folder.path() / "IN_FM.txt"); set_flag("1"); },
       [&] { flags.push_back(flag()); }});
  EXPECT_EQ(flags, (std::vector<std::string>{"1", "1", "2", "1"}));
  EXPECT_EQ(line_count(run.messages), 2u) << run.messages;
  EXPECT_NE(run.messages.find("cannot read"), std::string::npos) << run.messages;
  EXPECT_NE(run.messages.find("IN_FM.txt"), std::string::npos) << run.messages;
  EXPECT_NE(run.messages.find("stays pending"), std::string::npos) << run.messages;
}

TEST_F(CommandLoop, AResultFileThatCannotBeCreatedKeepsTheRequestPending) {
  place_parameters();
  fs::create_directory(result());
  std::vector<std::string> flags;
  const LoopRun run = run_loop(folder.path(), {[&] { set_flag("1"); },
                                               [&] { flags.push_back(flag()); },
                                               [&] { flags.push_back(flag()); fs::remove(result()); },
                                               [&] { flags.push_back(flag()); }});
  EXPECT_EQ(flags, (std::vector<std::string>{"1", "1", "2"}));
  EXPECT_EQ(line_count(run.messages), 1u) << run.messages;
  EXPECT_NE(run.messages.find("OUT_M.xls"), std::string::npos) << run.messages;
  EXPECT_EQ(read_whole_file(result()), read_whole_file(GOLDEN / "OUT_M.xls"));
}

#ifndef _WIN32
// A file-size limit for this process, lifted when it ends; past it a write
// fails ("File too large") as on a full disk, rather than the signal ending
// the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : ignored_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &before_);
    set(bytes);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, ignored_);
  }
  void lift() const { setrlimit(RLIMIT_FSIZE, &before_); }

 private:
  void set(rlim_t bytes) const {
    const rlimit small{bytes, before_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
  }
  void (*ignored_)(int);
  rlimit before_{};
};
#endif

TEST_F(CommandLoop, AFailedWriteKeepsTheRequestPending) {
#ifdef _WIN32
  GTEST_SKIP() << "no file-size limit on Windows";
#else
  place_parameters();
  std::vector<std::string> flags;
  // Less than the table, whose write then fails part way.
  const FileSizeLimit limit(200);
  const LoopRun run = run_loop(folder.path(), {[&] { set_flag("1"); },
                                               [&] {
                                                 flags.push_back(flag());
                                                 flags.push_back(fs::exists(result()) ? "a half table" : "no table");
                                                 limit.lift();
                                               },
                                               [&] { flags.push_back(flag()); }});
  EXPECT_EQ(flags, (std::vector<std::string>{"1", "no table", "2"}));
  EXPECT_NE(run.messages.find("cannot write"), std::string::npos) << run.messages;
  EXPECT_EQ(line_count(run.messages), 1u) << run.messages;
  EXPECT_EQ(read_whole_file(result()), read_whole_file(GOLDEN / "OUT_M.xls"));
#endif
}

// The loop's process is asked to end while a run lasts: the run stops, its
// half table goes, and the request stays pending for the next server.
TEST_F(CommandLoop, AStopDuringARunEndsItWithoutItsTableAndLeavesTheRequestPending) {
  ParameterSet params = parse_parameter_text(read_whole_file(GOLDEN / "IN_FM.txt"));
  params.step_count = 2'000'000'000;  // minutes: it cannot end before the stop
  params.output_interval = 1'000'000'000;
  write_whole_file(folder.path() / "IN_FM.txt", format_parameter_text(params));
  std::atomic<bool> stop{false};
  std::thread asks_to_end([&] {
    // The table is created before the first step.
    testing::eventually([&] { return fs::exists(result()); }, std::chrono::seconds(60));
    stop = true;
  });
  ScriptedController controller(folder.path(), {[&] { set_flag("1"); }});
  std::ostringstream messages;
  command_loop(folder.path(), std::ref(controller), stop, messages);
  asks_to_end.join();
  EXPECT_EQ(controller.pauses(), 1u) << "no poll after the stop";
  EXPECT_EQ(flag(), "1");
  EXPECT_FALSE(fs::exists(result()));
  EXPECT_EQ(line_count(messages.str()), 1u) << messages.str();
  EXPECT_NE(messages.str().find("the half table is removed (the request stays pending)"), std::string::npos)
      << messages.str();
}

}  // namespace
}  // namespace stagesim
