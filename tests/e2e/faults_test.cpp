// What the controlling program and the machine can do to a running server:
// races on the flag, changes during a run, a killed server, full disks and
// files that are not what they should be. Each case runs the real server.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#include "data_files/parameter_file.h"
#include "simulation/simulation_run.h"
#include "tests/e2e/server_harness.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;

const fs::path SHORT_PARAMS = GOLDEN_DIR / "ten_by_three" / "IN_FM.txt";
const fs::path SHORT_TABLE = GOLDEN_DIR / "ten_by_three" / "OUT_M.xls";

// A parameter file of step_count steps that writes a small table.
std::string long_run_parameters(int step_count, const std::string& initial_position = "1.0") {
  std::string text = read_whole_file(GOLDEN_DIR / "base_lf" / "IN_FM.txt");
  auto replace_value = [&](const std::string& name, const std::string& value) {
    const std::size_t line = text.find(name + "\t");
    const std::size_t value_start = text.find('\t', text.find('\t', line) + 1) + 1;
    text.replace(value_start, text.find('\n', value_start) - value_start, value);
  };
  replace_value("step_count", std::to_string(step_count));
  replace_value("output_interval", "100000");
  replace_value("initial_nut_position", initial_position);
  return text;
}

// The step count of a run that lasts about run_s on this machine as it is
// now: a run that must outlast the test's reaction to its start (a few polls
// of 20 ms) is sized from the measured rate, so a faster machine gets a longer
// run. The server is built as this test is and steps at the same rate.
int steps_lasting(double run_s) {
  const ParameterSet params = parse_parameter_text(long_run_parameters(200'000));
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  std::int64_t steps = 0;
  while (seconds < 0.25) {
    RunContext context;
    // The rows go somewhere, as the server's do, so no step can be left out.
    volatile double last_position = 0;
    run_simulation(params, context, [&](const ResultRow& row) {
      last_position = row.stage_position_mm;
      return true;
    });
    steps += params.step_count;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double steps_wanted = static_cast<double>(steps) / seconds * run_s;
  return static_cast<int>(std::min(steps_wanted, 2e9));
}
// Long enough to stand for "during the run" with any reaction time; short
// enough that a loaded machine finishes it well inside HANG_BOUND.
constexpr double LONG_RUN_S = 3;

std::string table_of(const fs::path& params_file) {
  TemporaryFolder folder;
  const auto out = folder.path() / "table.xls";
  const CommandResult run = run_command(CLI_EXE, {"run", params_file.string(), "-o", out.string()},
                                        folder.path(), std::chrono::seconds(120));
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  return read_whole_file(out);
}


// Started once the run has created its table.
bool run_started(const fs::path& dir) {
  return eventually([&] { return fs::exists(dir / "OUT_M.xls"); }, HANG_BOUND);
}

TEST(Faults, AFlagTruncatedAndRewrittenAroundPollsNeverStartsARunAndALastingOneIsServed) {
  TemporaryFolder folder;
  copy_contents(SHORT_PARAMS, folder.path() / "IN_FM.txt");
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  std::atomic<bool> stop{false};
  std::thread other_side([&] {
    // The other side empties the file and writes it again, as fast as it can.
    while (!stop) {
      if (std::FILE* f = std::fopen((folder.path() / "flag.txt").string().c_str(), "wb")) std::fclose(f);
      if (std::FILE* f = std::fopen((folder.path() / "flag.txt").string().c_str(), "wb")) {
        std::fputc('0', f);
        std::fclose(f);
      }
    }
  });
  // Some four polls land among the rewrites.
  sleep_for_ms(4500);
  stop = true;
  other_side.join();
  ASSERT_TRUE(server.answers_reset()) << "the server went on polling";
  EXPECT_FALSE(fs::exists(folder.path() / "OUT_M.xls")) << "no run without a '1'";
  server.set_flag("1");
  ASSERT_TRUE(server.flag_becomes("2")) << "a '1' that stays is served";
  EXPECT_EQ(read_whole_file(folder.path() / "OUT_M.xls"), read_whole_file(SHORT_TABLE));
  EXPECT_EQ(server.quit(), 0);
}

TEST(Faults, ARunAndAQuitWrittenDuringARunAreOverwrittenByDone) {
  TemporaryFolder folder;
  write_whole_file(folder.path() / "IN_FM.txt", long_run_parameters(steps_lasting(LONG_RUN_S)));
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  server.set_flag("1");
  ASSERT_TRUE(run_started(folder.path()));
  server.set_flag("Z");
  // Had the run ended first, the server would have read the 'Z' and ended.
  ASSERT_TRUE(server.flag_becomes("2")) << "the 'Z' came during the run";
  // A quit seen would end the loop after one more poll at the most.
  ASSERT_TRUE(server.answers_reset());
  ASSERT_TRUE(server.answers_reset()) << "the quit written during the run was never seen";

  fs::remove(folder.path() / "OUT_M.xls");
  server.set_flag("1");
  ASSERT_TRUE(run_started(folder.path()));
  server.set_flag("1");  // a second request during the run
  ASSERT_TRUE(server.flag_becomes("2"));
  fs::remove(folder.path() / "OUT_M.xls");
  let_polls_pass();
  ASSERT_TRUE(server.answers_reset());
  EXPECT_FALSE(fs::exists(folder.path() / "OUT_M.xls")) << "the '1' written during the run is lost";
  EXPECT_EQ(server.quit(), 0);
}

TEST(Faults, ParametersReplacedDuringARunDoNotChangeItsTable) {
  TemporaryFolder folder;
  const auto first = folder.path() / "first.txt";
  write_whole_file(first, long_run_parameters(steps_lasting(LONG_RUN_S)));
  copy_contents(first, folder.path() / "IN_FM.txt");
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  server.set_flag("1");
  ASSERT_TRUE(run_started(folder.path()));
  place_file(folder.path() / "IN_FM.txt", long_run_parameters(1000, "2.5"));
  ASSERT_EQ(server.flag(), "1") << "the parameters were replaced while the run lasted";
  ASSERT_TRUE(server.flag_becomes("2"));
  EXPECT_EQ(read_whole_file(folder.path() / "OUT_M.xls"), table_of(first));
  EXPECT_EQ(server.quit(), 0);
}

TEST(Faults, AServerKilledDuringARunNeverReportsItAndTheNextServesTheNextRequest) {
  TemporaryFolder folder;
  write_whole_file(folder.path() / "IN_FM.txt", long_run_parameters(steps_lasting(LONG_RUN_S)));
  {
    RunningServer server(folder.path());
    ASSERT_TRUE(server.flag_becomes("0"));
    server.set_flag("1");
    ASSERT_TRUE(run_started(folder.path()));
    kill_child(server.process());
  }
  EXPECT_EQ(read_whole_file(folder.path() / "flag.txt"), "1") << "the half table is not done";
  copy_contents(SHORT_PARAMS, folder.path() / "IN_FM.txt");
  RunningServer again(folder.path());
  ASSERT_TRUE(again.flag_becomes("0")) << "a new server resets the flag";
  again.set_flag("1");
  ASSERT_TRUE(again.flag_becomes("2"));
  EXPECT_EQ(read_whole_file(folder.path() / "OUT_M.xls"), read_whole_file(SHORT_TABLE));
  EXPECT_EQ(again.quit(), 0);
}

#ifdef __linux__
TEST(Faults, AFileSizeLimitKeepsTheRequestPendingUntilItIsRaised) {
  TemporaryFolder folder;
  write_whole_file(folder.path() / "IN_FM.txt", long_run_parameters(2'000'000));
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  const rlimit small{200, RLIM_INFINITY};
  ASSERT_EQ(prlimit(server.process().pid, RLIMIT_FSIZE, &small, nullptr), 0);
  server.set_flag("1");
  expect_request_pending(server, "OUT_M.xls", "File too large");  // SIGXFSZ did not end it
  // A reset ends the retries, so the folder can be looked at between runs.
  ASSERT_TRUE(server.answers_reset());
  EXPECT_FALSE(fs::exists(folder.path() / "OUT_M.xls")) << "no half table is left";
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(server.process().pid, RLIMIT_FSIZE, &unlimited, nullptr), 0);
  server.set_flag("1");
  ASSERT_TRUE(server.flag_becomes("2"));
  EXPECT_EQ(server.quit(), 0);
}
#endif

// One of the three files is not what it should be.
struct Obstacle {
  const char* name;
  const char* file;
  const char* kind;    // "folder", "dangling link", "unreadable", "FIFO" or "link to a device"
  const char* reason;  // what the message says, where every system says the same
};

void PrintTo(const Obstacle& obstacle, std::ostream* out) {
  *out << obstacle.file << " as a " << obstacle.kind;
}

class FileInTheWay : public ::testing::TestWithParam<Obstacle> {};

// Whether a server started as the user nobody gets as far as its help: the
// folders of a checkout may be closed to other users.
bool nobody_can_run_the_server() {
  TemporaryFolder logs;
  ChildProcess child = start_child(SERVER_EXE, {"--help"}, logs.path(), logs.path() / "stdout",
                                   logs.path() / "stderr", true);
  const std::optional<int> status = wait_child(child, HANG_BOUND);
  if (!status) kill_child(child);
  return status == 0;
}

void put_obstacle(const fs::path& path, const std::string& kind) {
  if (kind == "folder") {
    fs::create_directory(path);
  } else if (kind == "dangling link") {
    fs::create_symlink(path.parent_path() / "no such folder" / "target", path);
  } else if (kind == "FIFO") {
#ifndef _WIN32
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
#endif
  } else if (kind == "link to a device") {
    // Reads without end, and takes every write.
    fs::create_symlink("/dev/zero", path);
  } else {
    write_whole_file(path, "1");
    fs::permissions(path, fs::perms::none);
  }
}

TEST_P(FileInTheWay, TheServerKeepsRunningAndServesOnceItIsGone) {
  const Obstacle obstacle = GetParam();
  const std::string kind = obstacle.kind;
#ifdef _WIN32
  if (kind != "folder") GTEST_SKIP() << "no symbolic links or permission bits here";
#endif
  TemporaryFolder folder;
  // Root reads every file, so a server started by root runs as nobody here.
  const bool unprivileged = kind == "unreadable";
  if (unprivileged) fs::permissions(folder.path(), fs::perms::all);
  const fs::path in_the_way = folder.path() / obstacle.file;
  if (std::string(obstacle.file) != "IN_FM.txt") copy_contents(SHORT_PARAMS, folder.path() / "IN_FM.txt");
  put_obstacle(in_the_way, kind);
  if (unprivileged && !nobody_can_run_the_server()) {
    GTEST_SKIP() << "the user nobody cannot run the server from this checkout";
  }
  RunningServer server(folder.path(), unprivileged);
  const bool flag_blocked = std::string(obstacle.file) == "flag.txt";
  if (flag_blocked) {
    // The server cannot answer, so the stretch ends with the request served below.
    ASSERT_TRUE(eventually([&] { return !server.standard_error().empty(); }, HANG_BOUND));
    let_polls_pass();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(line_count(server.standard_error()), 1u) << server.standard_error();
    EXPECT_NE(server.standard_error().find(obstacle.file), std::string::npos)
        << server.standard_error();
    EXPECT_NE(server.standard_error().find(obstacle.reason), std::string::npos)
        << server.standard_error();
  } else {
    ASSERT_TRUE(server.flag_becomes("0"));
    server.set_flag("1");
    expect_request_pending(server, obstacle.file, obstacle.reason);
  }

  if (kind == "unreadable") fs::permissions(in_the_way, fs::perms::owner_all, fs::perm_options::add);
  fs::remove_all(in_the_way);
  if (std::string(obstacle.file) == "IN_FM.txt") copy_contents(SHORT_PARAMS, in_the_way);
  if (flag_blocked) server.set_flag("1");
  ASSERT_TRUE(server.flag_becomes("2"));
  EXPECT_EQ(read_whole_file(folder.path() / "OUT_M.xls"), read_whole_file(SHORT_TABLE));
  if (flag_blocked) {
    EXPECT_EQ(line_count(server.standard_error()), 1u) << server.standard_error();
  }
  EXPECT_EQ(server.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileInTheWay,
    ::testing::Values(Obstacle{"FlagFolder", "flag.txt", "folder", "it is a folder"},
                      Obstacle{"FlagDanglingLink", "flag.txt", "dangling link", "it is a symbolic link"},
                      Obstacle{"FlagUnreadable", "flag.txt", "unreadable", ""},
                      Obstacle{"FlagFifo", "flag.txt", "FIFO", "it is a FIFO"},
                      Obstacle{"FlagDeviceLink", "flag.txt", "link to a device", "it is a symbolic link"},
                      Obstacle{"ParametersFolder", "IN_FM.txt", "folder", "it is a folder"},
                      Obstacle{"ParametersDanglingLink", "IN_FM.txt", "dangling link", ""},
                      Obstacle{"ParametersUnreadable", "IN_FM.txt", "unreadable", ""},
                      Obstacle{"ParametersFifo", "IN_FM.txt", "FIFO", "it is a FIFO"},
                      Obstacle{"ParametersDeviceLink", "IN_FM.txt", "link to a device", "it is a device"},
                      Obstacle{"ResultFolder", "OUT_M.xls", "folder", "it is a folder"},
                      Obstacle{"ResultDanglingLink", "OUT_M.xls", "dangling link", ""},
                      Obstacle{"ResultUnreadable", "OUT_M.xls", "unreadable", ""},
                      Obstacle{"ResultFifo", "OUT_M.xls", "FIFO", "it is a FIFO"},
                      Obstacle{"ResultDeviceLink", "OUT_M.xls", "link to a device", "it is a device"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// Whatever it points to, the server never writes through a flag that is a
// symbolic link, nor takes a code from behind one.
TEST(Faults, AFlagThatIsASymbolicLinkIsNeitherWrittenThroughNorRead) {
  TemporaryFolder folder;
  copy_contents(SHORT_PARAMS, folder.path() / "IN_FM.txt");
  const fs::path notes = folder.path() / "notes.txt";
  const std::string notes_text = "1: the rig's notes\n";
  write_whole_file(notes, notes_text);
  const fs::path flag = folder.path() / "flag.txt";
  fs::create_symlink("notes.txt", flag);
  RunningServer server(folder.path());
  ASSERT_TRUE(eventually([&] { return !server.standard_error().empty(); }, HANG_BOUND));
  let_polls_pass();
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.standard_error(), "cannot use ./flag.txt: it is a symbolic link, which is never written through\n");
  EXPECT_TRUE(fs::is_symlink(flag));
  EXPECT_EQ(read_whole_file(notes), notes_text);
  EXPECT_FALSE(fs::exists(folder.path() / "OUT_M.xls")) << "the '1' behind the link is no request";

  // A file in its place is a flag again.
  fs::remove(flag);
  server.set_flag("1");
  ASSERT_TRUE(server.flag_becomes("2"));
  EXPECT_EQ(server.quit(), 0);
  EXPECT_EQ(read_whole_file(notes), notes_text);
  EXPECT_EQ(line_count(server.standard_error()), 1u) << server.standard_error();
}

// Asked to end (SIGTERM from a service stop, SIGINT from Ctrl-C), the server
// ends at once; during a run it removes the half table and leaves the request
// pending, as it would have been for a server killed outright.
struct EndingSignal {
  const char* name;
  int signal;
  int exit_status;
  bool during_run;
};

void PrintTo(const EndingSignal& ending, std::ostream* out) { *out << ending.name; }

class ServerEndsOnSignal : public ::testing::TestWithParam<EndingSignal> {};

TEST_P(ServerEndsOnSignal, RemovingItsHalfTableAndLeavingTheRequestPending) {
  const EndingSignal ending = GetParam();
  TemporaryFolder folder;
  write_whole_file(folder.path() / "IN_FM.txt", long_run_parameters(2'000'000'000));  // minutes
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  if (ending.during_run) {
    server.set_flag("1");
    ASSERT_TRUE(run_started(folder.path()));
  }
  kill(server.process().pid, ending.signal);
  EXPECT_EQ(wait_child(server.process(), HANG_BOUND), ending.exit_status);
  EXPECT_FALSE(fs::exists(folder.path() / "OUT_M.xls"));
  EXPECT_EQ(server.flag(), ending.during_run ? "1" : "0");
  if (ending.during_run) {
    EXPECT_EQ(server.standard_error(),
              "stopped before ./OUT_M.xls was whole; the half table is removed (the request stays pending)\n");
  } else {
    EXPECT_EQ(server.standard_error(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerEndsOnSignal,
                         ::testing::Values(EndingSignal{"SigtermDuringARun", SIGTERM, 143, true},
                                           EndingSignal{"SigintDuringARun", SIGINT, 130, true},
                                           EndingSignal{"SigtermWhileIdle", SIGTERM, 143, false}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
long virtual_memory_kib(int pid) {
  std::istringstream status(read_whole_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// An allocation that fails is a fault like a full disk: the request stays
// pending, and the server goes on and serves it once there is memory. (A
// sanitizer's allocator would end the process instead.)
TEST(Faults, AnAllocationThatFailsKeepsTheRequestPending) {
  TemporaryFolder folder;
  copy_contents(SHORT_PARAMS, folder.path() / "IN_FM.txt");
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  const int pid = server.process().pid;
  const long used_kib = virtual_memory_kib(pid);
  ASSERT_GT(used_kib, 0);
  // Less room than a request's reading and writing take.
  const rlim_t room = static_cast<rlim_t>(used_kib + 16) * 1024;
  const rlimit tight{room, RLIM_INFINITY};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &tight, nullptr), 0);
  server.set_flag("1");
  expect_request_pending(server, "IN_FM.txt", "out of memory");
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &unlimited, nullptr), 0);
  ASSERT_TRUE(server.flag_becomes("2"));
  EXPECT_EQ(read_whole_file(folder.path() / "OUT_M.xls"), read_whole_file(SHORT_TABLE));
  EXPECT_EQ(server.quit(), 0);
}
#endif

}  // namespace
}  // namespace stagesim::testing
