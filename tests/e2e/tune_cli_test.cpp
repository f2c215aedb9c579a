// `stagesim tune` end to end: the tuned file is PARAMS with only the varied
// numbers changed and its run gives the reported figures; the same result
// whatever -j; refusals, nothing feasible, interruption.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/sweep_engine.h"
#include "data_files/number_text.h"
#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
#include "tests/e2e/server_harness.h"
#include "tuning/tune.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string STAGE = (fs::path(STAGESIM_FIXTURES_DIR) / "tune_stage.txt").string();

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A problem of the fixture's stage that a few hundred runs solve.
std::vector<std::string> problem(const std::vector<std::string>& extra) {
  std::vector<std::string> arguments{"tune",
                                     STAGE,
                                     "--vary",
                                     "position_gain=0.1:5:log",
                                     "--vary",
                                     "velocity_gain=0.003:0.1:log",
                                     "--minimize",
                                     "stage_settling_time_s",
                                     "--require",
                                     "stage_overshoot_percent<=5",
                                     "--budget",
                                     "400"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

CommandResult tune(const std::vector<std::string>& arguments, const fs::path& dir) {
  return run_command(CLI_EXE, arguments, dir, std::chrono::seconds(300));
}

// The JSON without what depends on the machine's speed or the file's name.
Json comparable(const std::string& text) {
  Json json = Json::parse(text);
  json.erase("time_s");
  json.erase("runs_per_s");
  json.erase("output");
  return json;
}

// Every figure reported is that of the run of params, taken against target_mm.
void expect_reported_figures(const Json& report, const ParameterSet& params, std::optional<double> target_mm) {
  const std::vector<std::optional<double>> figures =
      tuning::figure_values(single_run_result(params, target_mm), loop_figures(params)).values;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const Json& reported = report["figures"][tuning::figure_names()[i]];
    if (figures[i]) {
      EXPECT_EQ(reported.get<double>(), *figures[i]) << tuning::figure_names()[i];
    } else {
      EXPECT_TRUE(reported.is_null()) << tuning::figure_names()[i];
    }
  }
  const std::string objective = report["objective"]["figure"];
  EXPECT_EQ(report["objective"]["value"].get<double>(), *figures[*tuning::figure_index(objective)]);
}

TEST(TuneCli, TheTunedFileIsParamsWithTheNewNumbersAndItsRunGivesTheReportedFigures) {
  TemporaryFolder folder;
  const fs::path tuned = folder.path() / "TUNED.txt";
  const fs::path history = folder.path() / "history.csv";
  const CommandResult result =
      tune(problem({"--json", "-o", tuned.string(), "--history", history.string()}), folder.path());
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "") << "nothing on stderr off a terminal";
  const Json report = Json::parse(result.standard_output);
  EXPECT_TRUE(report["feasible"].get<bool>());
  EXPECT_LE(report["requirements"][0]["value"].get<double>(), 5.0);
  EXPECT_GE(report["requirements"][0]["margin"].get<double>(), 0.0);

  // Byte for byte but the two numbers: Shift-JIS, the unit after a number, CR LF.
  const std::vector<std::string> before = lines_of(read_whole_file(STAGE));
  const std::vector<std::string> after = lines_of(read_whole_file(tuned));
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t line = 0; line < before.size(); ++line) {
    if (line == 12 || line == 13) continue;
    EXPECT_EQ(after[line], before[line]) << "line " << line;
  }
  const double position_gain = report["values"]["position_gain"].get<double>();
  const double velocity_gain = report["values"]["velocity_gain"].get<double>();
  EXPECT_EQ(after[12], "position_gain\tA/rad\t  " + format_shortest(position_gain) +
                           " A/rad\tcontroller gain on the measured position\r");
  EXPECT_EQ(after[13].substr(0, after[13].find('\t', 22)),
            "velocity_gain\tA s/rad\t" + format_shortest(velocity_gain));
  EXPECT_EQ(after[13].substr(after[13].find('\t', 22)), before[13].substr(before[13].find('\t', 22)));

  // The run of the tuned file, as `stagesim run` makes it, has the figures reported.
  ParameterSet params;
  ASSERT_EQ(load_parameter_file(tuned, params), std::nullopt);
  ParameterSet expected;
  ASSERT_EQ(load_parameter_file(STAGE, expected), std::nullopt);
  expected.position_gain = position_gain;
  expected.velocity_gain = velocity_gain;
  EXPECT_EQ(params, expected);
  expect_reported_figures(report, params, std::nullopt);

  const std::vector<std::string> history_lines = lines_of(read_whole_file(history));
  ASSERT_GE(history_lines.size(), 3u);
  EXPECT_EQ(history_lines[0], "# stagesim tune minimize=stage_settling_time_s seed=1 budget=400 variations=1");
  EXPECT_EQ(history_lines[1].rfind("generation,restart,position_gain,velocity_gain,feasible,failures,violation,objective,"
                                   "stage_initial_mm,",
                                   0),
            0u);
  EXPECT_EQ(history_lines.size() - 2, report["runs"].get<std::size_t>()) << "one line per candidate";
}

