// `stagesim sweep` end to end: grid order whatever -j, tables that match
// single runs, shards that merge into the whole, refusals, interruption.

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tests/e2e/server_harness.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string EXAMPLE = (fs::path(STAGESIM_EXAMPLES_DIR) / "IN_FM.txt").string();

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

CommandResult sweep(const std::vector<std::string>& arguments, const fs::path& dir) {
  std::vector<std::string> all{"sweep"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return run_command(CLI_EXE, all, dir, std::chrono::seconds(300));
}

const std::vector<std::string> SMALL_GRID = {EXAMPLE, "--vary", "position_gain=8:30:5",
                                             "--vary", "velocity_gain=0.02:0.2:4:log",
                                             "--vary", "step_count=3000:3000:1"};

TEST(SweepCli, WritesOneLinePerRunInGridOrderWhateverTheJobs) {
  TemporaryFolder folder;
  std::vector<std::string> one_job = SMALL_GRID, many_jobs = SMALL_GRID;
  one_job.insert(one_job.end(), {"-j", "1"});
  many_jobs.insert(many_jobs.end(), {"-j", "7"});
  const CommandResult serial = sweep(one_job, folder.path());
  const CommandResult parallel = sweep(many_jobs, folder.path());
  ASSERT_EQ(serial.exit_status, 0) << serial.standard_error;
  ASSERT_EQ(parallel.exit_status, 0) << parallel.standard_error;
  EXPECT_EQ(serial.standard_output, parallel.standard_output);
  EXPECT_EQ(serial.standard_error, "") << "nothing on stderr off a terminal";
  const std::vector<std::string> lines = lines_of(serial.standard_output);
  ASSERT_EQ(lines.size(), 2u + 20u);
  EXPECT_EQ(lines[0].rfind("# stagesim sweep fingerprint=", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("index,position_gain,velocity_gain,step_count,diverged,stage_initial_mm", 0), 0u);
  EXPECT_EQ(lines[2].rfind("0,8,0.02,3000,0,", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("1,8,", 0), 0u) << lines[3];
  EXPECT_EQ(lines[21].rfind("19,30,0.2,3000,0,", 0), 0u) << lines[21];
}

TEST(SweepCli, TablesAreTheTablesOfStagesimRunOfTheirParameterFiles) {
  TemporaryFolder folder;
  std::vector<std::string> arguments = {EXAMPLE, "--vary", "position_gain=10:40:3", "--vary",
                                        "step_count=500:1500:2", "--tables",
                                        (folder.path() / "tables").string(), "-o",
                                        (folder.path() / "sweep.csv").string()};
  const CommandResult run = sweep(arguments, folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  for (int i = 0; i < 6; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "run_%06d", i);
    const fs::path params = folder.path() / "tables" / (std::string(name) + ".txt");
    const fs::path table = folder.path() / "tables" / (std::string(name) + ".xls");
    const CommandResult single = run_command(CLI_EXE, {"run", params.string()}, folder.path());
    ASSERT_EQ(single.exit_status, 0) << single.standard_error;
    EXPECT_EQ(single.standard_output, read_whole_file(table)) << name;
  }
  const std::string third = read_whole_file(folder.path() / "tables" / "run_000003.txt");
  EXPECT_NE(third.find("position_gain\t-\t25\r\n"), std::string::npos) << third;
  EXPECT_NE(third.find("step_count\t-\t1500\r\n"), std::string::npos) << third;
}

TEST(SweepCli, ShardsMergeIntoTheWholeSweep) {
  TemporaryFolder folder;
  const CommandResult whole = sweep(SMALL_GRID, folder.path());
  ASSERT_EQ(whole.exit_status, 0) << whole.standard_error;
  std::vector<std::string> shard_files;
  for (int k = 0; k < 3; ++k) {
    std::vector<std::string> arguments = SMALL_GRID;
    const std::string file = (folder.path() / ("shard" + std::to_string(k) + ".csv")).string();
    arguments.insert(arguments.end(), {"--shard", std::to_string(k) + "/3", "-o", file});
    const CommandResult shard = sweep(arguments, folder.path());
    ASSERT_EQ(shard.exit_status, 0) << shard.standard_error;
    shard_files.push_back(file);
  }
  // Given in any order.
  const CommandResult merged =
      sweep({"--merge", shard_files[2], shard_files[0], shard_files[1]}, folder.path());
  ASSERT_EQ(merged.exit_status, 0) << merged.standard_error;
  EXPECT_EQ(merged.standard_output, whole.standard_output);

  const std::string forged = (folder.path() / "forged.csv").string();
  write_whole_file(forged, "# stagesim sweep shard=0/1\nindex\n0\n");
  const CommandResult not_a_shard = sweep({"--merge", forged}, folder.path());
  EXPECT_EQ(not_a_shard.exit_status, 1);
  EXPECT_NE(not_a_shard.standard_error.find(":1: not a shard"), std::string::npos)
      << not_a_shard.standard_error;

  const std::string kept = (folder.path() / "kept.csv").string();
  write_whole_file(kept, "an earlier merge\n");
  const CommandResult missing =
      sweep({"--merge", shard_files[0], shard_files[1], "-o", kept}, folder.path());
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.standard_error.find("3 shards; 2 given"), std::string::npos) << missing.standard_error;
  EXPECT_EQ(read_whole_file(kept), "an earlier merge\n") << "a refused merge leaves -o as it was";

  std::vector<std::string> other = SMALL_GRID;
  other[2] = "position_gain=8:31:5";
  const std::string other_file = (folder.path() / "other.csv").string();
  other.insert(other.end(), {"--shard", "1/3", "-o", other_file});
  ASSERT_EQ(sweep(other, folder.path()).exit_status, 0);
  const CommandResult mixed = sweep({"--merge", shard_files[0], other_file, shard_files[2]}, folder.path());
  EXPECT_EQ(mixed.exit_status, 1);
  EXPECT_NE(mixed.standard_error.find("a different sweep"), std::string::npos) << mixed.standard_error;
  EXPECT_EQ(mixed.standard_output, "");
}

TEST(SweepCli, RefusesBadSweepsBeforeAnyWork) {
  TemporaryFolder folder;
  struct Case {
    std::vector<std::string> arguments;
    const char* says;
  };
  const Case cases[] = {
      {{EXAMPLE, "--vary", "gain=1:2:3"}, "no parameter is called 'gain'"},
      {{EXAMPLE, "--vary", "position_gain=1:2:0"}, "the range is empty"},
      {{EXAMPLE, "--vary", "position_gain=1:2:5000", "--vary", "velocity_gain=1:2:2001"},
       "10005000 runs, more than the 10000000"},
      {{EXAMPLE}, "at least one --vary"},
      {{EXAMPLE, "--vary", "position_gain=1:2:3", "--shard", "3/3"}, "--shard 3/3"},
      {{"no_such_file.txt", "--vary", "position_gain=1:2:3"}, "no_such_file.txt"},
  };
  const std::string kept = (folder.path() / "kept.csv").string();
  for (const Case& c : cases) {
    const CommandResult run = sweep(c.arguments, folder.path());
    EXPECT_EQ(run.exit_status, 1) << c.says;
    EXPECT_NE(run.standard_error.find(c.says), std::string::npos) << run.standard_error;
    EXPECT_EQ(run.standard_output, "") << c.says;
    // A refused sweep leaves an earlier file in its way as it was.
    write_whole_file(kept, "an earlier sweep\n");
    std::vector<std::string> into_kept = c.arguments;
    into_kept.insert(into_kept.end(), {"-o", kept});
    EXPECT_EQ(sweep(into_kept, folder.path()).exit_status, 1) << c.says;
    EXPECT_EQ(read_whole_file(kept), "an earlier sweep\n") << c.says;
  }
}

TEST(SweepCli, DivergedRunsAreMarkedAndHaveNoFigures) {
  TemporaryFolder folder;
  const CommandResult run =
      sweep({EXAMPLE, "--vary", "position_gain=20:1e6:3:log", "--vary", "step_count=20000:20000:1"},
            folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const std::vector<std::string> lines = lines_of(run.standard_output);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].rfind("0,20,20000,0,", 0), 0u) << lines[2];
  // No step-response figures, but the loop analysis, which says why.
  const std::string no_figures = "2,1e+06,20000,1,,,,,,,,,,,,,,,,,,";
  ASSERT_EQ(lines[4].rfind(no_figures, 0), 0u) << lines[4];
  EXPECT_GT(std::stod(lines[4].substr(no_figures.size())), 1) << "a spectral radius above 1";
}

#ifndef _WIN32
TEST(SweepCli, CtrlCWritesTheFinishedRunsAndSaysTheFileIsPartial) {
  TemporaryFolder folder;
  const fs::path csv = folder.path() / "sweep.csv";
  ChildProcess child = start_child(
      CLI_EXE,
      {"sweep", EXAMPLE, "--vary", "position_gain=5:40:400", "--vary", "step_count=400000:400000:1",
       "-j", "2", "-o", csv.string()},
      folder.path(), folder.path() / "out", folder.path() / "err");
  sleep_for_ms(2500);
  kill(child.pid, SIGINT);
  const auto status = wait_child(child, 60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 130);
  const std::vector<std::string> lines = lines_of(read_whole_file(csv));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back().rfind("# partial: ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(" of 400 runs finished"), std::string::npos) << lines.back();
  long previous = -1;
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    const long index = std::stol(lines[i].substr(0, lines[i].find(',')));
    EXPECT_GT(index, previous) << "in grid order";
    previous = index;
  }
  EXPECT_NE(read_whole_file(folder.path() / "err").find("interrupted"), std::string::npos);
}
#endif

}  // namespace
}  // namespace stagesim::testing
