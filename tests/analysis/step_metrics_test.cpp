#include "analysis/step_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/metrics_report.h"
#include "data_files/result_table.h"
#include "tests/support/figures_match.h"

namespace stagesim {
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double TIME_STEP_S = 1e-5;

// A hand-made result table: the stage follows response(t) from start to
// end, the nut lags it by a fixed 0.01 mm, the current is a given function.
std::string table_of(const std::function<double(double)>& stage, double duration_s,
                     const std::function<double(double)>& current = [](double) { return 0.0; }) {
  std::string text = std::string(RESULT_HEADER) + "\r\n";
  char row[RESULT_ROW_MAX_CHARS];
  const int steps = static_cast<int>(std::lround(duration_s / TIME_STEP_S));
  for (int i = 0; i <= steps; ++i) {
    const double t = i * TIME_STEP_S;
    text.append(row, format_result_row(row, {t, stage(t) - 0.01, stage(t), current(t), 0, 0}));
  }
  return text;
}

TableFigures table_figures_of(const std::string& table, std::optional<double> target_mm = {}) {
  TableFigures figures;
  if (auto error = figures_of_table_text(table, "hand-made", target_mm, figures)) ADD_FAILURE() << *error;
  return figures;
}

RunFigures figures_of(const std::string& table, std::optional<double> target_mm = {}) {
  return table_figures_of(table, target_mm).figures;
}

TEST(StepMetrics, FirstOrderRise) {
  const double tau = 0.01;
  for (const double size : {2.0, -3.0}) {  // rising and falling steps alike
    const RunFigures f =
        figures_of(table_of([&](double t) { return 1 + size * (1 - std::exp(-t / tau)); }, 0.2));
    EXPECT_EQ(f.stage.initial, 1);
    EXPECT_NEAR(f.stage.final, 1 + size, 1e-6);
    EXPECT_EQ(f.stage.target, f.stage.final) << "no target: the final value";
    EXPECT_EQ(f.stage.final_error, 0);
    EXPECT_EQ(f.stage.overshoot_percent, 0.0);
    EXPECT_NEAR(*f.stage.rise_time_s, tau * std::log(9.0), 2e-5) << size;
    EXPECT_NEAR(*f.stage.settling_time_s, tau * std::log(50.0), 2e-5) << size;
    EXPECT_EQ(f.stage.settled, true);
    EXPECT_NEAR(f.stage.peak, f.stage.final, 1e-6);
    EXPECT_NEAR(f.max_deflection_mm, 0.01, 1e-6);
    // The integral of the error is |size| tau, less what the end cuts off.
    EXPECT_NEAR(f.stage.iae, std::fabs(size) * tau, 1e-3 * std::fabs(size) * tau) << size;
    EXPECT_NEAR(f.stage.itae, std::fabs(size) * tau * tau, 2e-3 * std::fabs(size) * tau * tau);
  }
}

TEST(StepMetrics, UnderdampedSecondOrder) {
  const double zeta = 0.3;
  const double omega_n = 400;  // rad/s
  const double omega_d = omega_n * std::sqrt(1 - zeta * zeta);
  const double phase = std::acos(zeta);
  auto unit_step = [&](double t) {
    return 1 - std::exp(-zeta * omega_n * t) * std::sin(omega_d * t + phase) / std::sqrt(1 - zeta * zeta);
  };
  const double expected_overshoot = 100 * std::exp(-zeta * PI / std::sqrt(1 - zeta * zeta));
  const double expected_peak_time = PI / omega_d;
  for (const double size : {5.0, -0.5}) {
    const RunFigures f = figures_of(table_of([&](double t) { return size * unit_step(t); }, 0.25));
    EXPECT_NEAR(*f.stage.overshoot_percent, expected_overshoot, 0.01) << size;
    EXPECT_NEAR(f.stage.peak_time_s, expected_peak_time, 2e-5) << size;
    EXPECT_NEAR(f.stage.peak, size * (1 + expected_overshoot / 100), 1e-5 * std::fabs(size) + 1e-6);
    // The envelope bounds the settling time: it has settled once the envelope is inside 2 %.
    const double envelope_settled = -std::log(0.02 * std::sqrt(1 - zeta * zeta)) / (zeta * omega_n);
    EXPECT_LE(*f.stage.settling_time_s, envelope_settled + 2e-5) << size;
    EXPECT_GT(*f.stage.settling_time_s, expected_peak_time);
    EXPECT_GT(*f.stage.rise_time_s, 0);
    EXPECT_LT(*f.stage.rise_time_s, expected_peak_time);
  }
}

TEST(StepMetrics, NoStepLeavesTheRelativeFiguresUndefined) {
  const RunFigures f = figures_of(table_of([](double t) { return 0.5 + 0.1 * std::sin(2 * PI * 100 * t) * (t < 0.01); }, 0.05));
  EXPECT_EQ(f.stage.overshoot_percent, std::nullopt);
  EXPECT_EQ(f.stage.rise_time_s, std::nullopt);
  EXPECT_EQ(f.stage.settling_time_s, std::nullopt);
  EXPECT_EQ(f.stage.settled, std::nullopt);
  EXPECT_NEAR(f.stage.peak, 0.6, 1e-3);
}

TEST(StepMetrics, CurrentPeakAndRmsOverTheSteps) {
  // A square wave of +-2 A has an RMS of 2; its peak is its size. The first
  // row's current belongs to no step.
  const RunFigures f = figures_of(table_of([](double) { return 0.0; }, 0.1, [](double t) {
    return t == 0 ? 1e6 : std::fmod(t, 0.01) < 0.005 ? 2.0 : -2.0;
  }));
  EXPECT_DOUBLE_EQ(f.current_peak_abs_a, 2);
  EXPECT_NEAR(f.current_rms_a, 2, 1e-9);
  EXPECT_EQ(f.samples, 10001u);
}

// Responses sampled by hand at times 0, 0.5, 1, ... (exact in binary), the
// nut following the stage, against a target or the final value.
struct HandMadeCase {
  const char* what;
  std::vector<double> stage_mm;
  std::optional<double> target_mm;
  std::optional<double> rise_time_s, settling_time_s, overshoot_percent;
  std::optional<bool> settled;
  double final_error_mm;
};

RunFigures hand_made_figures(const std::vector<double>& stage_mm, std::optional<double> target_mm,
                             const std::vector<double>& current_a = {}) {
  std::vector<ResultRow> rows;
  for (std::size_t i = 0; i < stage_mm.size(); ++i) {
    const double current = i < current_a.size() ? current_a[i] : 0.0;
    rows.push_back({0.5 * static_cast<double>(i), stage_mm[i], stage_mm[i], current, 0, 0});
  }
  RowFigures figures(targets_of(target_mm, rows.back()));
  for (const ResultRow& row : rows) figures.accept(row);
  return run_figures_of(figures.accumulator());
}

// A response from 1 that waits at 0.5 and reaches 0 for its last `at_end` samples of 20.
std::vector<double> late_arrival(int at_end) {
  std::vector<double> x(20, 0.5);
  x.front() = 1;
  std::fill(x.end() - at_end, x.end(), 0.0);
  return x;
}

TEST(StepMetrics, HandMadeResponsesAgainstATargetOrTheFinalValue) {
  const HandMadeCase cases[] = {
      {"rise to the target and stay", {1, 0.6, 0.2, 0.05, 0.01, 0, 0}, 0.0, 1.0, 2.0, 0.0, true, 0},
      {"overshoot past the target, back inside", {1, 0.2, -0.3, -0.1, 0.01, 0.005, 0}, 0.0, 0.5, 2.0,
       30.0, true, 0},
      {"never settles: still ringing at the end", {1, -0.5, 0.5, -0.5, 0.5, -0.5}, 0.0, 0.0,
       std::nullopt, 50.0, false, -0.5},
      {"friction stops it short: 90 % never reached", {1, 0.6, 0.35, 0.3, 0.3, 0.3}, 0.0,
       std::nullopt, std::nullopt, 0.0, false, 0.3},
      {"the same run against its final value", {1, 0.6, 0.35, 0.3, 0.3, 0.3}, std::nullopt, 0.5, 1.5,
       0.0, true, 0},
      {"inside only at the last sample: not seen to stay", {1, 0.5, 0.25, 0.1, 0.0}, std::nullopt,
       1.0, std::nullopt, 0.0, false, 0},
      {"a target beyond where it went", {0, 1, 2, 2, 2}, 4.0, std::nullopt, std::nullopt, 0.0, false,
       -2.0},
      {"inside for less than the run's last tenth", late_arrival(2), std::nullopt, 8.5, std::nullopt,
       0.0, false, 0},
      {"inside for the run's last tenth", late_arrival(3), std::nullopt, 8.0, 8.5, 0.0, true, 0},
  };
  for (const HandMadeCase& c : cases) {
    const RunFigures f = hand_made_figures(c.stage_mm, c.target_mm);
    EXPECT_TRUE(testing::same_bits(f.stage.rise_time_s, c.rise_time_s)) << c.what;
    EXPECT_TRUE(testing::same_bits(f.stage.settling_time_s, c.settling_time_s)) << c.what;
    ASSERT_TRUE(f.stage.overshoot_percent) << c.what;
    EXPECT_NEAR(*f.stage.overshoot_percent, *c.overshoot_percent, 1e-12) << c.what;
    EXPECT_EQ(f.stage.settled, c.settled) << c.what;
    EXPECT_EQ(f.stage.final_error, c.final_error_mm) << c.what;
    EXPECT_TRUE(testing::same_bits(f.nut.settling_time_s, c.settling_time_s)) << c.what;
  }
}

TEST(StepMetrics, IntegralsOfTheErrorTakeEachSampleOverTheStepBeforeIt) {
  // |x - 0| is 1, 0.5, 0.25, 0 at t = 0, 0.5, 1, 1.5: the first sample ends no step.
  const RunFigures f = hand_made_figures({1, 0.5, 0.25, 0}, 0.0);
  EXPECT_EQ(f.stage.iae, 0.5 * 0.5 + 0.25 * 0.5);
  EXPECT_EQ(f.stage.itae, 0.5 * 0.5 * 0.5 + 1 * 0.25 * 0.5);
  // Against a target of 1 the same response has the mirror errors.
  const RunFigures mirror = hand_made_figures({1, 0.5, 0.25, 0}, 1.0);
  EXPECT_EQ(mirror.stage.iae, 0.5 * 0.5 + 0.75 * 0.5 + 1 * 0.5);
  EXPECT_EQ(mirror.stage.overshoot_percent, std::nullopt) << "no step toward 1";
}

TEST(StepMetrics, TheFirstStepsKickIsCountedAndLeftOutApart) {
  // The second sample carries the first step's current.
  const RunFigures f = hand_made_figures({1, 0.5, 0.25, 0.1, 0}, 0.0, {0, -10078, 22.6, -3, 1});
  EXPECT_EQ(f.current_peak_abs_a, 10078);
  EXPECT_EQ(f.current_peak_time_s, 0.5);
  EXPECT_EQ(f.current_peak_after_first_a, 22.6);
  EXPECT_EQ(f.current_rms_a, std::sqrt((10078.0 * 10078 + 22.6 * 22.6 + 9 + 1) / 4));
}

TEST(StepMetrics, ADivergedResponseSaysWhenAndWhy) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> stage_mm;
    std::optional<Divergence> expected;
  };
  const Case cases[] = {
      {{1, 0.5, 0}, std::nullopt},
      {{1, 2e5, 2e6, inf}, Divergence{1.0, DivergenceReason::beyond_limit}},
      {{1, -3e6}, Divergence{0.5, DivergenceReason::beyond_limit}},
      {{1, 5, std::nan(""), 2e6}, Divergence{1.0, DivergenceReason::non_finite}},
      {{inf}, Divergence{0.0, DivergenceReason::non_finite}},
  };
  for (const Case& c : cases) {
    std::vector<ResultRow> rows;
    for (std::size_t i = 0; i < c.stage_mm.size(); ++i) {
      rows.push_back({0.5 * static_cast<double>(i), 0, c.stage_mm[i], 0, 0, 0});
    }
    RowFigures figures({0, 0});
    for (const ResultRow& row : rows) figures.accept(row);
    const auto got = divergence_of(figures.accumulator());
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.stage_mm.size();
    if (got) {
      EXPECT_EQ(got->at_s, c.expected->at_s);
      EXPECT_EQ(got->reason, c.expected->reason);
    }
  }
  EXPECT_STREQ(divergence_reason_text(DivergenceReason::beyond_limit), "beyond 1e6 mm");
}

