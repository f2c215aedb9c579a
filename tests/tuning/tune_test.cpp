#include "tuning/tune.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "data_files/parameter_file.h"
#include "tests/support/child_process.h"
#include "tuning/tune_report.h"

namespace stagesim::tuning {
namespace {

namespace fs = std::filesystem;

std::size_t figure(const char* name) { return *figure_index(name); }

TuneAxis tune_axis_of(const char* text) {
  TuneAxis axis;
  if (auto error = parse_tune_axis(text, axis)) ADD_FAILURE() << *error;
  return axis;
}
Requirement requirement_of(const char* text) {
  Requirement requirement;
  if (auto error = parse_requirement(text, requirement)) ADD_FAILURE() << *error;
  return requirement;
}
SweepAxis sweep_axis_of(const char* text) {
  SweepAxis axis;
  if (auto error = parse_sweep_axis(text, axis)) ADD_FAILURE() << *error;
  return axis;
}

struct AxisCase {
  const char* text;
  const char* error;  // nullptr: accepted
};

TEST(TuneAxis, ParsesRangesAndRefusesBadOnes) {
  const AxisCase cases[] = {
      {"position_gain=0.01:400:log", nullptr},
      {"velocity_gain=-1:2", nullptr},
      {"step_count=100:2000", nullptr},
      {"no_such=1:2", "no parameter is called 'no_such'"},
      {"position_gain=5:5", "the range is empty"},
      {"position_gain=6:5", "the range is empty"},
      {"position_gain=0:5:log", "a log range needs FROM and TO above 0"},
      {"position_gain=a:5", "FROM and TO must be finite numbers"},
      {"position_gain=1:inf", "FROM and TO must be finite numbers"},
      {"position_gain=1:5:10", "expected NAME=FROM:TO[:log]"},
      {"position_gain", "expected NAME=FROM:TO[:log]"},
  };
  for (const AxisCase& c : cases) {
    TuneAxis axis;
    const auto error = parse_tune_axis(c.text, axis);
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value()) << c.text << ": " << *error;
    } else {
      ASSERT_TRUE(error.has_value()) << c.text;
      EXPECT_NE(error->find(c.error), std::string::npos) << *error;
      EXPECT_EQ(error->rfind(std::string("--vary ") + c.text, 0), 0u);
    }
  }
}

TEST(TuneAxis, MapsTheUnitIntervalOntoTheRangeWithExactEnds) {
  const TuneAxis log_axis = tune_axis_of("position_gain=0.01:400:log");
  EXPECT_EQ(log_axis.value_at(0), 0.01);
  EXPECT_EQ(log_axis.value_at(1), 400);
  EXPECT_EQ(log_axis.value_at(-3), 0.01);
  EXPECT_NEAR(log_axis.value_at(0.5), 2, 1e-12) << "the geometric middle";
  EXPECT_NEAR(log_axis.unit_of(log_axis.value_at(0.3)), 0.3, 1e-12);
  EXPECT_EQ(log_axis.unit_of(1e6), 1);
  const TuneAxis linear = tune_axis_of("velocity_gain=-1:3");
  EXPECT_EQ(linear.value_at(0.25), 0);
  EXPECT_EQ(linear.unit_of(2), 0.75);
}

struct RequirementCase {
  const char* text;
  const char* figure;  // nullptr: refused
  bool at_most;
  double bound;
  const char* error;
};

TEST(Requirement, ParsesBothComparisonsAndNamesTheFigureItDoesNotKnow) {
  const RequirementCase cases[] = {
      {"stage_overshoot_percent<=10", "stage_overshoot_percent", true, 10, nullptr},
      {" current_rms_a >= 1e-3 ", "current_rms_a", false, 0.001, nullptr},
      {"stage_settling_time_s<=-0", "stage_settling_time_s", true, -0.0, nullptr},
      {"overshoot<=10", nullptr, true, 0, "no figure is called 'overshoot' (figures: stage_initial_mm,"},
      {"stage_overshoot_percent<10", nullptr, true, 0, "expected FIGURE<=VALUE or FIGURE>=VALUE"},
      {"stage_overshoot_percent<=ten", nullptr, true, 0, "VALUE must be a finite number"},
      {"stage_overshoot_percent<=nan", nullptr, true, 0, "VALUE must be a finite number"},
  };
  for (const RequirementCase& c : cases) {
    Requirement r;
    const auto error = parse_requirement(c.text, r);
    if (c.figure != nullptr) {
      ASSERT_FALSE(error.has_value()) << c.text << ": " << *error;
      EXPECT_EQ(r.figure, figure(c.figure)) << c.text;
      EXPECT_EQ(r.at_most, c.at_most) << c.text;
      EXPECT_EQ(r.bound, c.bound) << c.text;
    } else {
      ASSERT_TRUE(error.has_value()) << c.text;
      EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    }
  }
}

