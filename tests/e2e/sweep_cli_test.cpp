// `stagesim sweep` end to end: grid order whatever -j, tables that match
// single runs, shards that merge into the whole, refusals, interruption.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/server_harness.h"

#ifndef _WIN32
#include <signal.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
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

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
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
  // Off a terminal no progress bar: stderr has only the line that says the first step kicks.
  EXPECT_EQ(with_lf_line_ends(serial.standard_error),
            "stagesim: in 20 of 20 runs the first step draws more than 10 times the largest current after it "
            "(up to 25,170 A, run 19), left out of current_peak_after_first_a; bumpless_start 1 starts the rate "
            "term from the first count\n");
  EXPECT_EQ(parallel.standard_error, serial.standard_error);
  const std::vector<std::string> lines = lines_of(serial.standard_output);
  ASSERT_EQ(lines.size(), 2u + 20u);
  EXPECT_EQ(lines[0].rfind("# stagesim sweep fingerprint=", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("index,position_gain,velocity_gain,step_count,diverged,diverged_at_s,"
                           "diverged_reason,stage_initial_mm",
                           0),
            0u);
  EXPECT_EQ(lines[2].rfind("0,8,0.02,3000,0,,,", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("1,8,", 0), 0u) << lines[3];
  EXPECT_EQ(lines[21].rfind("19,30,0.2,3000,0,,,", 0), 0u) << lines[21];
}

TEST(SweepCli, TablesAreTheTablesOfStagesimRunOfTheirParameterFiles) {
  TemporaryFolder folder;
  // Step counts between whole numbers too (666.67 and 833.33): the CSV gives
  // each run's as its parameter file does, the whole number that ran.
  std::vector<std::string> arguments = {EXAMPLE, "--vary", "position_gain=10:40:3", "--vary",
                                        "step_count=500:1000:4", "--tables",
                                        (folder.path() / "tables").string(), "-o",
                                        (folder.path() / "sweep.csv").string()};
  const CommandResult run = sweep(arguments, folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const std::vector<std::string> csv = lines_of(read_whole_file(folder.path() / "sweep.csv"));
  ASSERT_EQ(csv.size(), 2u + 12u);
  for (int i = 0; i < 12; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "run_%06d", i);
    const fs::path params = folder.path() / "tables" / (std::string(name) + ".txt");
    const fs::path table = folder.path() / "tables" / (std::string(name) + ".xls");
    const CommandResult single = run_command(CLI_EXE, {"run", params.string()}, folder.path());
    ASSERT_EQ(single.exit_status, 0) << single.standard_error;
    EXPECT_EQ(single.standard_output, read_whole_file(table)) << name;
    const std::vector<std::string> columns = fields_of(csv[2 + i]);
    ASSERT_GT(columns.size(), 2u) << csv[2 + i];
    const std::string held = "step_count\t-\t" + columns[2] + "\r\n";
    EXPECT_NE(read_whole_file(params).find(held), std::string::npos)
        << name << ": the CSV says step_count " << columns[2];
  }
  const std::string fifth = read_whole_file(folder.path() / "tables" / "run_000005.txt");
  EXPECT_NE(fifth.find("position_gain\t-\t25\r\n"), std::string::npos) << fifth;
  EXPECT_NE(fifth.find("step_count\t-\t667\r\n"), std::string::npos) << fifth;
  EXPECT_EQ(csv[2 + 5].rfind("5,25,667,0,", 0), 0u) << csv[2 + 5];
}

TEST(SweepCli, ModelOptionsAreInTheFingerprintAndInTheRunsFiles) {
  TemporaryFolder folder;
  const fs::path tables = folder.path() / "tables";
  const std::vector<std::string> grid = {EXAMPLE, "--vary", "control_delay_steps=0:3:3", "--target", "0"};
  std::vector<std::string> with_options = grid;
  with_options.insert(with_options.end(), {"--set", "current_limit=25", "--tables", tables.string()});
  const CommandResult plain = sweep(grid, folder.path());
  const CommandResult limited = sweep(with_options, folder.path());
  ASSERT_EQ(plain.exit_status, 0) << plain.standard_error;
  ASSERT_EQ(limited.exit_status, 0) << limited.standard_error;
  EXPECT_EQ(with_lf_line_ends(limited.standard_error), "stagesim: model options: current_limit 25 A\n");
  const std::vector<std::string> plain_lines = lines_of(plain.standard_output);
  const std::vector<std::string> limited_lines = lines_of(limited.standard_output);
  ASSERT_EQ(limited_lines.size(), 2u + 3u);
  EXPECT_NE(plain_lines[0], limited_lines[0]) << "another base is another sweep";
  EXPECT_EQ(limited_lines[3].rfind("1,2,", 0), 0u) << "1.5 to the nearest whole number: " << limited_lines[3];

  const std::string second = read_whole_file(tables / "run_000001.txt");
  const std::size_t options = second.find("output_interval\t-\t20\r\n") + std::string("output_interval\t-\t20\r\n").size();
  EXPECT_EQ(second.substr(options), "current_limit\t-\t25\r\ncontrol_delay_steps\t-\t2\r\n");
  const std::string first = read_whole_file(tables / "run_000000.txt");
  EXPECT_EQ(first.substr(options), "current_limit\t-\t25\r\n") << "a delay of 0 is the default, not written";
  for (const char* run : {"run_000000", "run_000001", "run_000002"}) {
    const CommandResult single =
        run_command(CLI_EXE, {"run", (tables / (std::string(run) + ".txt")).string()}, folder.path());
    ASSERT_EQ(single.exit_status, 0) << single.standard_error;
    EXPECT_EQ(single.standard_output, read_whole_file(tables / (std::string(run) + ".xls"))) << run;
  }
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
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "a finished shard leaves no temporary file";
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
  const CommandResult twice = sweep({"--merge", shard_files[0], shard_files[1], shard_files[1]}, folder.path());
  EXPECT_EQ(twice.exit_status, 1);
  EXPECT_NE(twice.standard_error.find(shard_files[1] + " and " + shard_files[1] + " are both shard 1/3"),
            std::string::npos)
      << twice.standard_error;

  // As a cluster's merge job names every shard it expects, one of them never written.
  const std::string never_written = (folder.path() / "shard_lost.csv").string();
  const CommandResult lost = sweep({"--merge", shard_files[0], never_written, shard_files[2]}, folder.path());
  EXPECT_EQ(lost.exit_status, 1);
  EXPECT_NE(lost.standard_error.find("cannot read " + never_written), std::string::npos) << lost.standard_error;

  // A copy cut short ends inside a run's line; one edited by hand lost a column.
  const std::string shard_text = read_whole_file(shard_files[1]);
  const std::size_t last_line = shard_text.rfind('\n', shard_text.size() - 2) + 1;
  const std::string last_run = shard_text.substr(last_line, shard_text.find(',', last_line) - last_line);
  const std::string second_field_gone = shard_text.substr(0, shard_text.find(',', last_line)) +
                                        shard_text.substr(shard_text.find(',', shard_text.find(',', last_line) + 1));
  for (const std::string& damaged_text : {shard_text.substr(0, shard_text.size() - 12), second_field_gone}) {
    const std::string damaged = (folder.path() / "damaged.csv").string();
    write_whole_file(damaged, damaged_text);
    const CommandResult refused = sweep({"--merge", shard_files[0], damaged, shard_files[2]}, folder.path());
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.standard_error.find("damaged.csv: the line of run " + last_run + " is cut short"),
              std::string::npos)
        << refused.standard_error;
    EXPECT_EQ(refused.standard_output, "");
  }

  std::vector<std::string> other = SMALL_GRID;
  other[2] = "position_gain=8:31:5";
  const std::string other_file = (folder.path() / "other.csv").string();
  other.insert(other.end(), {"--shard", "1/3", "-o", other_file});
  ASSERT_EQ(sweep(other, folder.path()).exit_status, 0);
  const CommandResult mixed = sweep({"--merge", shard_files[0], other_file, shard_files[2]}, folder.path());
  EXPECT_EQ(mixed.exit_status, 1);
  EXPECT_NE(mixed.standard_error.find("a different sweep"), std::string::npos) << mixed.standard_error;
  EXPECT_EQ(mixed.standard_output, "");

  // What would make another sweep is refused, not ignored.
  for (const std::vector<std::string>& option :
       {std::vector<std::string>{"--target", "0"}, {"--vary", "position_gain=1:2:3"}, {"--shard", "0/3"},
        {"--tables", "tables"}}) {
    std::vector<std::string> arguments = {"--merge", shard_files[0], shard_files[1], shard_files[2]};
    arguments.insert(arguments.end(), option.begin(), option.end());
    const CommandResult refused = sweep(arguments, folder.path());
    EXPECT_EQ(refused.exit_status, 2) << option[0];
    EXPECT_NE(refused.standard_error.find(option[0] + " excludes --merge"), std::string::npos)
        << refused.standard_error;
    EXPECT_EQ(refused.standard_output, "");
  }
  EXPECT_FALSE(fs::exists(folder.path() / "tables"));
}

