// `stagesim request` and `stagesim quit` against the real server, and
// against a folder where no server runs.

#include <gtest/gtest.h>

#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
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
      EXPECT_NE(run.standard_error.find("stagesim: " + dir.string() + says), std::string::npos)
          << run.standard_error;
      EXPECT_EQ(line_count(run.standard_error), 1u) << command;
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
  // It advises only what is safe: never writing '0', which the run's '2'
  // would overwrite.
  const std::string advice = "wait for the server's '2' (the next request in " + folder.path().string() +
                             " then resets it and goes on); if no server runs there, 'stagesim request --abandon " +
                             folder.path().string() + "' forgets it";
  EXPECT_NE(run.standard_error.find("still pending: " + advice), std::string::npos) << run.standard_error;
  EXPECT_EQ(run.standard_error.find("writing '0'"), std::string::npos) << run.standard_error;
  EXPECT_EQ(line_count(run.standard_error), 1u) << run.standard_error;
  const CommandResult next = run_command(CLI_EXE, {"request", folder.path().string()}, folder.path());
  EXPECT_EQ(next.exit_status, 1);
  EXPECT_NE(next.standard_error.find("an earlier request in " + folder.path().string()), std::string::npos)
      << next.standard_error;
  EXPECT_NE(next.standard_error.find(") has had no answer yet; its run may still be going: " + advice),
            std::string::npos)
      << next.standard_error;
}

// The case: a long run outlasts its request's timeout and the flag
// is set back to '0' by hand. The run's '2' then comes over that '0'; it
// answers the earlier request, so the next one refuses until it has come,
// then resets it unread and gets the table of its own parameters.
TEST(Request, ATableIsNeverTakenForALaterRequestsOwn) {
  TemporaryFolder folder;
  TemporaryFolder elsewhere;
  ParameterSet long_run;
  ASSERT_EQ(load_parameter_file(GOLDEN_DIR / "ten_by_three" / "IN_FM.txt", long_run), std::nullopt);
  long_run.step_count = 25'000'000;  // a second or more: it outlasts the steps below by far
  long_run.output_interval = 1e9;
  const fs::path long_params = elsewhere.path() / "long.txt";
  write_whole_file(long_params, format_parameter_text(long_run));
  const fs::path result = elsewhere.path() / "result.xls";
  const fs::path wanted = GOLDEN_DIR / "constant_current";
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));

  const CommandResult timed_out =
      run_command(CLI_EXE, {"request", folder.path().string(), "--params", long_params.string(), "--timeout", "0.1"},
                  elsewhere.path(), COMMAND_BOUND);
  ASSERT_EQ(timed_out.exit_status, 1) << timed_out.standard_error;
  ASSERT_TRUE(fs::exists(folder.path() / ".stagesim-request")) << "the request is recorded";
  // The server has begun the run once it has made its table (or the file
  // that becomes it).
  auto table_begun = [&] {
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (entry.path().filename().string().find("OUT_M.xls") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(table_begun, HANG_BOUND));
  ASSERT_EQ(server.flag(), "1") << "the run is still going";
  server.set_flag("0");

  const std::vector<std::string> second = {"request",  folder.path().string(), "--params",
                                           (wanted / "IN_FM.txt").string(), "-o", result.string(),
                                           "--timeout", REQUEST_TIMEOUT_S};
  const CommandResult refused = run_command(CLI_EXE, second, elsewhere.path(), COMMAND_BOUND);
  EXPECT_EQ(refused.exit_status, 1) << refused.standard_error;
  EXPECT_NE(refused.standard_error.find("has had no answer yet; its run may still be going"), std::string::npos)
      << refused.standard_error;
  EXPECT_EQ(server.flag(), "0") << "nothing is written";
  EXPECT_EQ(read_whole_file(folder.path() / "IN_FM.txt"), read_whole_file(long_params));
  EXPECT_FALSE(fs::exists(result));

  ASSERT_TRUE(server.flag_becomes("2")) << "the long run ends with its '2' over the '0'";
  const CommandResult answered = run_command(CLI_EXE, second, elsewhere.path(), COMMAND_BOUND);
  ASSERT_EQ(answered.exit_status, 0) << answered.standard_error;
  EXPECT_EQ(read_whole_file(result), read_whole_file(wanted / "OUT_M.xls")) << "the table of its own parameters";
  EXPECT_NE(answered.standard_error.find("the answer to an earlier request in " + folder.path().string()),
            std::string::npos)
      << answered.standard_error;
  EXPECT_EQ(line_count(answered.standard_error), 1u) << answered.standard_error;
  EXPECT_EQ(server.flag(), "0");
  EXPECT_FALSE(fs::exists(folder.path() / ".stagesim-request")) << "its '2' read, the record is gone";
  EXPECT_EQ(server.quit(), 0);
}

// For a server that is gone, --abandon forgets the request, saying what may
// still come; a request may then start once a server has taken the '1' back.
TEST(Request, AbandonForgetsARequestWhoseServerIsGone) {
  TemporaryFolder folder;
  write_whole_file(folder.path() / "flag.txt", "0");
  const std::string dir = folder.path().string();
  ASSERT_EQ(run_command(CLI_EXE, {"request", dir, "--timeout", "0.1"}, folder.path()).exit_status, 1);
  const std::string record = read_whole_file(folder.path() / ".stagesim-request");
  EXPECT_EQ(record.size(), std::string("2024-01-02 03:04:05 UTC\n").size()) << record;
  EXPECT_EQ(record.substr(record.size() - 5), " UTC\n") << record;
  // A server started there writes '0': the record still holds the request back.
  write_whole_file(folder.path() / "flag.txt", "0");
  const CommandResult held = run_command(CLI_EXE, {"request", dir, "--timeout", "0.1"}, folder.path());
  EXPECT_EQ(held.exit_status, 1);
  EXPECT_NE(held.standard_error.find("an earlier request in " + dir + " (made " +
                                     record.substr(0, record.size() - 1) + ") has had no answer yet"),
            std::string::npos)
      << held.standard_error;
  EXPECT_EQ(read_whole_file(folder.path() / "flag.txt"), "0");

  const CommandResult abandoned = run_command(CLI_EXE, {"request", "--abandon", dir}, folder.path());
  EXPECT_EQ(abandoned.exit_status, 0) << abandoned.standard_error;
  EXPECT_NE(abandoned.standard_output.find("forgot the unanswered request in " + dir), std::string::npos)
      << abandoned.standard_output;
  EXPECT_NE(abandoned.standard_output.find("its table may still arrive"), std::string::npos)
      << abandoned.standard_output;
  EXPECT_FALSE(fs::exists(folder.path() / ".stagesim-request"));
  EXPECT_EQ(read_whole_file(folder.path() / "flag.txt"), "0") << "--abandon writes no flag";
  const CommandResult again = run_command(CLI_EXE, {"request", "--abandon", dir}, folder.path());
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_NE(again.standard_output.find("no unanswered request is recorded in " + dir), std::string::npos)
      << again.standard_output;
  const CommandResult next = run_command(CLI_EXE, {"request", dir, "--timeout", "0.1"}, folder.path());
  EXPECT_NE(next.standard_error.find("no server answered"), std::string::npos) << "it goes ahead";
  // It forgets a request and nothing more: other options are refused.
  for (const char* option : {"--params", "-o", "--timeout"}) {
    const CommandResult mixed = run_command(CLI_EXE, {"request", "--abandon", dir, option, "1"}, folder.path());
    EXPECT_EQ(mixed.exit_status, 2) << option;
  }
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
