// `stagesim stability` end to end, and its prediction held against what
// `stagesim sweep` finds over grids of gains (whose CSV carries it too).

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/linear_loop.h"
#include "batch/sweep_engine.h"
#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
#include "tests/e2e/server_harness.h"

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;

const fs::path EXAMPLE = fs::path(STAGESIM_EXAMPLES_DIR) / "IN_FM.txt";

ParameterSet example() {
  ParameterSet params;
  if (auto error = load_parameter_file(EXAMPLE, params)) ADD_FAILURE() << *error;
  return params;
}

fs::path write_params(const fs::path& dir, const std::string& name, const ParameterSet& params) {
  const fs::path path = dir / name;
  write_whole_file(path, format_parameter_text(params));
  return path;
}

CommandResult stability(const std::vector<std::string>& arguments, const fs::path& dir) {
  std::vector<std::string> all{"stability"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return run_command(CLI_EXE, all, dir);
}

TEST(StabilityCli, PrintsTheVerdictModesAndMargins) {
  TemporaryFolder folder;
  const CommandResult text = stability({EXAMPLE.string()}, folder.path());
  ASSERT_EQ(text.exit_status, 0) << text.standard_error;
  for (const char* line : {": stable, spectral radius 0.99976", "set aside: friction (friction_force 4)",
                           "dominant mode: the pair at 238.6", "gain margin: ", "phase margin: 60.0",
                           "delay margin: "}) {
    EXPECT_NE(text.standard_output.find(line), std::string::npos) << line << "\n" << text.standard_output;
  }

  const fs::path bode = folder.path() / "bode.csv";
  const CommandResult json = stability({EXAMPLE.string(), "--json", "--bode", bode.string()}, folder.path());
  ASSERT_EQ(json.exit_status, 0) << json.standard_error;
  const auto report = nlohmann::json::parse(json.standard_output);
  EXPECT_EQ(report["verdict"], "stable");
  EXPECT_EQ(report["poles"].size(), 5u);
  EXPECT_LT(report["spectral_radius"].get<double>(), 1);
  EXPECT_GT(report["gain_margin"]["db"].get<double>(), 6);
  EXPECT_GT(report["phase_margin"]["degrees"].get<double>(), 30);
  EXPECT_TRUE(report["dominant_mode"]["doubling_time_s"].is_null());

  const std::string csv = read_whole_file(bode);
  EXPECT_EQ(csv.rfind("frequency_hz,magnitude_db,phase_deg\n0.1", 0), 0u) << csv.substr(0, 80);
  const std::string last = csv.substr(csv.rfind('\n', csv.size() - 2) + 1);
  EXPECT_NEAR(std::stod(last.substr(0, last.find(','))), 50000, 1e-6) << last;
}

// A file without model options gives the report it always has, byte for byte.
TEST(StabilityCli, AFileWithoutOptionsGivesTheSameReportAsEver) {
  TemporaryFolder folder;
  const fs::path root = EXAMPLE.parent_path().parent_path();  // the fixtures name examples/IN_FM.txt
  const fs::path fixtures = STAGESIM_FIXTURES_DIR;
  const fs::path bode = folder.path() / "bode.csv";
  const CommandResult text = stability({"examples/IN_FM.txt"}, root);
  ASSERT_EQ(text.exit_status, 0) << text.standard_error;
  EXPECT_EQ(text.standard_output, read_whole_file(fixtures / "loop_example.txt"));
  const CommandResult json = stability({"examples/IN_FM.txt", "--json", "--bode", bode.string()}, root);
  ASSERT_EQ(json.exit_status, 0) << json.standard_error;
  // The JSON's magnitudes and growth come from the C library's complex abs and
  // pow, which MinGW's rounds differently in the last bit; the text above
  // shows them to the digits a person reads.
#if !defined(_WIN32)
  EXPECT_EQ(json.standard_output, read_whole_file(fixtures / "loop_example.json"));
#endif
  EXPECT_EQ(read_whole_file(bode), read_whole_file(fixtures / "loop_example_bode.csv"));
}

fs::path with_option_lines(const fs::path& dir, const std::string& name, const std::string& lines) {
  const fs::path path = dir / name;
  write_whole_file(path, read_whole_file(EXAMPLE) + lines);
  return path;
}

// The delay's states and the filter's are in the loop the text, the JSON and
// the Bode file describe; a limit is the bound the analysis holds within.
TEST(StabilityCli, TheLoopOfAFileWithOptionsHasTheirPolesAndNamesTheLimit) {
  TemporaryFolder folder;
  const fs::path file = with_option_lines(folder.path(), "options.txt",
                                          "control_delay_steps\tsteps\t10\r\n"
                                          "derivative_filter_s\ts\t2e-05\r\n"
                                          "current_limit\tA\t25\r\n"
                                          "bumpless_start\t-\t1\r\n");
  const CommandResult text = stability({file.string()}, folder.path());
  ASSERT_EQ(text.exit_status, 0) << text.standard_error;
  for (const char* line :
       {"\n  holds while |current| stays within current_limit 25 A (the limit itself is set aside)\n",
        "\n  in the loop: a control delay of 10 steps (0.0001 s) and the derivative filter (a = 0.6666666667), "
        "so 16 closed-loop poles (5 + 10 + 1)\n",
        "\n  bumpless_start changes no pole\n"}) {
    EXPECT_NE(text.standard_output.find(line), std::string::npos) << line << "\n" << text.standard_output;
  }

  const fs::path bode = folder.path() / "bode.csv";
  const CommandResult json = stability({file.string(), "--json", "--bode", bode.string()}, folder.path());
  ASSERT_EQ(json.exit_status, 0) << json.standard_error;
  const auto report = nlohmann::json::parse(json.standard_output);
  EXPECT_EQ(report["poles"].size(), 16u);
  EXPECT_EQ(report["control_delay_steps"], 10);
  EXPECT_EQ(report["derivative_filter"]["coefficient"], 2e-05 / (2e-05 + 1e-05));
  EXPECT_EQ(report["current_limit"]["holds_while"], "|current| stays within current_limit 25 A");
  // The Bode file is that loop's: between two of its points the phase
  // crosses -180 degrees (less whole turns) where the gain margin is taken.
  const double gain_margin_hz = report["gain_margin"]["frequency_hz"].get<double>();
  const std::string csv = read_whole_file(bode);
  std::istringstream lines(csv);
  std::string line;
  std::getline(lines, line);
  double previous_hz = 0, previous_turns = 0;
  bool bracketed = false;
  while (std::getline(lines, line)) {
    const double hz = std::stod(line), deg = std::stod(line.substr(line.rfind(',') + 1));
    const double turns = std::floor((deg + 180) / 360);
    bracketed = bracketed || (previous_hz > 0 && turns != previous_turns && previous_hz <= gain_margin_hz &&
                              gain_margin_hz <= hz);
    previous_hz = hz;
    previous_turns = turns;
  }
  EXPECT_TRUE(bracketed) << gain_margin_hz << " Hz\n" << csv.substr(0, 200);
}

TEST(StabilityCli, ADelayPastTheLongestAnalysedIsRefusedWithTheReason) {
  TemporaryFolder folder;
  const fs::path file = with_option_lines(folder.path(), "slow.txt", "control_delay_steps\tsteps\t65\r\n");
  const CommandResult text = stability({file.string(), "--bode", "bode.csv"}, folder.path());
  EXPECT_EQ(text.exit_status, 1);
  EXPECT_EQ(text.standard_output, "");
  EXPECT_NE(text.standard_error.find(
                "slow.txt: the loop is not defined: a control delay of 65 steps is more than the 64 this analysis takes"),
            std::string::npos)
      << text.standard_error;
  EXPECT_FALSE(fs::exists(folder.path() / "bode.csv"));
  const CommandResult json = stability({file.string(), "--json"}, folder.path());
  EXPECT_EQ(json.exit_status, 1);
  const auto report = nlohmann::json::parse(json.standard_output);
  EXPECT_EQ(report["defined"], false);
  EXPECT_EQ(report["reason"], "a control delay of 65 steps is more than the 64 this analysis takes");
  // 64 is analysed.
  const fs::path longest = with_option_lines(folder.path(), "longest.txt", "control_delay_steps\tsteps\t64\r\n");
  const CommandResult analysed = stability({longest.string(), "--json"}, folder.path());
  ASSERT_EQ(analysed.exit_status, 0) << analysed.standard_error;
  EXPECT_EQ(nlohmann::json::parse(analysed.standard_output)["poles"].size(), 69u);
}

TEST(StabilityCli, AnUndefinedLoopSaysWhyWithExitStatusOne) {
  TemporaryFolder folder;
  ParameterSet params = example();
  params.stage_mass = 0;
  const fs::path file = write_params(folder.path(), "massless.txt", params);
  const CommandResult text = stability({file.string(), "--bode", "bode.csv"}, folder.path());
  EXPECT_EQ(text.exit_status, 1);
  EXPECT_EQ(text.standard_output, "");
  EXPECT_NE(text.standard_error.find("massless.txt: the loop is not defined: stage_mass is 0"),
            std::string::npos)
      << text.standard_error;
  EXPECT_FALSE(fs::exists(folder.path() / "bode.csv"));

  const CommandResult json = stability({file.string(), "--json"}, folder.path());
  EXPECT_EQ(json.exit_status, 1);
  const auto report = nlohmann::json::parse(json.standard_output);
  EXPECT_EQ(report["defined"], false);
  EXPECT_EQ(report["reason"], "stage_mass is 0");
}

TEST(StabilityCli, RefusesAMissingFileAndABodeFileItCannotCreate) {
  TemporaryFolder folder;
  const CommandResult missing = stability({"no_such_file.txt"}, folder.path());
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.standard_error.find("no_such_file.txt"), std::string::npos) << missing.standard_error;

  const fs::path bode = folder.path() / "no_such_folder" / "bode.csv";
  const CommandResult unwritable = stability({EXAMPLE.string(), "--bode", bode.string()}, folder.path());
  EXPECT_EQ(unwritable.exit_status, 1);
  EXPECT_NE(unwritable.standard_error.find("cannot create"), std::string::npos) << unwritable.standard_error;
  EXPECT_EQ(unwritable.standard_output, "");

#ifndef _WIN32
  // Once, a failed write removed the file by its name: here the machine's own device.
  if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const CommandResult full = stability({EXAMPLE.string(), "--bode", "/dev/full"}, folder.path());
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_EQ(full.standard_error.rfind("stagesim: cannot write /dev/full: ", 0), 0u) << full.standard_error;
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
#endif
}