// A sweep run as one shard (as sweep-slurm.sh --shards 1 runs it) is marked
// as every shard is, and merges into the sweep run whole.
TEST(SweepCli, ASingleShardMergesIntoTheWholeSweep) {
  TemporaryFolder folder;
  const CommandResult whole = sweep(SMALL_GRID, folder.path());
  ASSERT_EQ(whole.exit_status, 0) << whole.standard_error;
  std::vector<std::string> arguments = SMALL_GRID;
  arguments.insert(arguments.end(), {"--shard", "0/1", "-o", "shard_0.csv"});
  const CommandResult shard = sweep(arguments, folder.path());
  ASSERT_EQ(shard.exit_status, 0) << shard.standard_error;
  const std::string first_line = lines_of(read_whole_file(folder.path() / "shard_0.csv"))[0];
  EXPECT_EQ(first_line, lines_of(whole.standard_output)[0] + " shard=0/1");
  const CommandResult merged = sweep({"--merge", "shard_0.csv"}, folder.path());
  ASSERT_EQ(merged.exit_status, 0) << merged.standard_error;
  EXPECT_EQ(merged.standard_output, whole.standard_output);
}

#ifdef __linux__
// The merge holds a line of each shard at a time, whatever their size: a
// shard larger than the address space it is given goes through, to a file as
// to standard output (which it reads twice, to refuse before writing).
TEST(SweepCli, AMergeNeedsNoMoreMemoryForLargerShards) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  if (std::getenv("STAGESIM_SANITIZED")) GTEST_SKIP() << "sanitized: shadow memory needs the address space";
  TemporaryFolder folder;
  std::vector<std::string> arguments = {EXAMPLE, "--vary", "position_gain=1:100:10", "--vary", "step_count=100:100:1",
                                        "--shard", "0/1", "-o", "small.csv"};
  ASSERT_EQ(sweep(arguments, folder.path()).exit_status, 0);
  const std::vector<std::string> small = lines_of(read_whole_file(folder.path() / "small.csv"));
  ASSERT_EQ(small.size(), 12u);
  // 48 MiB of runs, the small shard's lines over and over, numbered on.
  constexpr std::uint64_t RUNS = 48 * 1024 * 1024 / 400;
  std::string big = small[0];
  big.replace(big.find(" runs=10 "), 9, " runs=" + std::to_string(RUNS) + " ");
  big += "\n" + small[1] + "\n";
  for (std::uint64_t run = 0; run < RUNS; ++run) {
    const std::string& line = small[2 + run % 10];
    big += std::to_string(run) + line.substr(line.find(',')) + "\n";
  }
  ASSERT_GT(big.size(), 40u << 20);
  write_whole_file(folder.path() / "big.csv", big);
  big = std::string();
  for (const char* into : {"-o /dev/null", "> /dev/null"}) {
    const CommandResult merged = run_command(
        "/bin/sh",
        {"-c", std::string("ulimit -v 32768 && exec \"$0\" sweep --merge big.csv ") + into, CLI_EXE.string()},
        folder.path());
    EXPECT_EQ(merged.exit_status, 0) << into << ": " << merged.standard_error;
    EXPECT_EQ(merged.standard_error, "") << into;
  }
}
#endif

