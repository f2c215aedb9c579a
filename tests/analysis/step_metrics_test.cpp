#include "analysis/step_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

RunFigures figures_of(const std::string& table) {
  RunFigures figures;
  if (auto error = figures_of_table_text(table, "hand-made", figures)) ADD_FAILURE() << *error;
  return figures;
}

TEST(StepMetrics, FirstOrderRise) {
  const double tau = 0.01;
  for (const double size : {2.0, -3.0}) {  // rising and falling steps alike
    const RunFigures f =
        figures_of(table_of([&](double t) { return 1 + size * (1 - std::exp(-t / tau)); }, 0.2));
    EXPECT_EQ(f.stage.initial, 1);
    EXPECT_NEAR(f.stage.final, 1 + size, 1e-6);
    EXPECT_EQ(f.stage.overshoot_percent, 0.0);
    EXPECT_NEAR(*f.stage.rise_time_s, tau * std::log(9.0), 2e-5) << size;
    EXPECT_NEAR(*f.stage.settling_time_s, tau * std::log(50.0), 2e-5) << size;
    EXPECT_NEAR(f.stage.peak, f.stage.final, 1e-6);
    EXPECT_NEAR(f.max_deflection_mm, 0.01, 1e-6);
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
  EXPECT_NEAR(f.stage.peak, 0.6, 1e-3);
}

TEST(StepMetrics, CurrentPeakAndRms) {
  // A square wave of +-2 A has an RMS of 2; its peak is its size.
  const RunFigures f = figures_of(table_of([](double) { return 0.0; }, 0.1, [](double t) {
    return std::fmod(t, 0.01) < 0.005 ? 2.0 : -2.0;
  }));
  EXPECT_DOUBLE_EQ(f.peak_abs_current_a, 2);
  EXPECT_NEAR(f.rms_current_a, 2, 1e-9);
  EXPECT_EQ(f.rows, 10001u);
}

TEST(MetricsReport, JsonHasEveryFigureAndNullWhereUndefined) {
  const RunFigures flat = figures_of(table_of([](double) { return 1.0; }, 0.001));
  const std::string json = format_figures_json({{"a \"quoted\" name.xls", flat}});
  for (const char* key : {"\"file\": \"a \\\"quoted\\\" name.xls\"", "\"rows\": 101", "\"stage\": {",
                          "\"nut\": {", "\"initial\": 1,", "\"overshoot_percent\": null",
                          "\"rise_time\": null", "\"settling_time\": null", "\"peak_time\": 0",
                          "\"current\": {\"peak_abs\": 0, \"rms\": 0}", "\"max_deflection\": 0.0"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in\n" << json;
  }
  EXPECT_EQ(format_figures_json({}), "[]\n");
  const std::string table = format_figures_table({{"flat.xls", flat}});
  EXPECT_NE(table.find("not defined"), std::string::npos) << table;
}

// The one-pass figures against the two-pass definition, bit for bit.
ResponseFigures two_pass(const std::vector<double>& times, const std::vector<double>& values) {
  StepEnds ends;
  for (const double v : values) ends.accept(v);
  StepFigures figures(ends);
  for (std::size_t i = 0; i < values.size(); ++i) figures.accept(times[i], values[i]);
  return figures.figures();
}

std::string describe(const ResponseFigures& f) {
  auto text = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("-"); };
  return "peak " + std::to_string(f.peak) + " at " + std::to_string(f.peak_time_s) + ", overshoot " +
         text(f.overshoot_percent) + ", rise " + text(f.rise_time_s) + ", settling " + text(f.settling_time_s);
}

void expect_one_pass_matches(const std::vector<double>& values, const std::string& what) {
  std::vector<double> times;
  for (std::size_t i = 0; i < values.size(); ++i) times.push_back(0.25 * static_cast<double>(i / 2));
  StreamedStepFigures streamed(1 << 20);
  for (std::size_t i = 0; i < values.size(); ++i) streamed.accept(times[i], values[i]);
  ASSERT_TRUE(streamed.complete()) << what;
  const ResponseFigures expected = two_pass(times, values);
  const ResponseFigures got = streamed.figures();
  EXPECT_TRUE(testing::same_bits(got, expected)) << what << "\n  one pass: " << describe(got)
                                        << "\n  two passes: " << describe(expected);
}

TEST(StreamedStepFigures, MatchTheTwoPassFiguresOnShapesThatTieAndTurn) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<const char*, std::vector<double>>> cases = {
      {"one row", {3}},
      {"monotone rise", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"falling with overshoot", {10, 8, 4, 1, -1, -0.5, 0.2, 0.05, 0}},
      {"values exactly on 10 %, 90 % and the band's edge", {0, 0.1, 0.1, 0.9, 0.9, 1.02, 0.98, 1.02, 1}},
      {"plateaus and a late excursion", {0, 5, 5, 5, 10, 10, 9.7, 10, 10, 10.5, 10}},
      {"no step: back where it began", {2, 3, 1, 2.5, 2}},
      {"negative zero and zero", {-0.0, 0.0, 1, 1, -0.0, 0.0, 1}},
      {"a NaN and infinities on the way", {0, nan, 4, inf, 5, -inf, 4, 4.01}},
      {"peak reached twice", {0, 12, 8, 12, 10}},
  };
  for (const auto& [name, values] : cases) expect_one_pass_matches(values, name);
}

TEST(StreamedStepFigures, MatchTheTwoPassFiguresOnRandomResponses) {
  std::mt19937_64 random(12345);
  std::uniform_int_distribution<int> length(1, 80), small(-8, 8);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<double> values;
    const int rows = length(random);
    if (trial % 2 == 0) {
      // A walk over a few values, so rows tie often.
      double at = small(random) * 0.25;
      for (int i = 0; i < rows; ++i) values.push_back(at += small(random) * 0.125);
    } else {
      // A damped oscillation to a random end, quantised to a coarse grid.
      const double start = small(random), end = small(random), decay = 0.02 + unit(random) * 0.3;
      const double turn = unit(random) * 2;
      for (int i = 0; i < rows; ++i) {
        const double shape = std::exp(-decay * i) * std::cos(turn * i);
        values.push_back(std::round((end + (start - end) * shape) * 32) / 32);
      }
    }
    expect_one_pass_matches(values, "trial " + std::to_string(trial));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(StreamedStepFigures, GivesUpPastItsRecordLimitAndStartsAfresh) {
  StreamedStepFigures streamed(16);
  for (int i = 0; i < 100; ++i) streamed.accept(i, i);  // every row beyond all before it
  EXPECT_FALSE(streamed.complete());
  streamed.restart();
  for (const double v : {4.0, 0.0, 1.5, 1.0}) streamed.accept(0, v);
  ASSERT_TRUE(streamed.complete());
  EXPECT_EQ(streamed.figures().initial, 4.0);
  EXPECT_EQ(streamed.figures().peak, 0.0);
}

}  // namespace
}  // namespace stagesim
