#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
#include "tests/e2e/server_harness.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;

const fs::path EXAMPLE = fs::path(STAGESIM_EXAMPLES_DIR) / "IN_FM.txt";


TEST(StagesimCli, UsageErrorsExitWithTwo) {
  TemporaryFolder folder;
  const std::vector<std::vector<std::string>> cases = {
      {}, {"run"}, {"frobnicate"}, {"run", EXAMPLE.string(), "--bogus"},
      {"run", EXAMPLE.string(), "-o"}, {"run", "a", "b"}};
  for (const auto& arguments : cases) {
    const CommandResult run = run_command(CLI_EXE, arguments, folder.path());
    EXPECT_EQ(run.exit_status, 2) << ::testing::PrintToString(arguments);
    EXPECT_NE(run.standard_error, "") << ::testing::PrintToString(arguments);
    EXPECT_EQ(run.standard_output, "");
  }
}

TEST(StagesimCli, HelpDescribesTheCommands) {
  TemporaryFolder folder;
  const CommandResult top = run_command(CLI_EXE, {"--help"}, folder.path());
  EXPECT_EQ(top.exit_status, 0);
  EXPECT_NE(top.standard_output.find("run"), std::string::npos) << top.standard_output;
  const CommandResult run = run_command(CLI_EXE, {"run", "--help"}, folder.path());
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.standard_output.find("PARAMS"), std::string::npos) << run.standard_output;
  EXPECT_NE(run.standard_output.find("--output"), std::string::npos) << run.standard_output;
}

TEST(StagesimCli, HelpOfEveryCommandThatReadsParamsOffersSet) {
  TemporaryFolder folder;
  for (const char* command : {"run", "sweep", "tune", "stability"}) {
    const CommandResult help = run_command(CLI_EXE, {command, "--help"}, folder.path());
    EXPECT_EQ(help.exit_status, 0) << command;
    EXPECT_NE(help.standard_output.find("--set"), std::string::npos) << command << ": " << help.standard_output;
  }
}

// The example with text replaced and lines added after its last.
std::string example_with_text(const std::string& from, const std::string& to, const std::string& later_lines) {
  std::string text = read_whole_file(EXAMPLE);
  if (!from.empty()) text.replace(text.find(from), from.size(), to);
  return text + later_lines;
}

// --set on a file, and a file that says the same without it: one table, one note.
struct SetCase {
  const char* what;
  std::vector<std::string> settings;
  std::string params_lines;  // after the example's lines, in the file --set is given with
  std::string from, to, later_lines;  // the file that says the same
  std::string note;                   // on stderr
};

