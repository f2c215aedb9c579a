// Every golden parameter file must give its table byte for byte, through
// `stagesim run` and through the server's handshake alike: those of the 21
// fields and those with the model options' lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/e2e/server_harness.h"

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;

// Each case's folder, by a name that says which set it is in.
std::vector<fs::path> golden_folders() {
  std::vector<fs::path> folders;
  for (const fs::path& set : {GOLDEN_DIR, GOLDEN_OPTIONS_DIR}) {
    for (const auto& entry : fs::directory_iterator(set)) {
      if (fs::exists(entry.path() / "IN_FM.txt")) folders.push_back(entry.path());
    }
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::string case_name(const fs::path& folder) {
  std::string name = folder.parent_path().filename().string() + "_" + folder.filename().string();
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::string expected_table(const fs::path& folder) {
  return without_nan_signs(read_whole_file(folder / "OUT_M.xls"));
}

class Golden : public ::testing::TestWithParam<fs::path> {};

TEST_P(Golden, StagesimRunWritesTheTableToAFile) {
  TemporaryFolder folder;
  const auto result = folder.path() / "result.xls";
  const CommandResult run = run_command(
      CLI_EXE, {"run", (GetParam() / "IN_FM.txt").string(), "-o", result.string()},
      folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(without_nan_signs(read_whole_file(result)), expected_table(GetParam()));
}

TEST_P(Golden, StagesimRunWritesTheTableToStandardOutput) {
  TemporaryFolder folder;
  const CommandResult run =
      run_command(CLI_EXE, {"run", (GetParam() / "IN_FM.txt").string()}, folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(without_nan_signs(run.standard_output), expected_table(GetParam()));
}

TEST_P(Golden, TheServerWritesTheTable) {
  TemporaryFolder folder;
  copy_contents(GetParam() / "IN_FM.txt", folder.path() / "IN_FM.txt");
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  server.set_flag("1");
  ASSERT_TRUE(server.flag_becomes("2"));
  EXPECT_EQ(without_nan_signs(read_whole_file(folder.path() / "OUT_M.xls")),
            expected_table(GetParam()));
  EXPECT_EQ(server.quit(), 0);
  EXPECT_EQ(server.standard_output() + server.standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Golden, ::testing::ValuesIn(golden_folders()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace stagesim::testing