TEST(MetricsReport, JsonHasEveryFigureReadsBackExactlyAndIsNullWhereUndefined) {
  const TableFigures flat = table_figures_of(table_of([](double) { return 1.0; }, 0.001));
  const nlohmann::json json =
      nlohmann::json::parse(format_figures_json({{"a \"quoted\" name.xls", flat}}));
  ASSERT_EQ(json.size(), 1u);
  const nlohmann::json& file = json[0];
  EXPECT_EQ(file["file"], "a \"quoted\" name.xls");
  EXPECT_EQ(file["rows"], 101);
  EXPECT_TRUE(file["target"].is_null()) << "the final value";
  EXPECT_TRUE(file["diverged"].is_null());
  for (const char* key : {"overshoot_percent", "rise_time", "settling_time", "settled"}) {
    EXPECT_TRUE(file["stage"][key].is_null()) << key;
  }
  EXPECT_EQ(file["stage"]["initial"], 1.0);
  EXPECT_EQ(file["current"]["peak_after_first"], 0.0);
  // A table alone cannot know what its run clipped, nor its first step.
  EXPECT_TRUE(file["current"]["saturated"].is_null());
  EXPECT_TRUE(file["kick"].is_null());
  EXPECT_EQ(format_figures_json({}), "[]\n");

  const TableFigures ringing = table_figures_of(
      table_of([](double t) { return std::cos(2 * PI * 300 * t); }, 0.01), 0.0);
  const nlohmann::json r = nlohmann::json::parse(format_figures_json({{"ringing", ringing}}))[0];
  EXPECT_EQ(r["target"], 0.0);
  EXPECT_EQ(r["stage"]["settled"], false);
  EXPECT_TRUE(r["stage"]["settling_time"].is_null());
  EXPECT_TRUE(testing::same_bits(r["stage"]["iae"].get<double>(), ringing.figures.stage.iae));
  EXPECT_TRUE(testing::same_bits(r["row_interval"].get<double>(), TIME_STEP_S));

  TableFigures of_steps = ringing;
  of_steps.figures.current_saturated_s = 0.00041;
  of_steps.kick_line = "the first step draws 1,595 A";
  const nlohmann::json k = nlohmann::json::parse(format_figures_json({{"run", of_steps}}))[0];
  EXPECT_EQ(k["current"]["saturated"], 0.00041);
  EXPECT_EQ(k["kick"], "the first step draws 1,595 A");
  const std::string said = format_figures_table({{"run", of_steps}});
  EXPECT_NE(said.find("current saturated (s)                     0.000410\n"), std::string::npos) << said;
  EXPECT_NE(said.find("\nthe first step draws 1,595 A\n"), std::string::npos) << said;

  const std::string text = format_figures_table({{"flat.xls", flat}, {"ringing.xls", ringing}});
  EXPECT_NE(text.find("current saturated (s)                  not defined\n"), std::string::npos) << text;
  for (const char* says : {"not defined", "did not settle", "figures from 1001 rows, one every 1e-05 s (what happens between rows is not seen)",
                           "each response's final value", "target: 0 mm"}) {
    EXPECT_NE(text.find(says), std::string::npos) << says << " in\n" << text;
  }
}

