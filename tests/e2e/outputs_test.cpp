// The files every command writes, held alike: outputs refused before any
// work (PARAMS itself, a loop of links), temporary files that no planted link
// can redirect, and replacements that a failed write leaves undone.

#include <gtest/gtest.h>

#include <set>

#include "tests/e2e/server_harness.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32  // the commands are started through a POSIX shell
const fs::path EXAMPLE = fs::path(STAGESIM_EXAMPLES_DIR) / "IN_FM.txt";
const fs::path TUNE_STAGE = fs::path(STAGESIM_FIXTURES_DIR) / "tune_stage.txt";
const std::string SERVER_TIMEOUT_S = std::to_string(HANG_BOUND.count());

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The arguments of each command that writes files, its outputs given.
std::vector<std::string> run_into(const std::string& params, const std::string& result) {
  return {"run", params, "-o", result};
}
std::vector<std::string> sweep_into(const std::string& params, const std::string& option, const std::string& out) {
  return {"sweep", params, "--vary", "position_gain=10:20:2", "--vary", "step_count=100:100:1", option, out};
}
std::vector<std::string> tune_into(const std::string& params, const std::string& option, const std::string& out) {
  return {"tune",     params,   "--vary", "position_gain=0.1:5:log", "--minimize", "stage_itae", "--budget",
          "20",       "--population", "10", "-j", "1", option, out};
}
std::vector<std::string> bode_into(const std::string& params, const std::string& bode) {
  return {"stability", params, "--bode", bode};
}

// A one-shard sweep, for a merge to read.
fs::path make_shard(const fs::path& folder) {
  const fs::path shard = folder / "shard.csv";
  std::vector<std::string> arguments = sweep_into(EXAMPLE.string(), "-o", shard.string());
  arguments.insert(arguments.end(), {"--shard", "0/1"});
  const CommandResult made = run_command(CLI_EXE, arguments, folder);
  EXPECT_EQ(made.exit_status, 0) << made.standard_error;
  return shard;
}

// An output that would take the place of PARAMS (by identity, however it is
// spelled) is a usage error; one behind a loop of links can never be written.
// Both are refused before any work, with one line, and touch nothing.
TEST(Outputs, PARAMSItselfAndALoopOfLinksAreRefusedBeforeAnyWork) {
  TemporaryFolder shards;
  const std::string shard = make_shard(shards.path()).string();
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string says;
  };
  const std::string P = "IN_FM.txt";
  const std::string itself = " is PARAMS itself";
  const std::string loop = "cannot create loop: Too many levels of symbolic links";
  const Case cases[] = {
      {run_into(P, P), 2, "-o IN_FM.txt" + itself},
      {run_into(P, "./" + P), 2, "-o ./IN_FM.txt" + itself},
      {run_into(P, "hard_link.txt"), 2, "-o hard_link.txt" + itself},
      {run_into(P, "link.txt"), 2, "-o link.txt" + itself},
      {sweep_into(P, "-o", "link.txt"), 2, "-o link.txt" + itself},
      {sweep_into(P, "--tables", P), 2, "--tables IN_FM.txt" + itself},
      {bode_into(P, "hard_link.txt"), 2, "--bode hard_link.txt" + itself},
      {{"request", "server", "--params", P, "-o", "link.txt"}, 2, "-o link.txt is the --params file itself"},
      {run_into(P, "loop"), 1, loop},
      {sweep_into(P, "-o", "loop"), 1, loop},
      {{"sweep", "--merge", shard, "-o", "loop"}, 1, loop},
      {bode_into(P, "loop"), 1, loop},
      {tune_into(P, "-o", "loop"), 1, loop},
      {tune_into(P, "--history", "loop"), 1, loop},
      {{"request", "server", "--params", P, "-o", "loop"}, 1, loop},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.arguments);
    TemporaryFolder folder;
    copy_contents(TUNE_STAGE, folder.path() / P);
    fs::create_hard_link(folder.path() / P, folder.path() / "hard_link.txt");
    fs::create_symlink(P, folder.path() / "link.txt");
    fs::create_symlink("loop_back", folder.path() / "loop");
    fs::create_symlink("loop", folder.path() / "loop_back");
    fs::create_directory(folder.path() / "server");
    write_whole_file(folder.path() / "server" / "flag.txt", "0");
    const std::set<std::string> before = names_in(folder.path());

    const CommandResult run = run_command(CLI_EXE, c.arguments, folder.path());
    EXPECT_EQ(run.exit_status, c.exit_status) << what << ": " << run.standard_error;
    EXPECT_EQ(run.standard_error, "stagesim: " + c.says + "\n") << what;
    EXPECT_EQ(run.standard_output, "") << what;
    EXPECT_EQ(read_whole_file(folder.path() / P), read_whole_file(TUNE_STAGE)) << what;
    EXPECT_TRUE(fs::is_symlink(folder.path() / "loop")) << what;
    EXPECT_EQ(names_in(folder.path()), before) << what << ": nothing is made";
    EXPECT_EQ(names_in(folder.path() / "server"), std::set<std::string>{"flag.txt"}) << what;
    EXPECT_EQ(read_whole_file(folder.path() / "server" / "flag.txt"), "0") << what << ": no request is made";
  }
}