TEST(Figures, NamesAreTheSweepCsvFigureColumns) {
  const std::vector<std::string>& names = figure_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "stage_initial_mm");
  EXPECT_TRUE(figure_index("stage_settling_time_s").has_value());
  EXPECT_TRUE(figure_index("current_peak_abs_a").has_value());
  EXPECT_EQ(names.back(), "phase_margin_deg");
  SweepRunResult diverged;
  diverged.diverged = true;
  LoopFigures loop;
  loop.spectral_radius = 0.5;
  loop.gain_margin_db = 12;
  loop.phase_margin_deg = std::nan("");
  const RunFigureValues run = figure_values(diverged, loop);
  ASSERT_EQ(run.values.size(), names.size());
  EXPECT_TRUE(run.diverged);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "spectral_radius" || names[i] == "gain_margin_db") {
      EXPECT_TRUE(run.values[i].has_value()) << names[i] << ": the loop's, whatever the run did";
    } else {
      EXPECT_FALSE(run.values[i].has_value()) << names[i];
    }
  }
  EXPECT_EQ(run.values[figure("gain_margin_db")], 12.0);
}

// Verdicts in the order the search must rank them, best first.
TEST(Verdict, FeasibleFirstThenFewerFailuresThenLessViolation) {
  const Verdict ranked[] = {
      {0, 0.0, -5.0},   // feasible, best objective
      {0, 0.0, 1.0},    // feasible
      {0, 0.0, 1e300},  // feasible however bad its objective
      {0, 0.01, -1e9},  // infeasible however good its objective
      {0, 0.5, 0.0},
      {1, 0.0, 0.0},    // a failure outranks any violation
      {2, 0.0, 0.0},
  };
  const std::size_t count = std::size(ranked);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      EXPECT_EQ(better(ranked[i], ranked[j]), i < j) << i << " against " << j;
    }
  }
}

RunFigureValues values_of(const SweepRunResult& result) { return figure_values(result, LoopFigures{}); }

RunFigureValues run_with(double settling_time_s, double overshoot_percent) {
  SweepRunResult result;
  result.figures.stage.settling_time_s = settling_time_s;
  result.figures.stage.overshoot_percent = overshoot_percent;
  return values_of(result);
}

void judge_runs(const TuneOptions& options, const std::vector<RunFigureValues>& runs, Candidate& candidate) {
  judge(options, runs, candidate);
}

TuneOptions robust_problem() {
  TuneOptions options;
  options.objective = {figure("stage_settling_time_s"), false};
  options.requirements = {requirement_of("stage_overshoot_percent<=10"),
                          requirement_of("stage_overshoot_percent>=2")};
  return options;
}

// A candidate over its variations is as good as its worst one.
TEST(Judge, TakesTheWorstVariationForTheObjectiveAndEachRequirement) {
  const TuneOptions options = robust_problem();
  Candidate candidate;
  judge_runs(options, {run_with(0.02, 5), run_with(0.05, 9), run_with(0.03, 3)}, candidate);
  EXPECT_TRUE(candidate.verdict.feasible());
  EXPECT_EQ(candidate.objective_value, 0.05);
  EXPECT_EQ(candidate.worst_variation, 1u);
  EXPECT_EQ(candidate.required_values[0], 9) << "the highest value against <=";
  EXPECT_EQ(candidate.required_values[1], 3) << "the lowest value against >=";

  judge_runs(options, {run_with(0.02, 5), run_with(0.01, 12), run_with(0.01, 1)}, candidate);
  EXPECT_FALSE(candidate.verdict.feasible());
  EXPECT_DOUBLE_EQ(candidate.verdict.violation, 0.2 + 0.5) << "each requirement's worst, relative to its bound";
  EXPECT_EQ(candidate.verdict.failures, 0);

  RunFigureValues never_settles = run_with(0, 5);
  never_settles.values[figure("stage_settling_time_s")].reset();
  SweepRunResult diverged;
  diverged.diverged = true;
  judge_runs(options, {run_with(0.02, 5), never_settles, values_of(diverged)}, candidate);
  EXPECT_EQ(candidate.verdict.failures, 1 + (1 + 2 + 1)) << "a figure not defined, and every one of a diverged run";
  EXPECT_FALSE(candidate.objective_value.has_value());
  EXPECT_EQ(candidate.worst_variation, 2u);
}