TEST(TuneCli, TheTunedFileGetsLinesForTheOptionsItsRunHasThatParamsLacks) {
  TemporaryFolder folder;
  const fs::path tuned = folder.path() / "TUNED.txt";
  const CommandResult result = tune(problem({"--vary", "control_delay_steps=0:2", "--set", "current_limit=1000",
                                             "--json", "-o", tuned.string()}),
                                    folder.path());
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  const Json report = Json::parse(result.standard_output);
  const double delay = report["values"]["control_delay_steps"].get<double>();
  EXPECT_EQ(delay, std::nearbyint(delay));

  const std::string before = read_whole_file(STAGE);
  const std::string after = read_whole_file(tuned);
  ASSERT_GT(after.size(), before.size());
  std::string added = "current_limit\tA\t1000\r\n";
  if (delay != 0) added += "control_delay_steps\tsteps\t" + std::to_string(static_cast<int>(delay)) + "\r\n";
  EXPECT_EQ(after.substr(after.size() - added.size()), added);
  ParameterSet params;
  ASSERT_EQ(load_parameter_file(tuned, params), std::nullopt);
  EXPECT_EQ(params.current_limit, 1000);
  EXPECT_EQ(params.control_delay_steps, delay);
  EXPECT_EQ(params.position_gain, report["values"]["position_gain"].get<double>());
  expect_reported_figures(report, params, std::nullopt);
}

// The figures of every step against the set point: the ITAE, and the
// current's peak once the first sample's jump is past.
TEST(TuneCli, WithATargetTheFiguresOfTheTunedRunAreTakenAgainstIt) {
  TemporaryFolder folder;
  const fs::path tuned = folder.path() / "TUNED.txt";
  std::vector<std::string> arguments = problem({"--target", "0", "--require", "current_peak_after_first_a<=3",
                                                "--json", "-o", tuned.string()});
  *std::find(arguments.begin(), arguments.end(), "stage_settling_time_s") = "stage_itae";
  const CommandResult result = tune(arguments, folder.path());
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  const Json report = Json::parse(result.standard_output);
  ASSERT_TRUE(report["feasible"].get<bool>());
  EXPECT_EQ(report["objective"]["figure"], "stage_itae");
  EXPECT_LE(report["figures"]["current_peak_after_first_a"].get<double>(), 3.0);
  ParameterSet params;
  ASSERT_EQ(load_parameter_file(tuned, params), std::nullopt);
  expect_reported_figures(report, params, 0.0);
  EXPECT_NE(report["figures"]["stage_final_error_mm"], Json(0.0)) << "against 0, not the run's own end";
}