TEST(StagesimCli, RunWithSetIsTheRunOfTheFileWithThoseValues) {
  const SetCase cases[] = {
      {"a field of the 21", {"position_gain=35"}, "", "A/rad\t20.0\t", "A/rad\t35\t", "", ""},
      {"an integer field takes the nearest whole number", {"step_count=1999.6"}, "", "-\t20000\t", "-\t2000\t", "",
       ""},
      {"two options", {"current_limit=25", "bumpless_start=1"}, "", "", "",
       "current_limit\tA\t25\r\nbumpless_start\t\t1\r\n", "stagesim: model options: bumpless_start, current_limit 25 A\n"},
      {"the last of a name counts", {"current_limit=5", "control_delay_steps=2", "current_limit=25"}, "", "", "",
       "current_limit\tA\t25\r\ncontrol_delay_steps\tsteps\t2\r\n",
       "stagesim: model options: current_limit 25 A, control_delay_steps 2 steps\n"},
      {"over the file's own option line", {"current_limit=25"}, "current_limit\tA\t5\r\n", "", "",
       "current_limit\tA\t25\r\n", "stagesim: model options: current_limit 25 A\n"},
      {"an option that takes no effect says nothing", {"control_delay_steps=-3"}, "", "", "",
       "control_delay_steps\tsteps\t-3\r\n", ""},
  };
  for (const SetCase& c : cases) {
    TemporaryFolder folder;
    write_whole_file(folder.path() / "PARAMS.txt", read_whole_file(EXAMPLE) + c.params_lines);
    write_whole_file(folder.path() / "SAME.txt", example_with_text(c.from, c.to, c.later_lines));
    std::vector<std::string> arguments = {"run", "PARAMS.txt"};
    for (const std::string& setting : c.settings) arguments.insert(arguments.end(), {"--set", setting});
    const CommandResult set = run_command(CLI_EXE, arguments, folder.path());
    const CommandResult same = run_command(CLI_EXE, {"run", "SAME.txt"}, folder.path());
    ASSERT_EQ(set.exit_status, 0) << c.what << ": " << set.standard_error;
    ASSERT_EQ(same.exit_status, 0) << c.what << ": " << same.standard_error;
    EXPECT_EQ(set.standard_output, same.standard_output) << c.what;
    EXPECT_GT(line_count(set.standard_output), 100u) << c.what;
    EXPECT_EQ(with_lf_line_ends(set.standard_error), c.note) << c.what;
    EXPECT_EQ(with_lf_line_ends(same.standard_error), c.note) << c.what;
    EXPECT_EQ(read_whole_file(folder.path() / "PARAMS.txt"), read_whole_file(EXAMPLE) + c.params_lines)
        << "--set leaves PARAMS as it is";

    // The loop analysis of the same values, under the other file's name.
    arguments[0] = "stability";
    const CommandResult set_loop = run_command(CLI_EXE, arguments, folder.path());
    const CommandResult same_loop = run_command(CLI_EXE, {"stability", "SAME.txt"}, folder.path());
    ASSERT_EQ(set_loop.exit_status, 0) << c.what << ": " << set_loop.standard_error;
    std::string renamed = same_loop.standard_output;
    for (std::size_t at; (at = renamed.find("SAME.txt")) != std::string::npos;) renamed.replace(at, 8, "PARAMS.txt");
    EXPECT_EQ(set_loop.standard_output, renamed) << c.what;
  }
}

