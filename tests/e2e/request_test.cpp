// `stagesim request` and `stagesim quit` against the real server, and
// against a folder where no server runs.

#include <gtest/gtest.h>

#include "tests/e2e/server_harness.h"

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What `request` waits for the server at the most, and a longer bound for the
// command as a whole: neither is reached unless something hangs.
const std::string REQUEST_TIMEOUT_S = std::to_string(HANG_BOUND.count());
constexpr auto COMMAND_BOUND = 2 * HANG_BOUND;

TEST(Request, PlacesTheParametersRunsAndCopiesTheTableOut) {
  TemporaryFolder folder;
  TemporaryFolder elsewhere;
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  for (const char* name : {"ten_by_three", "constant_current"}) {
    const auto result = elsewhere.path() / (std::string(name) + ".xls");
    const CommandResult run = run_command(
        CLI_EXE,
        {"request", folder.path().string(), "--params", (GOLDEN_DIR / name / "IN_FM.txt").string(),
         "-o", result.string(), "--timeout", REQUEST_TIMEOUT_S},
        elsewhere.path(), COMMAND_BOUND);
    ASSERT_EQ(run.exit_status, 0) << run.standard_error;
    EXPECT_EQ(run.standard_error, "") << "nothing on stderr off a terminal";
    EXPECT_EQ(read_whole_file(result), read_whole_file(GOLDEN_DIR / name / "OUT_M.xls")) << name;
    EXPECT_EQ(server.flag(), "0") << "the request ends with the reset answered";
  }
  // Without -o the table goes to standard output, byte for byte.
  const CommandResult to_stdout =
      run_command(CLI_EXE, {"request", folder.path().string(), "--timeout", REQUEST_TIMEOUT_S},
                  elsewhere.path(), COMMAND_BOUND);
  ASSERT_EQ(to_stdout.exit_status, 0) << to_stdout.standard_error;
  EXPECT_EQ(to_stdout.standard_output,
            read_whole_file(GOLDEN_DIR / "constant_current" / "OUT_M.xls"));
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
        << "no temporary file is left behind";
  }

  const CommandResult quit = run_command(CLI_EXE, {"quit", folder.path().string()}, elsewhere.path());
  EXPECT_EQ(quit.exit_status, 0) << quit.standard_error;
  EXPECT_NE(quit.standard_output.find("about two seconds"), std::string::npos);
  EXPECT_EQ(server.quit(), 0);
}

TEST(Request, RefusesWhileAnotherRequestOrAQuitIsInFlight) {
  TemporaryFolder folder;
  copy_contents(GOLDEN_DIR / "ten_by_three" / "IN_FM.txt", folder.path() / "IN_FM.txt");
  struct Case {
    std::string flag;
    std::string says;
  };
  const Case cases[] = {{"1", "holds '1'"}, {"Z", "holds 'Z'"}, {"3", "holds '3'"},
                        {"", "is empty"}, {"\x01", "holds the byte 0x01"}};
  for (const Case& c : cases) {
    write_whole_file(folder.path() / "flag.txt", c.flag);
    for (const char* command : {"request", "quit"}) {
      const CommandResult run = run_command(CLI_EXE, {command, folder.path().string(), "--params",
                                                      (GOLDEN_DIR / "base_lf" / "IN_FM.txt").string()},
                                            folder.path());
      const CommandResult plain = run_command(CLI_EXE, {command, folder.path().string()}, folder.path());
      for (const CommandResult* r : {&run, &plain}) {
        if (std::string(command) == "quit" && r == &run) continue;  // quit takes no --params
        EXPECT_EQ(r->exit_status, 1) << command << " with flag " << c.says;
        EXPECT_NE(r->standard_error.find(c.says), std::string::npos) << r->standard_error;
      }
      EXPECT_EQ(read_whole_file(folder.path() / "flag.txt"), c.flag) << "nothing is written";
    }
    EXPECT_EQ(read_whole_file(folder.path() / "IN_FM.txt"),
              read_whole_file(GOLDEN_DIR / "ten_by_three" / "IN_FM.txt"))
        << "the parameters of a run in flight are not replaced";
  }
  fs::remove(folder.path() / "flag.txt");
  const CommandResult missing = run_command(CLI_EXE, {"request", folder.path().string()}, folder.path());
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.standard_error.find("is missing"), std::string::npos) << missing.standard_error;
  // A folder that is not there, or a file in its place, is named as such.
  for (const auto& [dir, says] : {std::pair{folder.path() / "no_such_folder", ": no such folder"},
                                  std::pair{folder.path() / "IN_FM.txt", ": not a folder"}}) {
    for (const char* command : {"request", "quit"}) {
      const CommandResult run = run_command(CLI_EXE, {command, dir.string()}, folder.path());
      EXPECT_EQ(run.exit_status, 1) << command;
      EXPECT_EQ(run.standard_error, "stagesim: " + dir.string() + says + "\n") << command;
    }
  }
}