TEST(SweepCli, RefusesBadSweepsBeforeAnyWork) {
  TemporaryFolder folder;
  // A grid the --vary options cannot make is a usage error, as for tune; a
  // file that cannot be read is a failure.
  struct Case {
    std::vector<std::string> arguments;
    const char* says;
    int exit_status;
  };
  const Case cases[] = {
      {{EXAMPLE, "--vary", "gain=1:2:3"}, "no parameter is called 'gain'", 2},
      {{EXAMPLE, "--vary", "position_gain=1:2:0"}, "the range is empty", 2},
      {{EXAMPLE, "--vary", "position_gain=1:2:5000", "--vary", "velocity_gain=1:2:2001"},
       "10005000 runs, more than the 10000000", 2},
      {{EXAMPLE}, "at least one --vary", 2},
      {{"no_such_file.txt", "--vary", "position_gain=1:2:3"}, "no_such_file.txt", 1},
      // Its points would not be finite.
      {{EXAMPLE, "--vary", "current_offset=-1e308:1e308:3"}, "the range is too wide", 2},
  };
  const std::string kept = (folder.path() / "kept.csv").string();
  for (const Case& c : cases) {
    const CommandResult run = sweep(c.arguments, folder.path());
    EXPECT_EQ(run.exit_status, c.exit_status) << c.says;
    EXPECT_NE(run.standard_error.find(c.says), std::string::npos) << run.standard_error;
    EXPECT_EQ(run.standard_output, "") << c.says;
    // A refused sweep leaves an earlier file in its way as it was.
    write_whole_file(kept, "an earlier sweep\n");
    std::vector<std::string> into_kept = c.arguments;
    into_kept.insert(into_kept.end(), {"-o", kept});
    EXPECT_EQ(sweep(into_kept, folder.path()).exit_status, c.exit_status) << c.says;
    EXPECT_EQ(read_whole_file(kept), "an earlier sweep\n") << c.says;
  }

  // It made the folder, then found it could not write the CSV there.
  const CommandResult same = sweep({EXAMPLE, "--vary", "position_gain=1:2:3", "-o", "out", "--tables", "out/"},
                                   folder.path());
  EXPECT_EQ(same.exit_status, 2);
  EXPECT_NE(same.standard_error.find("-o out is the --tables folder too"), std::string::npos) << same.standard_error;
  EXPECT_FALSE(fs::exists(folder.path() / "out"));
}

// One fault, one answer: the same unknown name is the same usage error in both.
TEST(SweepCli, AnUnknownVaryNameIsTheUsageErrorItIsInTune) {
  TemporaryFolder folder;
  const CommandResult swept = sweep({EXAMPLE, "--vary", "gain=1:2:3"}, folder.path());
  const CommandResult tuned =
      run_command(CLI_EXE, {"tune", EXAMPLE, "--vary", "gain=1:2", "--minimize", "stage_itae"}, folder.path());
  EXPECT_EQ(swept.exit_status, 2) << swept.standard_error;
  EXPECT_EQ(tuned.exit_status, 2) << tuned.standard_error;
  const std::string says = ": no parameter is called 'gain'; the names are ";
  ASSERT_NE(swept.standard_error.find(says), std::string::npos) << swept.standard_error;
  ASSERT_NE(tuned.standard_error.find(says), std::string::npos) << tuned.standard_error;
  EXPECT_EQ(swept.standard_error.substr(swept.standard_error.find(says)),
            tuned.standard_error.substr(tuned.standard_error.find(says)));
  EXPECT_EQ(swept.standard_error.rfind("stagesim: --vary gain=1:2:3: no parameter", 0), 0u);
}