// The example started from its first count: the whole run's current, the first
// step included, held to 25 A by the gains alone, with no current_limit. The
// same search without bumpless_start can only say why it fails.
TEST(TuneCli, BumplessStartMeetsAWholeRunCurrentRequirementWithoutALimit) {
  TemporaryFolder folder;
  const fs::path examples = STAGESIM_EXAMPLES_DIR;
  const fs::path bumpless = examples / "IN_FM_bumpless.txt";
  const fs::path tuned = folder.path() / "TUNED.txt";
  const std::vector<std::string> search = {"--vary", "position_gain=0.01:400:log", "--vary",
                                           "velocity_gain=1e-4:200:log", "--minimize", "stage_settling_time_s",
                                           "--target", "0", "--require", "stage_overshoot_percent<=5",
                                           "--require", "current_peak_abs_a<=25", "--budget", "600"};
  std::vector<std::string> arguments = {"tune", bumpless.string()};
  arguments.insert(arguments.end(), search.begin(), search.end());
  arguments.insert(arguments.end(), {"--json", "-o", tuned.string()});
  const CommandResult result = tune(arguments, folder.path());
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  const Json report = Json::parse(result.standard_output);
  ASSERT_TRUE(report["feasible"].get<bool>());
  EXPECT_LE(report["figures"]["current_peak_abs_a"].get<double>(), 25.0);
  EXPECT_EQ(report["figures"]["current_saturated_s"], 0.0) << "nothing to clip";
  EXPECT_TRUE(report["kick"].is_null()) << report["kick"];
  ParameterSet params;
  ASSERT_EQ(load_parameter_file(tuned, params), std::nullopt);
  EXPECT_EQ(params.bumpless_start, 1) << "the tuned file keeps its option line";
  EXPECT_FALSE(limits_current(params));
  expect_reported_figures(report, params, 0.0);

  arguments = {"tune", (examples / "IN_FM.txt").string()};
  arguments.insert(arguments.end(), search.begin(), search.end());
  const CommandResult kicked = tune(arguments, folder.path());
  EXPECT_EQ(kicked.exit_status, 3) << kicked.standard_output << kicked.standard_error;
  EXPECT_NE(kicked.standard_output.find("\nthe first step draws "), std::string::npos) << kicked.standard_output;
  EXPECT_NE(kicked.standard_output.find(
                " A, left out of current_peak_after_first_a; bumpless_start 1 starts the rate term from the first "
                "count\n"),
            std::string::npos)
      << kicked.standard_output;
}

// Without it the best candidate has some 72 dB: the requirement binds.
TEST(TuneCli, ARequirementOnTheLoopsMarginIsMetAndItsFiguresAreThoseOfStability) {
  TemporaryFolder folder;
  const fs::path tuned = folder.path() / "TUNED.txt";
  const CommandResult result =
      tune(problem({"--require", "gain_margin_db>=74", "--json", "-o", tuned.string()}), folder.path());
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  const Json report = Json::parse(result.standard_output);
  ASSERT_TRUE(report["feasible"].get<bool>());
  const Json& margin = report["requirements"][1];
  EXPECT_EQ(margin["figure"], "gain_margin_db");
  EXPECT_GE(margin["value"].get<double>(), 74.0);
  EXPECT_EQ(margin["value"], report["figures"]["gain_margin_db"]);

  const CommandResult stability = run_command(CLI_EXE, {"stability", tuned.string(), "--json"}, folder.path());
  ASSERT_EQ(stability.exit_status, 0) << stability.standard_error;
  const Json loop = Json::parse(stability.standard_output);
  EXPECT_EQ(report["figures"]["gain_margin_db"].get<double>(), loop["gain_margin"]["db"].get<double>());
  EXPECT_EQ(report["figures"]["phase_margin_deg"].get<double>(), loop["phase_margin"]["degrees"].get<double>());
  EXPECT_EQ(report["figures"]["spectral_radius"].get<double>(), loop["spectral_radius"].get<double>());
}