ParameterSet short_stage() {
  ParameterSet params;
  EXPECT_EQ(load_parameter_file(fs::path(STAGESIM_FIXTURES_DIR) / "tune_stage.txt", params), std::nullopt);
  return params;
}

TuneOptions small_problem(int jobs) {
  TuneOptions options;
  options.base = short_stage();
  options.axes = {tune_axis_of("position_gain=0.1:5:log"),
                  tune_axis_of("velocity_gain=0.003:0.1:log")};
  options.objective = {figure("stage_settling_time_s"), false};
  options.requirements = {requirement_of("stage_overshoot_percent<=5")};
  options.robust.axes = {sweep_axis_of("friction_force=2:6:3")};
  options.target_mm = 0.0;  // the set point: against each run's final value none meets 5 % here
  options.budget_runs = 600;
  options.seed = 7;
  options.population = 6;  // many generations in a small budget
  options.jobs = jobs;
  return options;
}

TEST(RunTune, TheSameSeedGivesTheSameCandidatesWhateverTheJobs) {
  std::vector<std::string> serial, parallel;
  const std::atomic<bool> never{false};
  TuneResult one, many;
  ASSERT_EQ(run_tune(small_problem(1), [&](const Candidate& c) { serial.push_back(history_line(c)); }, nullptr,
                     never, one),
            std::nullopt);
  ASSERT_EQ(run_tune(small_problem(8), [&](const Candidate& c) { parallel.push_back(history_line(c)); }, nullptr,
                     never, many),
            std::nullopt);
  EXPECT_EQ(serial, parallel);
  ASSERT_TRUE(one.best && many.best);
  EXPECT_EQ(one.best->params, many.best->params);
  EXPECT_TRUE(one.best->verdict.feasible());
  EXPECT_LE(one.runs, 600u);
  EXPECT_EQ(one.runs % 3, 0u) << "every candidate over its three variations";
  EXPECT_EQ(serial.size() * 3, one.runs);
}

TEST(RunTune, AStopBeforeTheFirstGenerationRunsNothing) {
  const std::atomic<bool> stop{true};
  TuneResult result;
  ASSERT_EQ(run_tune(small_problem(2), nullptr, nullptr, stop, result), std::nullopt);
  EXPECT_TRUE(result.interrupted);
  EXPECT_EQ(result.runs, 0u);
  EXPECT_FALSE(result.best.has_value());
}

struct OptionsCase {
  const char* what;
  void (*change)(TuneOptions&);
  const char* error;
};

TEST(CheckTuneOptions, RefusesWhatCannotRun) {
  const OptionsCase cases[] = {
      {"no axis", [](TuneOptions& o) { o.axes.clear(); }, "give at least one --vary"},
      {"zero budget", [](TuneOptions& o) { o.budget_runs = 0; }, "--budget must be at least one generation"},
      {"budget below a generation", [](TuneOptions& o) { o.budget_runs = 17; },
       "--budget 17 is less than one generation (18 runs)"},
      {"varied twice", [](TuneOptions& o) { o.axes.push_back(o.axes[0]); }, "'position_gain' is varied twice"},
      {"varied and robust",
       [](TuneOptions& o) { o.robust.axes.push_back(sweep_axis_of("velocity_gain=1:2:2")); },
       "'velocity_gain' is both varied and a --robust variation"},
  };
  EXPECT_EQ(check_tune_options(small_problem(1)), std::nullopt);
  {
    TuneOptions options = small_problem(1);
    options.population = 0;
    options.budget_runs = 59;
    const auto error = check_tune_options(options);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("(60 runs)"), std::string::npos)
        << "by default, 20 candidates of three variations: 60 runs a generation at least; " << *error;
  }
  for (const OptionsCase& c : cases) {
    TuneOptions options = small_problem(1);
    c.change(options);
    const auto error = check_tune_options(options);
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_NE(error->find(c.error), std::string::npos) << c.what << ": " << *error;
  }
}

}  // namespace
}  // namespace stagesim::tuning