TEST(SweepCli, BadShardsJobCountsAndTargetsAreUsageErrorsOfOneLine) {
  TemporaryFolder folder;
  struct Case {
    const char* option;
    const char* value;
  };
  const Case cases[] = {
      {"--shard", "3/3"},  {"--shard", "1/-3"}, {"--shard", "0/0"},  {"--shard", "-1/3"},
      {"--shard", "1/"},   {"--shard", "/3"},   {"--shard", "1/3x"}, {"--shard", " 1/3"},
      {"--shard", "+1/3"}, {"--shard", "1"},    {"--shard", "1/99999999999999999999"},
      {"-j", "100000"},    {"-j", "1025"},      {"-j", "-1"},        {"-j", "abc"},
      {"-j", "2.5"},       {"--target", "nan"}, {"--target", "-inf"},
  };
  const std::string kept = (folder.path() / "kept.csv").string();
  for (const Case& c : cases) {
    write_whole_file(kept, "an earlier sweep\n");
    const CommandResult run =
        sweep({EXAMPLE, "--vary", "position_gain=1:2:3", c.option, c.value, "-o", kept}, folder.path());
    const std::string what = std::string(c.option) + " " + c.value;
    EXPECT_EQ(run.exit_status, 2) << what;
    EXPECT_EQ(line_count(run.standard_error), 1u) << run.standard_error;
    EXPECT_NE(run.standard_error.find(c.value), std::string::npos) << run.standard_error;
    EXPECT_EQ(read_whole_file(kept), "an earlier sweep\n") << what;
  }
  // The largest allowed are taken.
  const CommandResult widest =
      sweep({EXAMPLE, "--vary", "position_gain=1:2:3", "--vary", "step_count=10:10:1", "-j", "1024",
             "--shard", "2/18446744073709551615"},
            folder.path());
  EXPECT_EQ(widest.exit_status, 0) << widest.standard_error;
  EXPECT_EQ(line_count(widest.standard_output), 3u) << widest.standard_output;
}

// The parameter file of a run of --tables, or the CSV itself, on a full disk.
TEST(SweepCli, AFileThatCannotBeWrittenStopsTheSweepWithOneLine) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  TemporaryFolder folder;
  const std::vector<std::string> grid = {EXAMPLE, "--vary", "position_gain=1:100:20000", "--vary",
                                         "step_count=5:5:1", "-j", "2", "--tables", "tables"};
  fs::create_directory(folder.path() / "tables");
  auto tables_written = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder.path() / "tables")) {
      count += entry.path().extension() == ".xls";
    }
    return count;
  };
  std::vector<std::string> into_full_csv = grid;
  into_full_csv.insert(into_full_csv.end(), {"-o", "/dev/full"});
  const CommandResult full_csv = sweep(into_full_csv, folder.path());
  EXPECT_EQ(full_csv.exit_status, 1);
  EXPECT_EQ(line_count(full_csv.standard_error), 1u) << full_csv.standard_error;
  EXPECT_NE(full_csv.standard_error.find("cannot write /dev/full: "), std::string::npos)
      << full_csv.standard_error;
  EXPECT_LT(tables_written(), 20000u) << "the sweep stops rather than running on";

  fs::remove_all(folder.path() / "tables");
  fs::create_directory(folder.path() / "tables");
  fs::create_symlink("/dev/full", folder.path() / "tables" / "run_000000.txt");
  std::vector<std::string> full_table = grid;
  full_table.insert(full_table.end(), {"-o", "sweep.csv"});
  const CommandResult table = sweep(full_table, folder.path());
  EXPECT_EQ(table.exit_status, 1);
  EXPECT_EQ(line_count(table.standard_error), 1u) << table.standard_error;
  EXPECT_NE(table.standard_error.find("run_000000.txt: "), std::string::npos) << table.standard_error;
  EXPECT_LT(tables_written(), 20000u);
  EXPECT_FALSE(fs::exists(folder.path() / "sweep.csv")) << "the CSV is not put in place";

  std::vector<std::string> merge_arguments = {"--merge", "-o", "/dev/full"};
  for (const char* k : {"0", "1"}) {
    const std::string shard = (folder.path() / (std::string("shard") + k + ".csv")).string();
    ASSERT_EQ(sweep({EXAMPLE, "--vary", "position_gain=1:2:3", "--vary", "step_count=10:10:1", "--shard",
                     std::string(k) + "/2", "-o", shard},
                    folder.path())
                  .exit_status,
              0);
    merge_arguments.push_back(shard);
  }
  const CommandResult merge = sweep(merge_arguments, folder.path());
  EXPECT_EQ(merge.exit_status, 1);
  EXPECT_NE(merge.standard_error.find("cannot write /dev/full: "), std::string::npos) << merge.standard_error;
}

// Wherever the partial line is written it counts the run lines written with
// it: here a table that cannot be written (a folder in its way) stops the
// sweep part way, on standard output.
TEST(SweepCli, ThePartialLineCountsTheRunLinesAboveIt) {
  TemporaryFolder folder;
  fs::create_directories(folder.path() / "tables" / "run_000104.xls");
  const CommandResult run = sweep({EXAMPLE, "--vary", "position_gain=1:100:400", "--vary", "step_count=2000:2000:1",
                                   "--tables", "tables", "-j", "4"},
                                  folder.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(line_count(run.standard_error), 1u) << run.standard_error;
  EXPECT_NE(run.standard_error.find("run_000104.xls"), std::string::npos) << run.standard_error;
  const std::vector<std::string> lines = lines_of(run.standard_output);
  ASSERT_GE(lines.size(), 3u);
  const std::string& partial = lines.back();
  ASSERT_EQ(partial.rfind("# partial: ", 0), 0u) << partial;
  EXPECT_EQ(partial, "# partial: " + std::to_string(lines.size() - 3) + " of 400 runs finished");
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(std::to_string(i - 2) + ",", 0), 0u) << lines[i];
  }
}