TEST(TuneCli, TheSameSeedGivesTheSameResultWhateverTheJobs) {
  TemporaryFolder folder;
  std::vector<std::string> outputs, tuned_files, histories;
  for (const char* jobs : {"1", "6"}) {
    const fs::path tuned = folder.path() / (std::string("tuned_") + jobs + ".txt");
    const fs::path history = folder.path() / (std::string("history_") + jobs + ".csv");
    const CommandResult result =
        tune(problem({"--robust", "friction_force=2:6:3", "--target", "0", "--budget", "600", "--seed", "5", "-j", jobs, "--json",
                      "-o", tuned.string(), "--history", history.string()}),
             folder.path());
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    outputs.push_back(comparable(result.standard_output).dump());
    tuned_files.push_back(read_whole_file(tuned));
    histories.push_back(read_whole_file(history));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(tuned_files[0], tuned_files[1]);
  EXPECT_EQ(histories[0], histories[1]);
  EXPECT_NE(outputs[0].find("\"worst_variation\":{\"friction_force\":"), std::string::npos) << outputs[0];
  // And whatever the platform: neither the search nor the model leaves
  // anything to a C library's last bit. The Windows suite holds the same values.
  const Json values = Json::parse(outputs[0])["values"];
  EXPECT_EQ(format_shortest(values["position_gain"].get<double>()), "0.19409683837252972");
  EXPECT_EQ(format_shortest(values["velocity_gain"].get<double>()), "0.017897009470813515");
}

struct RefusalCase {
  std::vector<std::string> arguments;
  const char* message;
};

TEST(TuneCli, BadArgumentsGetOneLineExitTwoAndNothingWritten) {
  const RefusalCase cases[] = {
      {{"--minimize", "settling"}, "--minimize settling: no figure is called 'settling'"},
      {{"--maximize", "current_rms_a"}, "give one of --minimize FIGURE and --maximize FIGURE"},
      {{"--budget", "5"}, "--budget 5 is less than one generation (60 runs)"},
      {{"--require", "stage_overshoot_percent=5"}, "--require 'stage_overshoot_percent=5': expected FIGURE<=VALUE"},
      {{"--vary", "time_step=1e-5:1e-5"}, "--vary time_step=1e-5:1e-5: the range is empty"},
      {{"--vary", "gain=1:2"}, "--vary gain=1:2: no parameter is called 'gain'"},
      {{"--budget", "0"}, "--budget must be at least one generation of runs, not 0"},
      {{"--robust", "friction_force=2:6:0"}, "--robust friction_force=2:6:0: the range is empty"},
      // Taken as they are, these wrapped round or saturated and ran for ever.
      {{"--budget", "-5"}, "--budget: -5 is no whole number"},
      {{"--budget", "18446744073709551616"}, "--budget: 18446744073709551616 is no whole number"},
      {{"--seed", "-1"}, "--seed: -1 is no whole number"},
      {{"--target", "nan"}, "--target: nan is no finite number"},
      // Its points would not be finite.
      {{"--vary", "current_offset=-1e308:1e308"}, "--vary current_offset=-1e308:1e308: the range is too wide"},
      {{"--vary", "current_offset=1e-300:1e300:log"}, "--vary current_offset=1e-300:1e300:log: the range is too wide"},
  };
  for (const RefusalCase& c : cases) {
    TemporaryFolder folder;
    std::vector<std::string> arguments = problem(c.arguments);
    arguments.insert(arguments.end(), {"-o", "TUNED.txt", "--history", "history.csv"});
    const CommandResult result = tune(arguments, folder.path());
    EXPECT_EQ(result.exit_status, 2) << c.message;
    EXPECT_EQ(result.standard_error.rfind(std::string("stagesim: ") + c.message, 0), 0u) << result.standard_error;
    EXPECT_EQ(line_count(result.standard_error), 1u) << result.standard_error;
    EXPECT_EQ(result.standard_output, "");
    EXPECT_FALSE(fs::exists(folder.path() / "TUNED.txt")) << c.message;
    EXPECT_FALSE(fs::exists(folder.path() / "history.csv")) << c.message;
  }
}

// Each found before the search, which could otherwise overwrite PARAMS with
// the history, or run to its end and then lose its result.
TEST(TuneCli, OutputsThatCannotBeTakenAreRefusedBeforeTheSearch) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    const char* message;
  };
  const Case cases[] = {
      {{"--history", "IN_FM.txt"}, 2, "--history IN_FM.txt is PARAMS itself"},
      {{"--history", "./same.txt", "-o", "same.txt"}, 2, "--history ./same.txt is the -o file too"},
      {{"-o", "no folder/TUNED.txt", "--history", "history.csv"}, 1, "cannot create no folder/TUNED.txt: "},
      {{"-o", ".", "--history", "history.csv"}, 1, "cannot create .: it is a folder"},
  };
  for (const Case& c : cases) {
    TemporaryFolder folder;
    fs::copy_file(STAGE, folder.path() / "IN_FM.txt");
    std::vector<std::string> arguments = problem(c.arguments);
    arguments[1] = "IN_FM.txt";
    const CommandResult result = tune(arguments, folder.path());
    EXPECT_EQ(result.exit_status, c.exit_status) << c.message;
    EXPECT_EQ(result.standard_error.rfind(std::string("stagesim: ") + c.message, 0), 0u) << result.standard_error;
    EXPECT_EQ(line_count(result.standard_error), 1u) << result.standard_error;
    EXPECT_EQ(read_whole_file(folder.path() / "IN_FM.txt"), read_whole_file(STAGE));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1) << c.message;
  }
}