// The kick is said when, without bumpless_start, the peak is more than ten
// times the largest current after the first step.
TEST(FirstStepKick, IsTheFirstStepsCurrentOnlyWhenItIsMoreThanTenTimesTheRest) {
  struct Case {
    std::int32_t bumpless_start;
    double peak_a, after_first_a;
    std::optional<double> kick_a;
  };
  const Case cases[] = {
      {0, 1595.3, 1.49, 1595.3},
      {0, 1500, 150, std::nullopt},                   // ten times: not more
      {0, 1500.0000000002, 150, 1500.0000000002},  // just more
      {0, 22.6, 22.6, std::nullopt},                  // the peak comes later
      {0, 5, 0, 5},                                   // nothing after it
      {0, 0, 0, std::nullopt},                        // no current at all
      {1, 1595.3, 1.49, std::nullopt},                // the rate term starts from the first count
      {-7, 1595.3, 1.49, std::nullopt},               // any other value than 0 as well
  };
  for (const Case& c : cases) {
    ParameterSet params;
    params.bumpless_start = c.bumpless_start;
    EXPECT_EQ(first_step_kick_a(params, c.peak_a, c.after_first_a), c.kick_a)
        << c.bumpless_start << " " << c.peak_a << " " << c.after_first_a;
  }
  EXPECT_EQ(first_step_kick_line(1595.3),
            "the first step draws 1,595 A, left out of current_peak_after_first_a; bumpless_start 1 starts "
            "the rate term from the first count");
  EXPECT_EQ(first_step_kicks_line(37, 48, 10078.2, 12),
            "in 37 of 48 runs the first step draws more than 10 times the largest current after it (up to "
            "10,078 A, run 12), left out of current_peak_after_first_a; bumpless_start 1 starts the rate term "
            "from the first count");
}

