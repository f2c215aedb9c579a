#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  for (const std::string& file : {a, b}) {
    EXPECT_NE(table.standard_output.find(
                  file + ": figures from 1001 rows, one every 0.0001 s (what happens between rows is not seen)"),
              std::string::npos)
        << table.standard_output;
  }
  EXPECT_NE(table.standard_output.find("settling time (s)"), std::string::npos);

  const CommandResult json = run_command(CLI_EXE, {"metrics", "--json", a}, folder.path());
  ASSERT_EQ(json.exit_status, 0) << json.standard_error;
  const nlohmann::json parsed = nlohmann::json::parse(json.standard_output);
  EXPECT_EQ(parsed[0]["rows"], 1001);
  EXPECT_EQ(parsed[0]["stage"]["initial"], 1.0);
  EXPECT_TRUE(parsed[0]["target"].is_null());
}

TEST(MetricsCli, ATargetIsWhatTheFiguresAreTakenAgainst) {
  TemporaryFolder folder;
  const std::string table = (GOLDEN_DIR / "base_lf" / "OUT_M.xls").string();
  const CommandResult final_value = run_command(CLI_EXE, {"metrics", "--json", table}, folder.path());
  const CommandResult target = run_command(CLI_EXE, {"metrics", "--json", "--target", "0.5", table},
                                           folder.path());
  ASSERT_EQ(final_value.exit_status, 0) << final_value.standard_error;
  ASSERT_EQ(target.exit_status, 0) << target.standard_error;
  const nlohmann::json f = nlohmann::json::parse(final_value.standard_output)[0]["stage"];
  const nlohmann::json t = nlohmann::json::parse(target.standard_output)[0];
  EXPECT_EQ(t["target"], 0.5);
  EXPECT_EQ(t["stage"]["target"], 0.5);
  EXPECT_EQ(t["stage"]["final_error"].get<double>(), f["final"].get<double>() - 0.5);
  EXPECT_EQ(f["target"], f["final"]);
  EXPECT_EQ(f["final_error"], 0.0);
  // Half way from 1 mm to 0.5 mm is no step to 0: overshot by far, never settled.
  EXPECT_GT(t["stage"]["overshoot_percent"].get<double>(), 100);
  EXPECT_EQ(t["stage"]["settled"], false);
  EXPECT_TRUE(t["stage"]["settling_time"].is_null());
  const CommandResult text =
      run_command(CLI_EXE, {"metrics", "--target", "0.5", table}, folder.path());
  EXPECT_NE(text.standard_output.find("target: 0.5 mm"), std::string::npos) << text.standard_output;
  EXPECT_NE(text.standard_output.find("did not settle"), std::string::npos) << text.standard_output;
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

  const std::string sweep = (fs::path(STAGESIM_FIXTURES_DIR) / "sweep_small.csv").string();
  const CommandResult csv = run_command(CLI_EXE, {"metrics", sweep}, folder.path());
  EXPECT_EQ(csv.exit_status, 1);
  EXPECT_NE(csv.standard_error.find(sweep + ":1: a sweep CSV, not a result table"), std::string::npos)
      << csv.standard_error;
}

// The example's table (a row every 20 steps) with --params: what the rows
// cannot show comes from a run of those parameters at every step.
TEST(MetricsCli, ParamsGiveTheClippedTimeAndTheFirstStepsKick) {
  TemporaryFolder folder;
  const fs::path examples = STAGESIM_EXAMPLES_DIR;
  const std::string example = (examples / "IN_FM.txt").string();
  const CommandResult run = run_command(CLI_EXE, {"run", example}, folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const std::string table = (folder.path() / "OUT_M.xls").string();
  write_whole_file(table, run.standard_output);
  const std::string kick =
      "the first step draws 10,078 A, left out of current_peak_after_first_a; bumpless_start 1 starts the "
      "rate term from the first count";
  auto json_of = [&](const std::vector<std::string>& params) {
    std::vector<std::string> arguments = {"metrics", "--json", table};
    arguments.insert(arguments.end(), params.begin(), params.end());
    const CommandResult metrics = run_command(CLI_EXE, arguments, folder.path());
    EXPECT_EQ(metrics.exit_status, 0) << metrics.standard_error;
    return nlohmann::json::parse(metrics.standard_output)[0];
  };
  const nlohmann::json alone = json_of({});
  EXPECT_TRUE(alone["current"]["saturated"].is_null());
  EXPECT_TRUE(alone["kick"].is_null());
  const nlohmann::json with = json_of({"--params", example});
  EXPECT_EQ(with["current"]["saturated"], 0.0);
  EXPECT_EQ(with["kick"], kick);
  nlohmann::json rows_only = with;
  rows_only["current"]["saturated"] = nullptr;
  rows_only["kick"] = nullptr;
  EXPECT_EQ(rows_only, alone) << "the rows' figures stay the rows'";
  EXPECT_TRUE(json_of({"--params", (examples / "IN_FM_bumpless.txt").string()})["kick"].is_null());

  const CommandResult text = run_command(CLI_EXE, {"metrics", table, "--params", example}, folder.path());
  EXPECT_NE(text.standard_output.find("\n" + kick + "\n"), std::string::npos) << text.standard_output;
  EXPECT_NE(text.standard_output.find("current saturated (s)                     0.000000\n"), std::string::npos)
      << text.standard_output;

  const CommandResult missing =
      run_command(CLI_EXE, {"metrics", table, "--params", (folder.path() / "missing.txt").string()}, folder.path());
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.standard_error.find("missing.txt"), std::string::npos) << missing.standard_error;
  EXPECT_EQ(missing.standard_output, "");
}

}  // namespace
}  // namespace stagesim::testing