TEST(TuneCli, NothingFeasibleExitsThreeNamingTheRequirementAndTheClosestCandidate) {
  TemporaryFolder folder;
  const CommandResult result =
      tune(problem({"--require", "current_peak_abs_a<=0.001", "-o", "TUNED.txt"}), folder.path());
  EXPECT_EQ(result.exit_status, 3) << result.standard_error;
  EXPECT_EQ(result.standard_error.rfind("stagesim: no candidate met current_peak_abs_a<=0.001; the closest "
                                        "candidate, position_gain=",
                                        0),
            0u)
      << result.standard_error;
  EXPECT_NE(result.standard_error.find("has current_peak_abs_a "), std::string::npos) << result.standard_error;
  EXPECT_EQ(line_count(result.standard_error), 1u);
  EXPECT_EQ(result.standard_output.rfind("closest (meets not every requirement): ", 0), 0u)
      << result.standard_output;
  EXPECT_FALSE(fs::exists(folder.path() / "TUNED.txt"));
}

// Without --require only a run that diverged or an objective that is not
// defined fails a candidate, and the report says that, not a requirement.
TEST(TuneCli, NothingFeasibleWithoutRequirementsSaysWhy) {
  TemporaryFolder folder;
  ParameterSet params;
  ASSERT_EQ(load_parameter_file(STAGE, params), std::nullopt);
  params.step_count = 10;  // never settles
  write_whole_file(folder.path() / "short.txt", format_parameter_text(params));
  const CommandResult result =
      tune({"tune", "short.txt", "--vary", "position_gain=0.1:5:log", "--minimize", "stage_settling_time_s",
            "--budget", "40", "--population", "20"},
           folder.path());
  EXPECT_EQ(result.exit_status, 3) << result.standard_error;
  EXPECT_EQ(result.standard_output.rfind(
                "closest (every candidate diverged or had no defined stage_settling_time_s): ", 0),
            0u)
      << result.standard_output;
  EXPECT_EQ(result.standard_output.find("requirement"), std::string::npos) << result.standard_output;
  EXPECT_EQ(result.standard_error.rfind("stagesim: no candidate had a defined stage_settling_time_s; ", 0), 0u)
      << result.standard_error;
}