// A link planted at each name the temporary file of an output could once
// have had (".NAME.PID.tmp", ".stagesim-HASH.PID.tmp" for a long NAME) is
// never written through nor renamed into place. The shell plants them for
// its own process id, which the command then runs as.
TEST(Outputs, TemporaryFilesAreNeverOpenedThroughAPlantedLink) {
  const std::string long_name = std::string(246, 'r') + ".xls";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> outputs;  // relative to the folder
    std::vector<std::string> temporary_of;  // further files once written beside and renamed
  };
  const std::string P = "IN_FM.txt";
  const Case cases[] = {
      {run_into(P, "out.xls"), {"out.xls"}, {}},
      {run_into(P, long_name), {long_name}, {}},
      {sweep_into(P, "-o", "sweep.csv"), {"sweep.csv"}, {}},
      {{"sweep", "--merge", "shard.csv", "-o", "merged.csv"}, {"merged.csv"}, {}},
      {bode_into(P, "bode.csv"), {"bode.csv"}, {}},
      {[&] {
         std::vector<std::string> arguments = tune_into(P, "-o", "tuned.txt");
         arguments.insert(arguments.end(), {"--history", "history.csv"});
         return arguments;
       }(),
       {"tuned.txt", "history.csv"},
       {}},
      {{"request", "server", "--params", P, "-o", "result.xls", "--timeout", SERVER_TIMEOUT_S},
       {"result.xls", "server/IN_FM.txt"},
       {"server/.stagesim-request"}},
  };
  // For each output, .NAME where it fits in a name (255 bytes) with the
  // marks, and .stagesim-HASH always.
  const std::string planting =
      "victim=$1; shift\n"
      "while [ \"$1\" != -- ]; do\n"
      "  name=\"$1.$$.tmp\"; base=${name##*/}\n"
      "  if [ ${#base} -le 255 ]; then ln -s \"$victim\" \"$name\" || exit 99; fi\n"
      "  ln -s \"$victim\" \"$2.$$.tmp\" || exit 99\n"
      "  shift 2\n"
      "done\n"
      "shift\n"
      "umask 027\n"
      "exec \"$@\"\n";
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.arguments);
    TemporaryFolder folder;
    copy_contents(TUNE_STAGE, folder.path() / P);
    const fs::path victim = folder.path() / "victim.txt";
    write_whole_file(victim, "precious");
    fs::create_directory(folder.path() / "server");
    make_shard(folder.path());
    RunningServer server(folder.path() / "server");
    ASSERT_TRUE(server.flag_becomes("0"));

    std::vector<std::string> arguments = {"-c", planting, "sh", victim.string()};
    std::vector<fs::path> planted_for;
    for (const std::vector<std::string>* names : {&c.outputs, &c.temporary_of}) {
      for (const std::string& name : *names) planted_for.push_back(name);
    }
    for (const fs::path& file : planted_for) {
      const std::string hash = std::to_string(fs::hash_value(file.filename()));
      arguments.push_back((file.parent_path() / ("." + file.filename().string())).string());
      arguments.push_back((file.parent_path() / (".stagesim-" + hash)).string());
    }
    arguments.push_back("--");
    arguments.push_back(CLI_EXE.string());
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CommandResult run = run_command("/bin/sh", arguments, folder.path(), 2 * HANG_BOUND);
    ASSERT_EQ(run.exit_status, 0) << what << ": " << run.standard_error;

    EXPECT_EQ(read_whole_file(victim), "precious") << what;
    for (const std::string& name : c.outputs) {
      const fs::path output = folder.path() / name;
      EXPECT_FALSE(fs::is_symlink(output)) << what << ": " << name;
      ASSERT_TRUE(fs::is_regular_file(output)) << what << ": " << name;
      EXPECT_NE(read_whole_file(output), "precious") << name;
      EXPECT_GT(fs::file_size(output), 0u) << name;
      struct stat status {};
      ASSERT_EQ(stat(output.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0640u) << what << ": " << name << " has a new file's permissions";
    }
    if (c.arguments[0] == "run") {
      EXPECT_EQ(read_whole_file(folder.path() / c.outputs[0]),
                run_command(CLI_EXE, {"run", P}, folder.path()).standard_output);
    }
    // What is left beside them is the planted links, still links to the victim.
    std::size_t links = 0;
    for (const fs::path& dir : {folder.path(), folder.path() / "server"}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".tmp") continue;
        EXPECT_TRUE(fs::is_symlink(entry.symlink_status())) << entry.path();
        EXPECT_EQ(fs::read_symlink(entry.path()), victim) << entry.path();
        ++links;
      }
    }
    EXPECT_GE(links, planted_for.size()) << what;
  }
}