TEST(FirstStepKick, CurrentsAreReadable) {
  const std::pair<double, const char*> cases[] = {
      {1595.3, "1,595 A"},         {10078.2, "10,078 A"},   {1234567.8, "1,234,568 A"},
      {999.6, "1,000 A"},          {100, "100 A"},          {250.4, "250 A"},
      {99.94, "99.9 A"},           {25, "25.0 A"},          {2.5, "2.50 A"},
      {0.125, "0.125 A"},          {1.5e-5, "1.50e-05 A"},  {-1595.3, "-1,595 A"},
      {-250.4, "-250 A"},          {0, "0.000 A"},
      {std::numeric_limits<double>::infinity(), "inf A"},
  };
  for (const auto& [amperes, text] : cases) EXPECT_EQ(readable_current_text(amperes), text) << amperes;
}

TEST(MetricsReport, TheFigureNamesAreTheSweepsColumnsOnceEach) {
  const std::vector<NamedFigure> named = named_figures(RunFigures{});
  std::vector<std::string> names;
  for (const NamedFigure& f : named) names.push_back(f.name);
  for (const char* name : {"stage_settling_time_s", "stage_settled", "stage_final_error_mm", "stage_iae",
                           "stage_itae", "current_peak_after_first_a", "current_rms_a", "current_saturated_s"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
}  // namespace stagesim