#ifdef __linux__
TEST(SweepCli, WorkersThatCannotStartAreOneLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  if (std::getenv("STAGESIM_SANITIZED")) GTEST_SKIP() << "sanitized: shadow memory needs the address space";
  TemporaryFolder folder;
  // 1,024 stacks of 8 MiB do not fit in 400 MB of address space.
  const CommandResult run = run_command(
      "/bin/sh",
      {"-c", "ulimit -v 400000 && exec \"$0\" \"$@\"", CLI_EXE.string(), "sweep", EXAMPLE, "--vary",
       "position_gain=1:2:3", "-j", "1024", "-o", "sweep.csv"},
      folder.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(line_count(run.standard_error), 1u) << run.standard_error;
  EXPECT_NE(run.standard_error.find("cannot start 1024 worker threads"), std::string::npos)
      << run.standard_error;
}
#endif

TEST(SweepCli, DivergedRunsSayWhenAndWhyAndHaveNoFigures) {
  TemporaryFolder folder;
  const CommandResult run =
      sweep({EXAMPLE, "--vary", "position_gain=20:1e6:3:log", "--vary", "step_count=20000:20000:1"},
            folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const std::vector<std::string> lines = lines_of(run.standard_output);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].rfind("0,20,20000,0,,,", 0), 0u) << lines[2];
  const std::size_t columns = std::count(lines[1].begin(), lines[1].end(), ',');
  // No step-response figures, but the loop analysis, which says why: the
  // last three columns.
  const std::string no_figures = "2,1e+06,20000,1,0.0012100000000000025,beyond 1e6 mm" +
                                 std::string(columns - 5 - 2, ',');
  ASSERT_EQ(lines[4].rfind(no_figures, 0), 0u) << lines[4];
  EXPECT_GT(std::stod(lines[4].substr(no_figures.size())), 1) << "a spectral radius above 1";
  EXPECT_EQ(std::count(lines[4].begin(), lines[4].end(), ','), static_cast<std::ptrdiff_t>(columns));
}

// The figures of `metrics --json` for each column of the CSV they share.
const std::vector<std::pair<std::string, std::vector<std::string>>> SHARED_FIGURES = {
    {"stage_final_mm", {"stage", "final"}},
    {"stage_final_error_mm", {"stage", "final_error"}},
    {"stage_peak_mm", {"stage", "peak"}},
    {"stage_peak_time_s", {"stage", "peak_time"}},
    {"stage_overshoot_percent", {"stage", "overshoot_percent"}},
    {"stage_rise_time_s", {"stage", "rise_time"}},
    {"stage_settling_time_s", {"stage", "settling_time"}},
    {"stage_iae", {"stage", "iae"}},
    {"stage_itae", {"stage", "itae"}},
    {"nut_settling_time_s", {"nut", "settling_time"}},
    {"current_peak_abs_a", {"current", "peak_abs"}},
    {"current_peak_time_s", {"current", "peak_time"}},
    {"current_peak_after_first_a", {"current", "peak_after_first"}},
    {"current_rms_a", {"current", "rms"}},
    {"max_deflection_mm", {"max_deflection"}},
};

// A sweep takes its figures from every step, whatever the output interval:
// they are those of `metrics` on the run's table written every step, to the
// table's six decimals.
TEST(SweepCli, FiguresAreThoseOfMetricsOnATableWrittenEveryStep) {
  TemporaryFolder folder;
  const std::string tables = (folder.path() / "tables").string();
  for (const std::vector<std::string>& target :
       {std::vector<std::string>{}, std::vector<std::string>{"--target", "0"}}) {
    std::vector<std::string> arguments = {EXAMPLE, "--vary", "position_gain=12:40:3", "--vary",
                                          "output_interval=1:1:1", "--vary", "step_count=4000:4000:1",
                                          "--tables", tables};
    arguments.insert(arguments.end(), target.begin(), target.end());
    const CommandResult run = sweep(arguments, folder.path());
    ASSERT_EQ(run.exit_status, 0) << run.standard_error;
    const std::vector<std::string> lines = lines_of(run.standard_output);
    ASSERT_EQ(lines.size(), 5u);
    const std::vector<std::string> header = fields_of(lines[1]);
    for (int r = 0; r < 3; ++r) {
      const std::vector<std::string> fields = fields_of(lines[2 + r]);
      ASSERT_EQ(fields.size(), header.size());
      std::vector<std::string> metrics = {"metrics", "--json",
                                          tables + "/run_00000" + std::to_string(r) + ".xls"};
      metrics.insert(metrics.end(), target.begin(), target.end());
      const CommandResult table = run_command(CLI_EXE, metrics, folder.path());
      ASSERT_EQ(table.exit_status, 0) << table.standard_error;
      const nlohmann::json json = nlohmann::json::parse(table.standard_output)[0];
      EXPECT_EQ(json["rows"], 4001);
      for (const auto& [column, path] : SHARED_FIGURES) {
        const std::size_t at = std::find(header.begin(), header.end(), column) - header.begin();
        ASSERT_LT(at, header.size()) << column;
        nlohmann::json value = json;
        for (const std::string& key : path) value = value[key];
        const std::string where = column + " of run " + std::to_string(r) +
                                  (target.empty() ? "" : " against 0");
        ASSERT_EQ(fields[at].empty(), value.is_null()) << where;
        if (value.is_null()) continue;
        const double swept = std::stod(fields[at]);
        // Positions and currents printed to 1e-6, times exact to the step.
        EXPECT_NEAR(swept, value.get<double>(), 1e-6 + 1e-4 * std::fabs(swept)) << where;
      }
    }
  }
}

