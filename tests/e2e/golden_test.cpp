// Every golden parameter file must give its table byte for byte, through
// `stagesim run` and through the server's handshake alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/e2e/server_harness.h"

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> golden_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(GOLDEN_DIR)) {
    if (fs::exists(entry.path() / "IN_FM.txt")) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string expected_table(const std::string& name) {
  return without_nan_signs(read_whole_file(GOLDEN_DIR / name / "OUT_M.xls"));
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, StagesimRunWritesTheTableToAFile) {
  TemporaryFolder folder;
  const auto result = folder.path() / "result.xls";
  const CommandResult run = run_command(
      CLI_EXE, {"run", (GOLDEN_DIR / GetParam() / "IN_FM.txt").string(), "-o", result.string()},
      folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(without_nan_signs(read_whole_file(result)), expected_table(GetParam()));
}

TEST_P(Golden, StagesimRunWritesTheTableToStandardOutput) {
  TemporaryFolder folder;
  const CommandResult run =
      run_command(CLI_EXE, {"run", (GOLDEN_DIR / GetParam() / "IN_FM.txt").string()}, folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(without_nan_signs(run.standard_output), expected_table(GetParam()));
}

TEST_P(Golden, TheServerWritesTheTable) {
  TemporaryFolder folder;
  copy_contents(GOLDEN_DIR / GetParam() / "IN_FM.txt", folder.path() / "IN_FM.txt");
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  server.set_flag("1");
  ASSERT_TRUE(server.flag_becomes("2"));
  EXPECT_EQ(without_nan_signs(read_whole_file(folder.path() / "OUT_M.xls")),
            expected_table(GetParam()));
  EXPECT_EQ(server.quit(), 0);
  EXPECT_EQ(server.standard_output() + server.standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Golden, ::testing::ValuesIn(golden_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace stagesim::testing
