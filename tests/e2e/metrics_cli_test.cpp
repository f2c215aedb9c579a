#include <gtest/gtest.h>

#include "tests/e2e/server_harness.h"

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;

TEST(MetricsCli, PrintsATableOrJsonForEveryFile) {
  TemporaryFolder folder;
  const std::string a = (GOLDEN_DIR / "base_lf" / "OUT_M.xls").string();
  const std::string b = (GOLDEN_DIR / "stage_feedback_2" / "OUT_M.xls").string();
  const CommandResult table = run_command(CLI_EXE, {"metrics", a, b}, folder.path());
  ASSERT_EQ(table.exit_status, 0) << table.standard_error;
  EXPECT_NE(table.standard_output.find(a + " (1001 rows)"), std::string::npos);
  EXPECT_NE(table.standard_output.find(b + " (1001 rows)"), std::string::npos);
  EXPECT_NE(table.standard_output.find("settling time (s)"), std::string::npos);

  const CommandResult json = run_command(CLI_EXE, {"metrics", "--json", a}, folder.path());
  ASSERT_EQ(json.exit_status, 0) << json.standard_error;
  EXPECT_EQ(json.standard_output.front(), '[');
  EXPECT_NE(json.standard_output.find("\"rows\": 1001"), std::string::npos);
  EXPECT_NE(json.standard_output.find("\"initial\": 1,"), std::string::npos) << json.standard_output;
}

TEST(MetricsCli, RefusesAFileThatIsNoTableAndGoesOnWithTheRest) {
  TemporaryFolder folder;
  const auto bad = folder.path() / "bad.xls";
  std::string table = read_whole_file(GOLDEN_DIR / "ten_by_three" / "OUT_M.xls");
  table.insert(table.find("\r\n", table.find("\r\n") + 2) + 2, "1\t2\t3\r\n");  // line 3
  write_whole_file(bad, table);
  const std::string good = (GOLDEN_DIR / "ten_by_three" / "OUT_M.xls").string();
  const CommandResult run =
      run_command(CLI_EXE, {"metrics", "--json", bad.string(), good}, folder.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.standard_error.find(bad.string() + ":3: expected six numbers"), std::string::npos)
      << run.standard_error;
  EXPECT_EQ(run.standard_output.find("bad.xls"), std::string::npos) << run.standard_output;
  EXPECT_NE(run.standard_output.find("ten_by_three"), std::string::npos);

  const CommandResult parameters = run_command(
      CLI_EXE, {"metrics", (GOLDEN_DIR / "ten_by_three" / "IN_FM.txt").string()}, folder.path());
  EXPECT_EQ(parameters.exit_status, 1);
  EXPECT_NE(parameters.standard_error.find(":1: not a result table"), std::string::npos)
      << parameters.standard_error;
  EXPECT_EQ(parameters.standard_output, "");
}

}  // namespace
}  // namespace stagesim::testing