TEST(Request, TimesOutWhenNoServerAnswers) {
  TemporaryFolder folder;
  write_whole_file(folder.path() / "flag.txt", "0");
  const auto start = std::chrono::steady_clock::now();
  const CommandResult run =
      run_command(CLI_EXE, {"request", folder.path().string(), "--timeout", "0.5"}, folder.path());
  // It gives up by itself (run_command's bound would leave -1), and not before its time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.standard_error.find("no server answered in"), std::string::npos) << run.standard_error;
  EXPECT_NE(run.standard_error.find("within 0.5 s"), std::string::npos) << run.standard_error;
  EXPECT_NE(run.standard_error.find("holds '1'"), std::string::npos) << run.standard_error;
  EXPECT_EQ(run.standard_output, "");
  EXPECT_FALSE(fs::exists(folder.path() / "OUT_M.xls"));
  // It says how to take the pending request back, and the next request's refusal does too.
  const std::string withdraw = "writing '0' into " + (folder.path() / "flag.txt").string() +
                               " or starting the server there, which writes '0' first, withdraws it";
  EXPECT_NE(run.standard_error.find("still pending: " + withdraw), std::string::npos) << run.standard_error;
  const CommandResult next = run_command(CLI_EXE, {"request", folder.path().string()}, folder.path());
  EXPECT_NE(next.standard_error.find("if it is one that timed out, " + withdraw), std::string::npos)
      << next.standard_error;
  write_whole_file(folder.path() / "flag.txt", "0");
  EXPECT_NE(run_command(CLI_EXE, {"request", folder.path().string(), "--timeout", "0.1"}, folder.path())
                .standard_error.find("no server answered"),
            std::string::npos)
      << "withdrawn, a request may start again";
}

TEST(Request, BadArgumentsAreUsageErrors) {
  TemporaryFolder folder;
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"request"}, {"quit"}}) {
    EXPECT_EQ(run_command(CLI_EXE, arguments, folder.path()).exit_status, 2)
        << ::testing::PrintToString(arguments);
  }
  // Timeouts that are no seconds, or more than a clock counts, are refused
  // before anything is touched.
  write_whole_file(folder.path() / "flag.txt", "0");
  for (const char* timeout : {"-1", "soon", "nan", "-nan", "inf", "-inf", "1e300", "1e10", "-0.5", ""}) {
    const CommandResult run =
        run_command(CLI_EXE, {"request", folder.path().string(), "--timeout", timeout}, folder.path());
    EXPECT_EQ(run.exit_status, 2) << timeout;
    EXPECT_EQ(line_count(run.standard_error), 1u) << run.standard_error;
    EXPECT_NE(run.standard_error.find("--timeout"), std::string::npos) << run.standard_error;
    EXPECT_EQ(read_whole_file(folder.path() / "flag.txt"), "0") << timeout;
  }
}

TEST(Request, ATimeoutShorterThanAMillisecondStillEnds) {
  TemporaryFolder folder;
  write_whole_file(folder.path() / "flag.txt", "0");
  const CommandResult run =
      run_command(CLI_EXE, {"request", folder.path().string(), "--timeout", "0.0001"}, folder.path());
  EXPECT_EQ(run.exit_status, 1) << "not 0 ms, which waits for ever";
  EXPECT_NE(run.standard_error.find("within 0.0001 s"), std::string::npos) << run.standard_error;
}

}  // namespace
}  // namespace stagesim::testing
