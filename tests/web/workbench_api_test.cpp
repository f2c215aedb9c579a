// The workbench's API without HTTP: its answers are the command line's, and
// every bad body gets 400 with a message.

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "analysis/linear_loop.h"
#include "analysis/metrics_report.h"
#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
#include "run_control/run_request.h"
#include "tests/support/child_process.h"
#include "tests/support/metrics_cli.h"
#include "tests/support/stage_fixtures.h"
#include "web/workbench_api.h"

namespace stagesim::web {
namespace {

using json = nlohmann::json;

WorkbenchFiles base_files() {
  WorkbenchFiles files;
  files.start = testing::base_stage();
  return files;
}

TEST(WorkbenchApi, RunAnswersTheTableOfTheStartWithTheGivenValues) {
  const WorkbenchFiles files = base_files();
  ParameterSet expected = files.start;
  expected.position_gain = 35;
  expected.step_count = 2000;
  const ApiReply reply = run_reply(files, R"({"params": {"position_gain": 35, "step_count": 2000}})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, result_table_text(expected));
  EXPECT_EQ(run_reply(files, "{}").body, result_table_text(files.start));
}

TEST(WorkbenchApi, NumbersArriveAsTheDoublesTheirTextNames) {
  const WorkbenchFiles files = base_files();
  // Decimal texts that round in hard places: a tie, subnormals, the example's resolution.
  for (const char* text : {"0.000628318530717958", "1.00000000000000011102230246251565404236316680908203125",
                           "2.2250738585072011e-308", "4.9406564584124654e-324", "9007199254740993",
                           "0.1", "1e-05", "7.4e+47"}) {
    double expected = 0;
    std::from_chars(text, text + std::strlen(text), expected);
    ParameterSet params = files.start;
    params.velocity_gain = expected;
    params.step_count = 10;
    const std::string body = std::string(R"({"params": {"step_count": 10, "velocity_gain": )") + text + "}}";
    EXPECT_EQ(run_reply(files, body).body, result_table_text(params)) << text;
  }
}

TEST(WorkbenchApi, MetricsAreWhatStagesimMetricsGivesForTheRunsTable) {
  const WorkbenchFiles files = base_files();
  testing::TemporaryFolder folder;
  struct Case {
    const char* body;
    const char* name;                   // the field the body changes
    double value;                       // to this
    std::optional<std::string> target;  // `stagesim metrics --target`
  };
  // The fixture's table has a row every 10th step, so the rows' figures are
  // not those of every step (the first step's kick of current is in no row).
  const Case cases[] = {
      {R"({"params": {"velocity_gain": 0.05}})", "velocity_gain", 0.05, std::nullopt},
      {R"({"params": {"velocity_gain": 0.05}, "target": null})", "velocity_gain", 0.05, std::nullopt},
      {R"({"params": {"velocity_gain": 0.05}, "target": 0})", "velocity_gain", 0.05, "0"},
      {R"({"params": {"velocity_gain": 0.05}, "target": 0.25})", "velocity_gain", 0.05, "0.25"},
      {R"({"params": {"position_gain": 1e6}})", "position_gain", 1e6, std::nullopt},  // diverges
  };
  for (const Case& c : cases) {
    ParameterSet params = files.start;
    set_parameter(params, c.name, c.value);
    const std::filesystem::path params_file = folder.path() / "params.txt";
    testing::write_whole_file(params_file, format_parameter_text(params));
    json expected = testing::cli_metrics_of_run(STAGESIM_CLI_EXE, params_file, folder.path(), c.target);
    ASSERT_TRUE(expected.is_object()) << c.body;

    const ApiReply reply = metrics_reply(files, c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    json answer = json::parse(reply.body);
    EXPECT_EQ(answer["figures"], testing::figures_by_csv_name(expected)) << c.body;
    EXPECT_EQ(answer["file"], "the run");
    for (json* object : {&answer, &expected}) object->erase("file");
    answer.erase("figures");
    EXPECT_EQ(answer["set_point_mm"], json::array()) << "no move profile";
    answer.erase("set_point_mm");
    EXPECT_EQ(answer, expected) << c.body;
  }
  const json diverged = json::parse(metrics_reply(files, cases[4].body).body);
  EXPECT_EQ(diverged["diverged"]["reason"], "beyond 1e6 mm") << diverged.dump();

  for (const char* body : {R"({"target": "0"})", R"({"target": [0]})", R"({"target": true})"}) {
    const ApiReply refused = metrics_reply(files, body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(json::parse(refused.body)["error"].get<std::string>().rfind("\"target\" must be a position in mm", 0), 0u)
        << refused.body;
  }
}

// With a move profile the page draws the set point the controller follows,
// one value a row: from the first sensed position to 0.
TEST(WorkbenchApi, MetricsGiveTheMoveProfilesSetPointAtEveryRow) {
  const WorkbenchFiles files = base_files();
  const json answer = json::parse(
      metrics_reply(files, R"({"params": {"move_velocity": 200, "move_acceleration": 20000}})").body);
  const json& set_points = answer["set_point_mm"];
  ASSERT_EQ(set_points.size(), answer["rows"].get<std::size_t>());
  EXPECT_NEAR(set_points.front().get<double>(), files.start.initial_nut_position, 1e-3);
  EXPECT_EQ(set_points.back().get<double>(), 0.0);
  for (std::size_t i = 1; i < set_points.size(); ++i) {
    EXPECT_LE(set_points[i].get<double>(), set_points[i - 1].get<double>()) << "row " << i;
  }
}

TEST(WorkbenchApi, StabilityIsTheLoopAnalysisOfTheGivenValues) {
  WorkbenchFiles files = base_files();
  struct Case {
    const char* body;
    const char* verdict;  // nullptr: the loop is not defined
    const char* reason;   // a part of the reason when it is not
  };
  const Case cases[] = {
      {"{}", "stable", ""},
      {R"({"params": {"position_gain": 1e6}})", "unstable", ""},
      {R"({"params": {"position_gain": 0, "velocity_gain": 0}})", "marginal", ""},
      {R"({"params": {"screw_lead": 0}})", nullptr, "screw_lead is 0"},
      {R"({"params": {"time_step": 0}})", nullptr, "time_step is 0"},
  };
  for (const Case& c : cases) {
    const ApiReply reply = stability_reply(files, c.body);
    ASSERT_EQ(reply.status, 200) << c.body << " -> " << reply.body;
    const json answer = json::parse(reply.body);
    EXPECT_EQ(answer["file"], "the example") << "nothing but the start's values";
    ASSERT_EQ(answer["defined"], c.verdict != nullptr) << c.body << " -> " << reply.body;
    if (c.verdict) {
      EXPECT_EQ(answer["verdict"], std::string(c.verdict)) << c.body;
      EXPECT_EQ(answer["poles"].size(), 5u);
      const double radius = answer["spectral_radius"];
      EXPECT_EQ(radius < 1 - MARGINAL_RADIUS, std::string(c.verdict) == "stable") << c.body;
    } else {
      EXPECT_NE(answer["reason"].get<std::string>().find(c.reason), std::string::npos) << reply.body;
    }
  }
  // The values of the request, not the start's: the gain margin scales with the gains.
  const json at_start = json::parse(stability_reply(files, "{}").body);
  const json doubled = json::parse(stability_reply(files, R"({"params": {"position_gain": 44, "velocity_gain": 0.2}})").body);
  EXPECT_NEAR(doubled["gain_margin"]["ratio"].get<double>() * 2, at_start["gain_margin"]["ratio"].get<double>(),
              1e-9 * at_start["gain_margin"]["ratio"].get<double>());
}

TEST(WorkbenchApi, BadBodiesAreRefusedWithAMessage) {
  const WorkbenchFiles files = base_files();
  struct Case {
    const char* body;
    const char* message;  // a part of the answer's message
  };
  const Case cases[] = {
      {"", "not JSON"},
      {"{\"params\": {\"position_gain\": 3", "not JSON"},
      {"[1, 2]", "must be a JSON object"},
      {R"({"parameters": {}})", "unknown key \"parameters\""},
      {R"({"params": [1]})", "\"params\" must be an object"},
      {R"({"params": {"Kp": 1}})", "no parameter is called \"Kp\""},
      {R"({"params": {"position_gain": "20"}})", "position_gain must be a number"},
      {R"({"params": {"position_gain": null}})", "position_gain must be a number"},
      {R"({"params": {"position_gain": 1e999}})", "not JSON"},
      {R"({"params": {"step_count": 1.5}})", "step_count must be a whole number"},
      {R"({"params": {"feedback_source": 3000000000}})", "feedback_source must be a whole number"},
      {R"({"params": {"step_count": 10000001}})", "more than the 10000000 steps"},
      {R"({"params": {"step_count": 10000000, "output_interval": 1}})", "rows the workbench draws"},
      {"{\"params\": {\"\xff\": 1}}", "not JSON"},
  };
  for (const Case& c : cases) {
    for (auto answer : {run_reply, metrics_reply, stability_reply, save_reply}) {
      const ApiReply reply = answer(files, c.body);
      EXPECT_EQ(reply.status, 400) << c.body;
      EXPECT_EQ(reply.content_type, "application/json");
      const json parsed = json::parse(reply.body);
      EXPECT_NE(parsed["error"].get<std::string>().find(c.message), std::string::npos)
          << c.body << " -> " << reply.body;
    }
  }
}

// PARAMS itself may hold a run longer than the workbench answers.
TEST(WorkbenchApi, ALongRunOfParamsIsRefusedWhenTheRequestNamesNoField) {
  WorkbenchFiles files = base_files();
  files.start.step_count = 20'000'000;
  for (auto answer : {run_reply, metrics_reply}) {
    for (const char* body : {"{}", R"({"params": {}})"}) {
      const ApiReply reply = answer(files, body);
      EXPECT_EQ(reply.status, 400) << body;
      EXPECT_NE(reply.body.find("step_count 20000000 is more than the 10000000 steps"), std::string::npos)
          << reply.body;
    }
  }
}

TEST(WorkbenchApi, ATuneBudgetOrSeedIsAWholeNumberAndItsTargetAPosition) {
  const WorkbenchFiles files = base_files();
  // Cast unchecked, 1e300 was undefined behaviour and -5 a budget of 2^64 - 5.
  for (const char* value : {"1e300", "-5", "1.5", "\"300\""}) {
    for (const char* key : {"budget", "seed"}) {
      const std::string body = std::string(R"({"vary": ["position_gain=1:2"], "minimize": "stage_iae", ")") + key +
                               "\": " + value + "}";
      tuning::TuneOptions ignored;
      const auto refusal = tune_request(files, body, ignored);
      ASSERT_TRUE(refusal) << body;
      EXPECT_EQ(refusal->status, 400) << body;
      EXPECT_NE(refusal->body.find(std::string("\\\"") + key + "\\\" must be a whole number"), std::string::npos)
          << refusal->body;
    }
  }
  for (const char* value : {"\"0\"", "[0]", "true"}) {
    const std::string body = std::string(R"({"vary": ["position_gain=1:2"], "minimize": "stage_iae", "target": )") +
                             value + "}";
    tuning::TuneOptions ignored;
    const auto refusal = tune_request(files, body, ignored);
    ASSERT_TRUE(refusal) << body;
    EXPECT_NE(refusal->body.find("\\\"target\\\" must be a position in mm"), std::string::npos) << refusal->body;
  }
  tuning::TuneOptions taken;
  ASSERT_FALSE(tune_request(files, R"({"vary": ["position_gain=1:2"], "minimize": "stage_iae", "seed": 7, "target": null})",
                            taken));
  EXPECT_EQ(taken.seed, 7u);
  EXPECT_FALSE(taken.target_mm.has_value()) << "null is each response's final value, as for a sweep";
}

TEST(WorkbenchApi, SweepsAreTheCommandLinesAndBadOnesAreRefused) {
  WorkbenchFiles files = base_files();
  files.limits.max_sweep_runs = 100;
  SweepOptions request;
  const auto refused_sweep = sweep_request(files, R"({"params": {"step_count": 300},
      "vary": ["position_gain=10:30:3", "velocity_gain=0.05:0.2:2:log"]})", request);
  ASSERT_FALSE(refused_sweep) << refused_sweep->body;
  std::string events;
  std::atomic<bool> client_left{false};
  EXPECT_EQ(stream_sweep(request, [&](std::string_view text) {
    events += text;
    return true;
  }, client_left), std::nullopt);
  SweepOptions options;
  options.base = files.start;
  options.base.step_count = 300;
  for (const char* text : {"position_gain=10:30:3", "velocity_gain=0.05:0.2:2:log"}) {
    SweepAxis axis;
    ASSERT_EQ(parse_sweep_axis(text, axis), std::nullopt);
    options.grid.axes.push_back(axis);
  }
  std::ostringstream csv;
  bool complete = false;
  const std::atomic<bool> stop{false};
  FirstStepKicks kicks;
  ASSERT_EQ(run_sweep(options, csv, nullptr, stop, complete, &kicks), std::nullopt);
  ASSERT_TRUE(complete);
  // The example's gains kick in every run, and the line says so.
  ASSERT_EQ(kicks.kicked_runs, 6u);
  const std::string result =
      "event: result\ndata: " + json{{"csv", csv.str()}, {"kick", *kicks.line()}}.dump() + "\n\n";
  ASSERT_GE(events.size(), result.size());
  EXPECT_EQ(events.substr(events.size() - result.size()), result);
  EXPECT_EQ(events.rfind("event: progress\ndata: {\"done\":", 0), 0u) << events.substr(0, 80);
  SweepOptions targeted;
  ASSERT_FALSE(sweep_request(files, R"({"vary": ["position_gain=10:30:3"], "target": 0.5})", targeted));
  EXPECT_EQ(targeted.target_mm, 0.5);

  const std::pair<const char*, const char*> refused[] = {
      {R"({"params": {}})", "\"vary\" must be a list"},
      {R"({"vary": "position_gain=1:2:3"})", "\"vary\" must be a list"},
      {R"({"vary": [3]})", "\"vary\" must be a list"},
      {R"({"vary": ["Kp=1:2:3"]})", "no parameter is called 'Kp'"},
      {R"({"vary": ["position_gain=1:2:0"]})", "the range is empty"},
      {R"({"vary": ["position_gain=1:2:11", "velocity_gain=1:2:10"]})", "more than the 100"},
      {R"({"vary": ["step_count=10:20000000:2"]})", "run 1 of the sweep: step_count 20000000"},
      {R"({"vary": ["position_gain=1:2:2"], "jobs": 3})", "unknown key \"jobs\""},
      {R"({"vary": ["position_gain=1:2:2"], "target": "0"})", "\"target\" must be a position in mm"},
  };
  for (const auto& [body, message] : refused) {
    SweepOptions ignored;
    const auto refusal = sweep_request(files, body, ignored);
    ASSERT_TRUE(refusal) << body;
    const ApiReply& reply = *refusal;
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_NE(json::parse(reply.body)["error"].get<std::string>().find(message), std::string::npos)
        << body << " -> " << reply.body;
  }
}

TEST(WorkbenchApi, ASweepStopsOnceTheClientHasLeft) {
  WorkbenchFiles files = base_files();
  SweepOptions request;
  ASSERT_FALSE(sweep_request(files, R"({"vary": ["position_gain=10:30:2000"]})", request));
  int events = 0;
  std::atomic<bool> client_left{false};
  const auto stopped = stream_sweep(request, [&](std::string_view) {
    ++events;
    return false;
  }, client_left);
  EXPECT_EQ(events, 1) << "nothing is sent after the first refused write";
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->rfind("a sweep stopped after ", 0), 0u) << *stopped;
  EXPECT_NE(stopped->find(" of 2000 runs"), std::string::npos) << *stopped;
}

TEST(WorkbenchApi, StartNamesEveryFieldWithItsValueAndTheFiguresOfTheSweep) {
  WorkbenchFiles files = base_files();
  const json start = json::parse(start_reply(files).body);
  ASSERT_EQ(start["fields"].size(), parameter_names().size());
  for (const json& field : start["fields"]) {
    const std::string name = field["name"];
    EXPECT_EQ(start["values"][name].get<double>(), *parameter_value(files.start, name)) << name;
  }
  EXPECT_EQ(start["fields"][11]["meaning"], "controller gain on the measured position");
  EXPECT_EQ(start["figures"].size(), named_figures(RunFigures{}).size());
  EXPECT_EQ(start["can_save"], false);
  EXPECT_EQ(start["stability"], true);
  EXPECT_TRUE(start["params_file"].is_null());
}

TEST(WorkbenchApi, SaveWritesOnlyTheChangedValueFieldsIntoParams) {
  testing::TemporaryFolder folder;
  const std::filesystem::path params_file = folder.path() / "IN_FM.txt";
  // Shift-JIS names, a unit after a number and a bare LF line: all of it stays.
  std::string original = format_parameter_text(testing::base_stage());
  original.replace(0, 4, "\x96\xbc\x91\x4f");
  original.replace(original.find("22\r\n"), 4, "22 A/rad\n");
  testing::write_whole_file(params_file, original);
  WorkbenchFiles files;
  ASSERT_EQ(open_workbench_files(params_file, files), std::nullopt);

  const ApiReply reply = save_reply(files, R"({"params": {"position_gain": 31.25, "velocity_gain": 0.1}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["changed"], json::array({"position_gain"}));
  std::string expected = original;
  expected.replace(expected.find("22 A/rad\n"), 2, "31.25");
  EXPECT_EQ(testing::read_whole_file(params_file), expected);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "no other file";

  // A later Save leaves what it does not name as the file has it now, an
  // earlier Save's value included, not as the workbench started.
  const ApiReply later = save_reply(files, R"({"params": {"velocity_gain": 0.25}})");
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(json::parse(later.body)["changed"], json::array({"velocity_gain"}));
  ParameterSet saved;
  ASSERT_EQ(load_parameter_file(params_file, saved), std::nullopt);
  EXPECT_EQ(saved.position_gain, 31.25);
  EXPECT_EQ(saved.velocity_gain, 0.25);

  // A value the field cannot hold is refused and the file kept as it was.
  testing::write_whole_file(params_file, "head\r\nfeedback_source\t-\r\n");
  const ApiReply refused = save_reply(files, R"({"params": {"feedback_source": 1}})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(testing::read_whole_file(params_file), "head\r\nfeedback_source\t-\r\n");
}

TEST(WorkbenchApi, SaveWritesAModelOptionIntoItsLineOrALineOfItsOwn) {
  testing::TemporaryFolder folder;
  const std::filesystem::path params_file = folder.path() / "IN_FM.txt";
  const std::string original = format_parameter_text(testing::base_stage()) + "current_limit\tA\t 5 A\r\n";
  testing::write_whole_file(params_file, original);
  WorkbenchFiles files;
  ASSERT_EQ(open_workbench_files(params_file, files), std::nullopt);

  const ApiReply reply = save_reply(files, R"({"params": {"current_limit": 25, "control_delay_steps": 3}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["changed"], json::array({"current_limit", "control_delay_steps"}));
  EXPECT_EQ(testing::read_whole_file(params_file), format_parameter_text(testing::base_stage()) +
                                                       "current_limit\tA\t 25 A\r\ncontrol_delay_steps\tsteps\t3\r\n");
  ParameterSet saved;
  ASSERT_EQ(load_parameter_file(params_file, saved), std::nullopt);
  EXPECT_EQ(saved.current_limit, 25);
  EXPECT_EQ(saved.control_delay_steps, 3);
}

#ifndef _WIN32
// Linux names files with any bytes; the page must still load, and Save say it saved.
TEST(WorkbenchApi, AParamsNameThatIsNoUtf8IsAnsweredAsJson) {
  testing::TemporaryFolder folder;
  const std::filesystem::path params_file = folder.path() / "gains\xff.txt";
  testing::write_whole_file(params_file, format_parameter_text(testing::base_stage()));
  WorkbenchFiles files;
  ASSERT_EQ(open_workbench_files(params_file, files), std::nullopt);
  const ApiReply start = start_reply(files);
  EXPECT_EQ(start.status, 200) << start.body;
  EXPECT_TRUE(json::parse(start.body)["can_save"].get<bool>());
  const ApiReply saved = save_reply(files, R"({"params": {"position_gain": 30}})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(saved.body)["changed"], json::array({"position_gain"}));
}
#endif

TEST(WorkbenchApi, WithoutParamsTheExampleIsTheStartAndNothingIsSaved) {
  const WorkbenchFiles files = example_workbench_files();
  EXPECT_EQ(files.start.step_count, 20000);
  EXPECT_EQ(files.start.position_gain, 20.0);
  EXPECT_EQ(files.file_units[3], "N mm s2");
  const ApiReply reply = save_reply(files, R"({"params": {"position_gain": 30}})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_NE(reply.body.find("without a PARAMS file"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace stagesim::web