TEST(StagesimCli, ABadSetIsAUsageErrorOfOneLineOnEveryCommand) {
  TemporaryFolder folder;
  const std::string example = EXAMPLE.string();
  const std::vector<std::string> commands[] = {
      {"run", example},
      {"sweep", example, "--vary", "position_gain=1:2:2"},
      {"tune", example, "--vary", "position_gain=1:100:log", "--minimize", "stage_itae", "--budget", "60"},
      {"stability", example},
  };
  const std::pair<const char*, const char*> settings[] = {
      {"curent_limit=25", "stagesim: --set: curent_limit=25: no parameter is called 'curent_limit'; did you mean "
                          "'current_limit'?"},
      {"Kp=3", "no parameter is called 'Kp'; the names are feedback_source, "},
      {"current_limit=25A", "stagesim: --set: current_limit=25A: '25A' is no number"},
      {"current_limit=", "'' is no number"},
      {"current_limit", "stagesim: --set: current_limit: expected NAME=VALUE"},
  };
  for (const std::vector<std::string>& command : commands) {
    for (const auto& [setting, message] : settings) {
      std::vector<std::string> arguments = command;
      arguments.insert(arguments.end(), {"--set", "position_gain=3", "--set", setting});
      const CommandResult result = run_command(CLI_EXE, arguments, folder.path());
      EXPECT_EQ(result.exit_status, 2) << command[0] << " " << setting;
      EXPECT_EQ(line_count(result.standard_error), 1u) << result.standard_error;
      EXPECT_NE(result.standard_error.find(message), std::string::npos) << result.standard_error;
      EXPECT_EQ(result.standard_output, "") << command[0] << " " << setting;
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 0);
}

TEST(StagesimCli, RunSweepAndTuneTellOnceWhatTheFileAsksForAndWhatItMisses) {
  TemporaryFolder folder;
  write_whole_file(folder.path() / "P.txt",
                   read_whole_file(EXAMPLE) + "current_limit\tA\t25\r\ncurent_limit\r\ncurrent_limit\tA\t3\r\n");
  const std::string told =
      "stagesim: P.txt: line 23: 'curent_limit' is no model option (names count byte for byte); did you mean "
      "'current_limit'?\n"
      "stagesim: P.txt: current_limit is named on lines 22 and 24; line 22, the first, counts\n"
      "stagesim: model options: bumpless_start, current_limit 25 A\n";
  const std::vector<std::string> commands[] = {
      {"run", "P.txt", "-o", "OUT_M.xls"},
      {"sweep", "P.txt", "--vary", "position_gain=10:20:3", "--target", "0", "-j", "3", "-o", "sweep.csv"},
      {"tune", "P.txt", "--vary", "position_gain=1:100:log", "--minimize", "stage_itae", "--target", "0", "--budget",
       "60", "-j", "3"},
  };
  for (std::vector<std::string> arguments : commands) {
    arguments.insert(arguments.end(), {"--set", "bumpless_start=1"});
    const CommandResult result = run_command(CLI_EXE, arguments, folder.path());
    EXPECT_EQ(result.exit_status, 0) << arguments[0] << ": " << result.standard_error;
    EXPECT_EQ(with_lf_line_ends(result.standard_error), told) << arguments[0];
  }
}

TEST(StagesimCli, AnUnreadableParameterFileIsOneLineNamingIt) {
  TemporaryFolder folder;
  const auto result = folder.path() / "out.xls";
  write_whole_file(result, "an earlier table");
  const CommandResult run =
      run_command(CLI_EXE, {"run", "no_such_file.txt", "-o", result.string()}, folder.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(line_count(run.standard_error), 1u) << run.standard_error;
  EXPECT_NE(run.standard_error.find("no_such_file.txt"), std::string::npos) << run.standard_error;
  EXPECT_EQ(read_whole_file(result), "an earlier table")
      << "the result is not touched when the parameters cannot be read";
}

TEST(StagesimCli, AnUnwritableResultIsOneLineNamingIt) {
  TemporaryFolder folder;
  const auto result = folder.path() / "no such folder" / "out.xls";
  const CommandResult run =
      run_command(CLI_EXE, {"run", EXAMPLE.string(), "-o", result.string()}, folder.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(line_count(run.standard_error), 1u) << run.standard_error;
  EXPECT_NE(run.standard_error.find("out.xls"), std::string::npos) << run.standard_error;
}

TEST(StagesimCli, AFailedWriteLeavesNoPartialTable) {
#ifdef _WIN32
  GTEST_SKIP() << "no full device on Windows";
#else
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  TemporaryFolder folder;
  const CommandResult run =
      run_command(CLI_EXE, {"run", EXAMPLE.string(), "-o", "/dev/full"}, folder.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.standard_error.find("cannot write /dev/full"), std::string::npos)
      << run.standard_error;
  EXPECT_TRUE(fs::exists("/dev/full")) << "only a regular file is removed";
#endif
}

#ifdef __linux__
// Ctrl-C or SIGTERM (a service stop, Slurm's scancel) in the middle of a
// long table, which before left half of it under the name of the one it
// replaced, and then its temporary file beside it.
struct RunStop {
  const char* name;
  int signal;
  int exit_status;
  bool to_file;  // -o RESULT, or standard output
};

void PrintTo(const RunStop& stop, std::ostream* out) { *out << stop.name; }

class RunStopped : public ::testing::TestWithParam<RunStop> {};

// Whether the process has a handler of its own for signal (Linux).
bool catches_signal(const ChildProcess& child, int signal) {
  std::istringstream status(read_whole_file("/proc/" + std::to_string(child.pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
  }
  return false;
}

TEST_P(RunStopped, MidwayLeavesAnEarlierResultAsItWasAndNothingBesideIt) {
  SKIP_WHERE_SIGNALS_MAY_BE_LOST();
  const RunStop stop = GetParam();
  TemporaryFolder folder;
  ParameterSet params;
  ASSERT_EQ(load_parameter_file(EXAMPLE, params), std::nullopt);
  params.step_count = 2'000'000'000;  // minutes: it cannot end before the signal
  params.output_interval = 1e9;
  const fs::path params_file = folder.path() / "long.txt";
  write_whole_file(params_file, format_parameter_text(params));
  const fs::path result = folder.path() / "out.xls";
  write_whole_file(result, "an earlier table");
  TemporaryFolder logs;
  std::vector<std::string> arguments{"run", params_file.string()};
  if (stop.to_file) arguments.insert(arguments.end(), {"-o", result.string()});
  ChildProcess child = start_child(CLI_EXE, arguments, folder.path(), logs.path() / "stdout", logs.path() / "stderr");
  auto beside = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      const std::string name = entry.path().filename().string();
      if (name != "long.txt" && name != "out.xls") names.push_back(name);
    }
    return names;
  };
  if (stop.to_file) {
    // Created before the first step, under a name of its own beside RESULT,
    // and for the user alone until it is whole.
    ASSERT_TRUE(eventually([&] { return !beside().empty(); }, std::chrono::seconds(60)));
    const fs::path being_written = folder.path() / beside().front();
    EXPECT_EQ(being_written.filename().string().rfind(".out.xls.", 0), 0u) << being_written;
    EXPECT_EQ(being_written.extension(), ".tmp") << being_written;
    EXPECT_EQ(fs::status(being_written).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  } else {
    // On standard output, the stop is in the command's hands once it catches it.
    ASSERT_TRUE(eventually([&] { return catches_signal(child, stop.signal); }, std::chrono::seconds(60)));
  }
  kill(child.pid, stop.signal);
  const std::optional<int> status = wait_child(child, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, stop.exit_status);
  EXPECT_EQ(read_whole_file(result), "an earlier table");
  EXPECT_EQ(beside(), std::vector<std::string>{}) << "nothing is left beside it";
  if (!stop.to_file) {
    // The rows so far, whole: the header and the first, at time 0.
    const std::string table = read_whole_file(logs.path() / "stdout");
    EXPECT_EQ(line_count(table), 2u) << table;
    EXPECT_TRUE(table.ends_with("\r\n")) << table;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, RunStopped,
                         ::testing::Values(RunStop{"CtrlCIntoAFile", SIGINT, 130, true},
                                           RunStop{"SigtermIntoAFile", SIGTERM, 143, true},
                                           RunStop{"SigtermOnStandardOutput", SIGTERM, 143, false}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif  // __linux__

// What a command prints is its result: when it cannot be printed, the command failed.
TEST(StagesimCli, EveryCommandFailsWhenItsStandardOutputCannotBeWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "no full device on Windows";
#else
  if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  TemporaryFolder folder;
  const std::string example = EXAMPLE.string();
  const std::string table = (folder.path() / "OUT_M.xls").string();
  ASSERT_EQ(run_command(CLI_EXE, {"run", example, "-o", table}, folder.path()).exit_status, 0);
  const std::vector<std::string> commands[] = {
      {"run", example},
      {"stability", example},
      {"stability", example, "--json"},
      {"metrics", table},
      {"metrics", table, "--json"},
      {"sweep", example, "--vary", "position_gain=1:2:2"},
      {"tune", example, "--vary", "position_gain=1:100:log", "--minimize", "stage_itae", "--budget", "60", "-j", "2"},
      // The help asked for is the output too.
      {"--help"}, {"run", "--help"}, {"request", "--help"}, {"quit", "--help"}, {"metrics", "--help"},
      {"sweep", "--help"}, {"tune", "--help"}, {"workbench", "--help"}, {"stability", "--help"},
  };
  for (const std::vector<std::string>& arguments : commands) {
    ChildProcess child = start_child(CLI_EXE, arguments, folder.path(), "/dev/full", folder.path() / "err");
    const std::optional<int> status = wait_child(child, std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value()) << arguments[0];
    EXPECT_EQ(*status, 1) << arguments[0] << " " << arguments.back();
    const std::string error = read_whole_file(folder.path() / "err");
    EXPECT_EQ(error.rfind("stagesim: cannot write standard output: ", 0), 0u) << error;
  }
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
#endif
}

TEST(StagesimCli, TheExampleGivesAPlausibleStepResponse) {
  TemporaryFolder folder;
  const CommandResult run = run_command(CLI_EXE, {"run", EXAMPLE.string()}, folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  // 20000 steps every 20th, a header and a final row.
  EXPECT_EQ(line_count(run.standard_output), 1u + 1000u + 1u);
  const std::string last_line =
      run.standard_output.substr(run.standard_output.rfind('\n', run.standard_output.size() - 2) + 1);
  EXPECT_EQ(last_line.rfind("0.200000\t", 0), 0u) << last_line;
  EXPECT_EQ(last_line.find("nan"), std::string::npos);
}

}  // namespace
}  // namespace stagesim::testing