struct SweptRun {
  double position_gain = 0;
  double velocity_gain = 0;
  bool diverged = false;
  double spectral_radius = 0;  // the sweep's own column
};

std::vector<SweptRun> sweep_gains(const fs::path& params_file, const std::string& position_axis,
                                  const std::string& velocity_axis, const fs::path& dir) {
  const CommandResult run =
      run_command(CLI_EXE, {"sweep", params_file.string(), "--vary", position_axis, "--vary", velocity_axis},
                  dir, std::chrono::seconds(600));
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  std::istringstream in(run.standard_output);
  std::string line;
  std::getline(in, line);  // what the sweep was
  std::getline(in, line);
  std::map<std::string, std::size_t> column;
  std::istringstream header(line);
  for (std::string name; std::getline(header, name, ',');) column.emplace(name, column.size());
  std::vector<SweptRun> runs;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    runs.push_back({std::stod(cells.at(column.at("position_gain"))),
                    std::stod(cells.at(column.at("velocity_gain"))), cells.at(column.at("diverged")) == "1",
                    std::stod(cells.at(column.at("spectral_radius")))});
  }
  return runs;
}

// Over grids of gains: no run predicted stable diverges, and every run whose
// predicted growth over its steps carries its start past the divergence
// limit does. Where friction and quantisation are out of the way, or too weak
// to matter, divergence is exactly a spectral radius above 1.
TEST(StabilityPrediction, HoldsAgainstTheSweepOverGridsOfGains) {
  struct Case {
    const char* name;
    void (*change)(ParameterSet&);
    std::string position_axis, velocity_axis;
    bool exactly;  // diverged if and only if the spectral radius exceeds 1
  };
  const Case cases[] = {
      {"the example", [](ParameterSet&) {}, "position_gain=2:400:20:log", "velocity_gain=0.005:200:20:log", true},
      {"no friction, a fine sensor",
       [](ParameterSet& p) {
         p.friction_force = 0;
         p.angle_resolution = 1e-9;
       },
       "position_gain=2:400:20:log", "velocity_gain=0.005:200:20:log", true},
      {"the stage fed back", [](ParameterSet& p) { p.feedback_source = 1; }, "position_gain=2:400:24:log",
       "velocity_gain=0.005:200:24:log", false},
      // Beyond the spring a rate term soon undamps the resonance.
      {"the stage fed back, small rate gains", [](ParameterSet& p) { p.feedback_source = 1; },
       "position_gain=2:400:24:log", "velocity_gain=0:0.0023:24", false},
      // The delay and the filter in the loop as in the run. Loops that grow
      // by a few parts in 10^4 a step stay below the limit within the run.
      {"a control delay of 10 steps and a derivative filter",
       [](ParameterSet& p) {
         p.control_delay_steps = 10;
         p.derivative_filter_s = 2e-5;
       },
       "position_gain=2:400:20:log", "velocity_gain=0.005:200:20:log", false},
      {"a control delay of 40 steps, started bumpless", [](ParameterSet& p) {
         p.control_delay_steps = 40;
         p.bumpless_start = 1;
       },
       "position_gain=2:400:20:log", "velocity_gain=0.005:200:20:log", false},
  };
  for (const Case& c : cases) {
    TemporaryFolder folder;
    ParameterSet base = example();
    c.change(base);
    const fs::path file = write_params(folder.path(), "base.txt", base);
    const std::vector<SweptRun> runs = sweep_gains(file, c.position_axis, c.velocity_axis, folder.path());
    ASSERT_FALSE(runs.empty()) << c.name;
    int diverged = 0, unstable = 0;

    for (const SweptRun& run : runs) {
      ParameterSet params = base;
      params.position_gain = run.position_gain;
      params.velocity_gain = run.velocity_gain;
      const auto analysis = analyse_loop(params);
      ASSERT_TRUE(std::holds_alternative<LoopAnalysis>(analysis)) << c.name;
      const double radius = std::get<LoopAnalysis>(analysis).spectral_radius;
      EXPECT_EQ(run.spectral_radius, radius) << "the CSV's column is the analysis of the run";
      // The start puts a share of itself into the growing mode: a hundredth
      // at least for these starts (a tenth or so, as it happens).
      const double start_in_mode_mm = std::abs(base.initial_stage_position) / 100;
      const bool grows_past_limit =
          std::pow(radius, base.step_count) * start_in_mode_mm > DIVERGED_POSITION_MM;
      const std::string where = std::string(c.name) + ": position_gain " + std::to_string(run.position_gain) +
                                ", velocity_gain " + std::to_string(run.velocity_gain) +
                                ", spectral radius " + std::to_string(radius);
      if (radius < 1) {
        EXPECT_FALSE(run.diverged) << where;
      }
      if (grows_past_limit) {
        EXPECT_TRUE(run.diverged) << where;
      }
      if (c.exactly) {
        EXPECT_EQ(run.diverged, radius > 1) << where;
      }

      diverged += run.diverged;
      unstable += radius > 1;
    }
    EXPECT_GT(diverged, 0) << c.name << ": the grid reaches past the boundary";
    EXPECT_LT(diverged, static_cast<int>(runs.size())) << c.name;
    std::cout << c.name << ": " << runs.size() << " runs, " << unstable << " predicted unstable, "
              << diverged << " diverged\n";
  }
}

}  // namespace
}  // namespace stagesim::testing
