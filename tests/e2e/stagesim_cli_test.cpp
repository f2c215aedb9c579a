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
  // The table being written beside RESULT is created before the first step;
  // on standard output, the stop is in the command's hands once it catches it.
  if (stop.to_file) {
    ASSERT_TRUE(eventually([&] { return !beside().empty(); }, std::chrono::seconds(60)));
  } else {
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
