// Names in Japanese, as the users on Japanese Windows give them: in the
// arguments, in the files written and in the folder the server serves.

#include <gtest/gtest.h>

#include "data_files/file_io.h"
#include "tests/e2e/server_harness.h"

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;

const fs::path EXAMPLE = fs::path(STAGESIM_EXAMPLES_DIR) / "IN_FM.txt";

// A folder named in Japanese with the example in it, inside a temporary folder.
struct JapaneseFolder {
  TemporaryFolder parent;
  fs::path dir = parent.path() / u8"試験データ";
  JapaneseFolder() {
    fs::create_directory(dir);
    copy_contents(EXAMPLE, dir / "IN_FM.txt");
  }
};

std::string the_example_table() {
  TemporaryFolder folder;
  return run_command(CLI_EXE, {"run", EXAMPLE.string()}, folder.path()).standard_output;
}

TEST(JapanesePaths, RunReadsAndWritesThemAndNamesThemInMessages) {
  JapaneseFolder folder;
  const fs::path table = folder.dir / u8"結果.xls";
  const CommandResult run = run_command(
      CLI_EXE, {"run", display_path(folder.dir / "IN_FM.txt"), "-o", display_path(table)}, folder.parent.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(read_whole_file(table), the_example_table());
  const CommandResult metrics = run_command(CLI_EXE, {"metrics", display_path(table)}, folder.parent.path());
  EXPECT_EQ(metrics.exit_status, 0) << metrics.standard_error;
  EXPECT_EQ(metrics.standard_output.rfind(display_path(table) + ": figures from 1001 rows, ", 0), 0u) << metrics.standard_output;
  // Relative to a working folder of that name, too.
  const CommandResult relative = run_command(CLI_EXE, {"run", "IN_FM.txt"}, folder.dir);
  EXPECT_EQ(relative.standard_output, the_example_table());

  const std::string missing = display_path(folder.dir / u8"無い.txt");
  const CommandResult refused = run_command(CLI_EXE, {"run", missing}, folder.parent.path());
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.standard_error.find(missing), std::string::npos) << refused.standard_error;
}

TEST(JapanesePaths, SweepWritesItsCsvTablesAndMergeThere) {
  JapaneseFolder folder;
  const std::vector<std::string> grid = {"--vary", "position_gain=10:20:3", "--vary", "step_count=200:200:1"};
  auto sweep = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "sweep");
    return run_command(CLI_EXE, arguments, folder.parent.path());
  };
  std::vector<std::string> whole = {display_path(folder.dir / "IN_FM.txt"), "-o",
                                    display_path(folder.dir / u8"掃引.csv"), "--tables",
                                    display_path(folder.dir / u8"表")};
  whole.insert(whole.end(), grid.begin(), grid.end());
  const CommandResult run = sweep(whole);
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  std::vector<std::string> reference_arguments = {EXAMPLE.string()};
  reference_arguments.insert(reference_arguments.end(), grid.begin(), grid.end());
  const std::string reference = sweep(reference_arguments).standard_output;
  EXPECT_EQ(read_whole_file(folder.dir / u8"掃引.csv"), reference);
  EXPECT_TRUE(fs::exists(folder.dir / u8"表" / "run_000002.xls"));

  std::vector<std::string> merge = {"--merge", "-o", display_path(folder.dir / u8"全体.csv")};
  for (const char* k : {"0", "1"}) {
    const std::string shard = display_path(folder.dir / (std::string(k) + reinterpret_cast<const char*>(u8"番.csv")));
    std::vector<std::string> arguments = {display_path(folder.dir / "IN_FM.txt"), "--shard",
                                          std::string(k) + "/2", "-o", shard};
    arguments.insert(arguments.end(), grid.begin(), grid.end());
    ASSERT_EQ(sweep(arguments).exit_status, 0) << shard;
    merge.push_back(shard);
  }
  const CommandResult merged = sweep(merge);
  ASSERT_EQ(merged.exit_status, 0) << merged.standard_error;
  EXPECT_EQ(read_whole_file(folder.dir / u8"全体.csv"), reference);
}

TEST(JapanesePaths, TheServerServesAFolderOfThatName) {
  JapaneseFolder folder;
  fs::remove(folder.dir / "IN_FM.txt");
  RunningServer server(folder.dir);
  ASSERT_TRUE(server.flag_becomes("0"));
  const fs::path answer = folder.parent.path() / u8"応答.xls";
  const CommandResult request =
      run_command(CLI_EXE,
                  {"request", display_path(folder.dir), "--params", EXAMPLE.string(), "-o",
                   display_path(answer), "--timeout", "20"},
                  folder.parent.path());
  ASSERT_EQ(request.exit_status, 0) << request.standard_error;
  EXPECT_EQ(read_whole_file(answer), the_example_table());
  EXPECT_EQ(read_whole_file(folder.dir / "OUT_M.xls"), the_example_table());
  EXPECT_EQ(server.standard_error(), "");
  const CommandResult quit = run_command(CLI_EXE, {"quit", display_path(folder.dir)}, folder.parent.path());
  EXPECT_EQ(quit.exit_status, 0) << quit.standard_error;
  EXPECT_TRUE(server.flag_becomes("Z"));
  EXPECT_EQ(server.quit(), 0);
}

}  // namespace
}  // namespace stagesim::testing