#ifndef _WIN32
// The history is written beside its file and renamed over it at the end: an
// earlier history stays as it was while the tune runs and after a kill, and
// a tune stopped with Ctrl-C or SIGTERM (Slurm's scancel, a service stop)
// leaves its history of whole lines.
TEST(TuneCli, CtrlCAndSigtermWriteTheBestSoFarAndAWholeHistory) {
  SKIP_WHERE_SIGNALS_MAY_BE_LOST();
  for (const int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
    TemporaryFolder folder;
    const fs::path history = folder.path() / "history.csv";
    write_whole_file(history, "an earlier history\n");
    std::vector<std::string> arguments = problem({"--budget", "1000000000", "-j", "2", "-o", "TUNED.txt",
                                                  "--history", history.string()});
    ChildProcess child = start_child(CLI_EXE, arguments, folder.path(), folder.path() / "out",
                                     folder.path() / "err");
    auto being_written = [&] {
      for (const auto& entry : fs::directory_iterator(folder.path())) {
        if (entry.path().filename().string().rfind(".history.csv.", 0) == 0) return entry.path();
      }
      return fs::path();
    };
    // Once the history shows a candidate that meets the requirement, the best
    // so far does too.
    auto feasible_seen = [&] {
      const fs::path file = being_written();
      if (file.empty()) return false;
      for (const std::string& line : lines_of(read_whole_file(file))) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
        if (fields.size() > 4 && fields[0] != "generation" && fields[4] == "1") return true;
      }
      return false;
    };
    ASSERT_TRUE(eventually(feasible_seen, 120s));
    EXPECT_EQ(read_whole_file(history), "an earlier history\n") << "until the tune's history is whole";
    kill(child.pid, signal_number);
    const auto status = wait_child(child, 60s);
    ASSERT_TRUE(status.has_value());
    if (signal_number == SIGKILL) {
      EXPECT_EQ(read_whole_file(history), "an earlier history\n");
      continue;
    }
    EXPECT_EQ(*status, signal_number == SIGTERM ? 143 : 130);
    EXPECT_NE(read_whole_file(folder.path() / "err").find("interrupted; the best so far is written to TUNED.txt"),
              std::string::npos)
        << read_whole_file(folder.path() / "err");
    ParameterSet tuned;
    ASSERT_EQ(load_parameter_file(folder.path() / "TUNED.txt", tuned), std::nullopt);
    EXPECT_NE(read_whole_file(folder.path() / "out").find("best so far, interrupted: "), std::string::npos);

    const std::string text = read_whole_file(history);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line is whole";
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("# stagesim tune ", 0), 0u) << lines[0];
    const auto columns = std::count(lines[1].begin(), lines[1].end(), ',');
    for (std::size_t i = 2; i < lines.size(); ++i) {
      EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), columns) << "line " << i + 1 << ": " << lines[i];
    }
    EXPECT_TRUE(being_written().empty()) << "no temporary file is left";
  }
}
#endif

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// tune under an address-space limit of 2 GB (a sanitizer's shadow memory
// alone would pass it, so they are left out).
CommandResult tune_in_two_gigabytes(const std::vector<std::string>& arguments, const fs::path& dir) {
  std::vector<std::string> shell{"-c", "ulimit -v 2097152 && exec \"$0\" \"$@\"", CLI_EXE.string()};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return run_command("/bin/sh", shell, dir, std::chrono::seconds(300));
}

const std::string ENDLESS_BUDGET = "18446744073709551615";

// Restarts that double the population without end took all memory with a
// budget that never ends; now the population stops at 64 times the first.
TEST(TuneCli, RestartsWithoutEndKeepThePopulationAtSixtyFourTimesTheFirst) {
  TemporaryFolder folder;
  // angle_resolution counts for nothing while the stage is fed back, so
  // every candidate ties, each run of the strategy stops within a few
  // generations, and all 60 restarts come quickly.
  ParameterSet params = parse_parameter_text(read_whole_file(STAGE));
  params.feedback_source = 1;
  params.step_count = 10;
  write_whole_file(folder.path() / "flat.txt", format_parameter_text(params));
  const CommandResult result = tune_in_two_gigabytes(
      {"tune", "flat.txt", "--vary", "angle_resolution=1e-4:1e-3", "--minimize", "stage_iae", "--population",
       "2", "--budget", ENDLESS_BUDGET, "-j", "2", "--history", "history.csv", "--json"},
      folder.path());
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(Json::parse(result.standard_output)["restarts"], 60);
  std::map<std::string, int> generation_sizes;
  std::map<int, int> largest_of_restart;
  for (const std::string& line : lines_of(read_whole_file(folder.path() / "history.csv"))) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    const std::string generation = line.substr(0, line.find(','));
    const int restart = std::stoi(line.substr(generation.size() + 1));
    const int size = ++generation_sizes[generation];
    largest_of_restart[restart] = std::max(largest_of_restart[restart], size);
  }
  ASSERT_EQ(largest_of_restart.size(), 61u);
  for (const auto& [restart, size] : largest_of_restart) {
    EXPECT_EQ(size, 2 << std::min(restart, 6)) << "restart " << restart;
  }
}

TEST(TuneCli, AnAllocationThatFailsIsOneLineAndExitStatus1) {
  TemporaryFolder folder;
  // A first generation of 10^10 runs cannot be held in 2 GB.
  const CommandResult result = tune_in_two_gigabytes(
      {"tune", STAGE, "--vary", "position_gain=0.1:5:log", "--minimize", "stage_itae", "--population", "1000000",
       "--robust", "friction_force=1:5:10000", "--budget", ENDLESS_BUDGET, "-j", "2"},
      folder.path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "stagesim: out of memory (an allocation failed)\n");
  EXPECT_EQ(result.standard_output, "");
}
#endif

}  // namespace
}  // namespace stagesim::testing