// A write that fails midway (here past a file-size limit, as on a full disk)
// leaves an earlier RESULT whole, for a table copied out of a server as for
// one run here.
TEST(Outputs, AResultWhoseWriteFailsIsLeftAsItWas) {
  TemporaryFolder folder;
  copy_contents(EXAMPLE, folder.path() / "IN_FM.txt");
  fs::create_directory(folder.path() / "server");
  RunningServer server(folder.path() / "server");
  ASSERT_TRUE(server.flag_becomes("0"));
  const std::vector<std::string> commands[] = {
      {"run", "IN_FM.txt", "-o", "result.xls"},
      {"request", "server", "--params", "IN_FM.txt", "-o", "result.xls", "--timeout", SERVER_TIMEOUT_S},
  };
  for (const std::vector<std::string>& command : commands) {
    write_whole_file(folder.path() / "result.xls", "an earlier table\n");
    std::vector<std::string> arguments = {"-c", "ulimit -f 8 && exec \"$@\"", "sh", CLI_EXE.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    const CommandResult run = run_command("/bin/sh", arguments, folder.path(), 2 * HANG_BOUND);
    EXPECT_EQ(run.exit_status, 1) << command[0] << ": " << run.standard_error;
    EXPECT_EQ(run.standard_error.rfind("stagesim: cannot write result.xls: ", 0), 0u) << run.standard_error;
    EXPECT_EQ(line_count(run.standard_error), 1u) << run.standard_error;
    EXPECT_EQ(read_whole_file(folder.path() / "result.xls"), "an earlier table\n") << command[0];
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      EXPECT_NE(entry.path().extension(), ".tmp") << command[0] << ": " << entry.path();
    }
  }
}
#endif

}  // namespace
}  // namespace stagesim::testing