// Each run's clipped time against its own table written every step, where a
// clipped step's row shows the limit itself, and against `metrics --params`
// of its parameter file; the first step's kick said in one line.
TEST(SweepCli, CurrentSaturatedIsEachRunsClippedStepsAndTheKickIsSaid) {
  TemporaryFolder folder;
  const std::string tables = (folder.path() / "tables").string();
  const CommandResult run =
      sweep({EXAMPLE, "--vary", "current_limit=0:30:4", "--vary", "output_interval=1:1:1", "--vary",
             "step_count=4000:4000:1", "--target", "0", "--tables", tables},
            folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const std::vector<std::string> lines = lines_of(run.standard_output);
  ASSERT_EQ(lines.size(), 6u);
  const std::vector<std::string> header = fields_of(lines[1]);
  const auto column = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  for (int r = 0; r < 4; ++r) {
    const std::vector<std::string> fields = fields_of(lines[2 + r]);
    const double limit = std::stod(fields[column("current_limit")]);
    // Rows after the first: each shows the current of the step before.
    std::istringstream table(read_whole_file(fs::path(tables) / ("run_00000" + std::to_string(r) + ".xls")));
    std::string row;
    std::getline(table, row);  // the header
    std::getline(table, row);  // the start
    std::int64_t at_limit = 0;
    while (std::getline(table, row)) {
      std::istringstream cells(row);
      std::string cell;
      for (int c = 0; c < 4; ++c) std::getline(cells, cell, '\t');
      if (limit > 0 && std::fabs(std::stod(cell)) == limit) ++at_limit;
    }
    const double saturated = std::stod(fields[column("current_saturated_s")]);
    EXPECT_EQ(saturated, 1e-5 * static_cast<double>(at_limit)) << "run " << r;
    EXPECT_EQ(at_limit > 0, limit > 0) << "run " << r;
    const CommandResult metrics = run_command(
        CLI_EXE,
        {"metrics", "--json", tables + "/run_00000" + std::to_string(r) + ".xls", "--params",
         tables + "/run_00000" + std::to_string(r) + ".txt"},
        folder.path());
    ASSERT_EQ(metrics.exit_status, 0) << metrics.standard_error;
    EXPECT_EQ(nlohmann::json::parse(metrics.standard_output)[0]["current"]["saturated"].get<double>(), saturated)
        << "run " << r;
  }
  // Only the run without a limit kicks: clipped, the first step draws no more than the rest.
  EXPECT_EQ(with_lf_line_ends(run.standard_error),
            "stagesim: in 1 of 4 runs the first step draws more than 10 times the largest current after it "
            "(up to 10,078 A, run 0), left out of current_peak_after_first_a; bumpless_start 1 starts the rate "
            "term from the first count\n");
  const CommandResult bumpless =
      sweep({(fs::path(STAGESIM_EXAMPLES_DIR) / "IN_FM_bumpless.txt").string(), "--vary", "current_limit=0:30:4",
             "--vary", "step_count=4000:4000:1", "--target", "0"},
            folder.path());
  ASSERT_EQ(bumpless.exit_status, 0) << bumpless.standard_error;
  EXPECT_EQ(bumpless.standard_error.find("first step"), std::string::npos) << bumpless.standard_error;
}

TEST(SweepCli, ATargetIsNamedInTheFirstLineAndTheFiguresTakeIt) {
  TemporaryFolder folder;
  std::vector<std::string> arguments = SMALL_GRID;
  arguments.insert(arguments.end(), {"--target", "0.25"});
  const CommandResult run = sweep(arguments, folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const std::vector<std::string> lines = lines_of(run.standard_output);
  EXPECT_NE(lines[0].find(" target=0.25"), std::string::npos) << lines[0];
  const std::vector<std::string> header = fields_of(lines[1]);
  const auto column = [&](const std::string& name) {
    return std::find(header.begin(), header.end(), name) - header.begin();
  };
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::vector<std::string> fields = fields_of(lines[i]);
    EXPECT_EQ(std::stod(fields[column("stage_final_error_mm")]),
              std::stod(fields[column("stage_final_mm")]) - 0.25)
        << lines[i];
  }
  const CommandResult without = sweep(SMALL_GRID, folder.path());
  EXPECT_NE(lines_of(without.standard_output)[0].substr(0, 45), lines[0].substr(0, 45))
      << "another fingerprint, so shards of the two never merge";
}

#ifndef _WIN32
// Ctrl-C, or SIGTERM (Slurm's scancel, a time limit, a service stop).
struct StopSignal {
  const char* name;
  int signal;
  int exit_status;
};

void PrintTo(const StopSignal& stop, std::ostream* out) { *out << stop.name; }

class SweepStopped : public ::testing::TestWithParam<StopSignal> {};

TEST_P(SweepStopped, WritesTheFinishedRunsAndSaysTheFileIsPartial) {
  SKIP_WHERE_SIGNALS_MAY_BE_LOST();
  const StopSignal stop = GetParam();
  TemporaryFolder folder;
  const fs::path csv = folder.path() / "sweep.csv";
  // Some 800 million steps on two threads: seconds on the fastest machine,
  // against the signal's few milliseconds after the sweep's start. Each run
  // is short, so a stop taken between runs still comes at once.
  const int run_count = 40960;
  ChildProcess child = start_child(
      CLI_EXE,
      {"sweep", EXAMPLE, "--vary", "position_gain=5:40:" + std::to_string(run_count), "--vary",
       "step_count=20000:20000:1", "-j", "2", "-o", csv.string()},
      folder.path(), folder.path() / "out", folder.path() / "err");
  // The first run's line in the file the sweep writes beside -o: it has
  // begun, Ctrl-C is in its hands, and some runs are finished.
  auto first_run_written = [&] {
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (entry.path().filename().string().rfind(".sweep.csv.", 0) == 0 &&
          read_whole_file(entry.path()).find("\n0,") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(first_run_written, HANG_BOUND));
  kill(child.pid, stop.signal);
  const auto signalled = std::chrono::steady_clock::now();
  const auto status = wait_child(child, HANG_BOUND);
  if (!status) kill_child(child);
  ASSERT_TRUE(status.has_value()) << "the sweep did not end after " << stop.name;
  const auto ended_after = std::chrono::steady_clock::now() - signalled;
  RecordProperty("ended_after_signal_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ended_after).count()));
  EXPECT_EQ(*status, stop.exit_status);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"err", "out", "sweep.csv"})) << "no temporary file is left";
  const std::vector<std::string> lines = lines_of(read_whole_file(csv));
  ASSERT_GE(lines.size(), 3u);
  const std::string& partial = lines.back();
  ASSERT_EQ(partial.rfind("# partial: ", 0), 0u) << partial;
  const std::string total = " of " + std::to_string(run_count) + " runs finished";
  ASSERT_NE(partial.find(total), std::string::npos) << partial;
  const std::size_t finished = std::stoul(partial.substr(std::string("# partial: ").size()));
  EXPECT_GT(finished, 0u);
  EXPECT_LT(finished, static_cast<std::size_t>(run_count));
  EXPECT_EQ(lines.size(), 2 + finished + 1) << "one line for every finished run";
  long previous = -1;
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    const long index = std::stol(lines[i].substr(0, lines[i].find(',')));
    EXPECT_GT(index, previous) << "in grid order";
    previous = index;
  }
  EXPECT_NE(read_whole_file(folder.path() / "err").find("interrupted"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, SweepStopped,
                         ::testing::Values(StopSignal{"CtrlC", SIGINT, 130}, StopSignal{"Sigterm", SIGTERM, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs of two billion steps, minutes each on any CPU: the stop must be taken
// inside them, so that the file says none finished.
TEST(SweepCli, CtrlCStopsInsideRunsOfAnyLength) {
  SKIP_WHERE_SIGNALS_MAY_BE_LOST();
  TemporaryFolder folder;
  const fs::path csv = folder.path() / "sweep.csv";
  ChildProcess child = start_child(
      CLI_EXE,
      {"sweep", EXAMPLE, "--vary", "position_gain=5:40:2", "--vary",
       "step_count=2000000000:2000000000:1", "-j", "2", "-o", csv.string()},
      folder.path(), folder.path() / "out", folder.path() / "err");
  auto header_written = [&] {
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (entry.path().filename().string().rfind(".sweep.csv.", 0) == 0 &&
          read_whole_file(entry.path()).find("\nindex,") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(header_written, HANG_BOUND));
  kill(child.pid, SIGINT);
  const auto status = wait_child(child, HANG_BOUND);
  if (!status) kill_child(child);
  ASSERT_TRUE(status.has_value()) << "the sweep did not end after SIGINT";
  EXPECT_EQ(*status, 130);
  const std::vector<std::string> lines = lines_of(read_whole_file(csv));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "# partial: 0 of 2 runs finished");
}

// A cluster node that dies mid-shard: the shard's file must not look complete.
TEST(SweepCli, ASweepKilledMidwayLeavesAnEarlierFileOfItsNameAsItWas) {
  TemporaryFolder folder;
  const fs::path csv = folder.path() / "shard_1.csv";
  write_whole_file(csv, "an earlier shard\n");
  ChildProcess child = start_child(
      CLI_EXE,
      {"sweep", EXAMPLE, "--vary", "position_gain=5:40:400", "--vary", "step_count=1000000:1000000:1",
       "--shard", "1/2", "-j", "1", "-o", csv.string()},
      folder.path(), folder.path() / "out", folder.path() / "err");
  auto temporary_exists = [&] {
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (entry.path().filename().string().rfind(".shard_1.csv.", 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(temporary_exists, 60s)) << "the sweep writes beside its -o file";
  kill(child.pid, SIGKILL);
  ASSERT_TRUE(wait_child(child, 60s).has_value());
  EXPECT_EQ(read_whole_file(csv), "an earlier shard\n");
}
#endif

#ifdef __linux__
// A named pipe whose reading end the test holds, read without blocking.
class PipeReadEnd {
 public:
  explicit PipeReadEnd(const fs::path& path) {
    if (mkfifo(path.c_str(), 0600) == 0) fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~PipeReadEnd() {
    if (fd_ >= 0) close(fd_);
  }
  PipeReadEnd(const PipeReadEnd&) = delete;
  PipeReadEnd& operator=(const PipeReadEnd&) = delete;
  bool open_ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Appends what has come; 0 once the writer has closed (or before it opens).
  ssize_t read_into(std::string& received) {
    char chunk[4096];
    const ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
    return got;
  }

 private:
  int fd_ = -1;
};

struct KilledWithTheTest {
  ChildProcess& child;
  ~KilledWithTheTest() { kill_child(child); }
};

// A device or a pipe cannot be replaced by the finished file, and must not
// be: /dev/null would become a regular file.
TEST(SweepCli, AnOutputThatIsNoRegularFileIsWrittenInPlace) {
  TemporaryFolder folder;
  const fs::path pipe_path = folder.path() / "csv";
  PipeReadEnd pipe(pipe_path);
  ASSERT_TRUE(pipe.open_ok());
  const std::vector<std::string> grid = {EXAMPLE, "--vary", "position_gain=1:2:3", "--vary", "step_count=10:10:1"};
  std::vector<std::string> arguments = {"sweep"};
  arguments.insert(arguments.end(), grid.begin(), grid.end());
  arguments.insert(arguments.end(), {"-o", pipe_path.string()});
  ChildProcess child = start_child(CLI_EXE, arguments, folder.path(), folder.path() / "out", folder.path() / "err");
  const KilledWithTheTest guard{child};
  std::string received;
  std::optional<int> status;
  ASSERT_TRUE(eventually(
      [&] {
        if (pipe.read_into(received) == 0 && status) return true;  // written to the end and closed
        if (!status) status = wait_child(child, 0ms);
        return false;
      },
      60s));
  EXPECT_EQ(*status, 0) << read_whole_file(folder.path() / "err");
  EXPECT_EQ(received, sweep(grid, folder.path()).standard_output);
  EXPECT_TRUE(fs::is_fifo(pipe_path));
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "no temporary file is left behind";
  }
}

// A link to the CSV of the latest sweep stays a link to it.
TEST(SweepCli, AnOutputThroughASymbolicLinkReplacesTheFileItNames) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "sweeps" / "gains.csv";
  fs::create_directories(file.parent_path());
  write_whole_file(file.string(), "an earlier sweep\n");
  const fs::path link = folder.path() / "latest.csv";
  fs::create_symlink(fs::path("sweeps") / "gains.csv", link);
  const std::vector<std::string> grid = {EXAMPLE, "--vary", "position_gain=1:2:3", "--vary", "step_count=10:10:1"};
  std::vector<std::string> into_link = grid;
  into_link.insert(into_link.end(), {"-o", link.string()});
  const CommandResult run = sweep(into_link, folder.path());
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_whole_file(file.string()), sweep(grid, folder.path()).standard_output);
}

// Standard output is a pipe that the test stops reading once the header has
// come through, so the sweep is held in a write it cannot finish: the first
// Ctrl-C cannot end it, only the second can, and at once.
TEST(SweepCli, ASecondCtrlCEndsTheSweepAtOnce) {
  SKIP_WHERE_SIGNALS_MAY_BE_LOST();
  TemporaryFolder folder;
  const fs::path pipe_path = folder.path() / "csv";
  PipeReadEnd pipe(pipe_path);
  ASSERT_TRUE(pipe.open_ok());
  ChildProcess child = start_child(
      CLI_EXE,
      {"sweep", EXAMPLE, "--vary", "position_gain=1:100:1000000", "--vary", "step_count=2:2:1", "-j", "2"},
      folder.path(), pipe_path, folder.path() / "err");
  const KilledWithTheTest guard{child};
  std::string received;
  ASSERT_TRUE(eventually(
      [&] {
        pipe.read_into(received);
        return line_count(received) >= 2;
      },
      60s));
  EXPECT_EQ(received.rfind("# stagesim sweep", 0), 0u) << received.substr(0, 80);
  // Blocked in a write to the full pipe: how full a pipe reads depends on
  // how its pages were last read, the kernel's wait channel does not.
  auto blocked_writing = [&] {
    const fs::path tasks = fs::path("/proc") / std::to_string(child.pid) / "task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
      if (read_whole_file(task.path() / "wchan").find("pipe_write") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(blocked_writing, 60s)) << "the sweep fills the pipe";
  const fs::path err = folder.path() / "err";
  kill(child.pid, SIGINT);
  ASSERT_TRUE(eventually([&] { return read_whole_file(err).find("Ctrl-C again") != std::string::npos; }, 60s))
      << read_whole_file(err);
  kill(child.pid, SIGINT);
  const auto status = wait_child(child, 60s);
  ASSERT_TRUE(status.has_value()) << "a second Ctrl-C must not be swallowed";
  EXPECT_EQ(*status, 130);
  EXPECT_NE(read_whole_file(err).find("ended at once"), std::string::npos) << read_whole_file(err);
}
#endif

}  // namespace
}  // namespace stagesim::testing
