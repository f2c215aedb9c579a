#include "batch/sweep_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
#include "tests/support/stage_fixtures.h"

namespace stagesim {
namespace {

SweepAxis axis_of(const char* text) {
  SweepAxis axis;
  if (auto error = parse_sweep_axis(text, axis)) ADD_FAILURE() << *error;
  return axis;
}

TEST(SweepGrid, ParsesAxesAndSpacesThem) {
  const SweepAxis linear = axis_of("position_gain=10:20:5");
  EXPECT_EQ(linear.name, "position_gain");
  EXPECT_EQ(linear.count, 5);
  EXPECT_FALSE(linear.log_spaced);
  EXPECT_EQ(linear.value(0), 10);
  EXPECT_EQ(linear.value(2), 15);
  EXPECT_EQ(linear.value(4), 20);
  const SweepAxis log = axis_of("velocity_gain=0.01:1:3:log");
  EXPECT_TRUE(log.log_spaced);
  EXPECT_EQ(log.value(0), 0.01);
  EXPECT_DOUBLE_EQ(log.value(1), 0.1);
  EXPECT_EQ(log.value(2), 1);
  EXPECT_EQ(axis_of("time_step=1e-5:2e-5:1").value(0), 1e-5);
  EXPECT_EQ(axis_of("current_offset=1:-1:3").value(1), 0);
}

TEST(SweepGrid, RefusesBadAxesWithTheReason) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"gain=1:2:3", "no parameter is called 'gain'; the names are feedback_source, angle_resolution,"},
      {"postion_gain=1:2:3", "no parameter is called 'postion_gain'; did you mean 'position_gain'?"},
      {"Position_Gain=1:2:3", "did you mean 'position_gain'?"},
      {"position_gain=1:2:3:LOG", "unknown spacing 'LOG' (only 'log', for geometric spacing, may end"},
      {"position_gain=1:2:0", "the range is empty"},
      {"position_gain=1:2:-4", "the range is empty"},
      {"position_gain=1:2", "expected NAME=FROM:TO:COUNT[:log]"},
      {"position_gain", "expected NAME=FROM:TO:COUNT[:log]"},
      {"position_gain=1:2:3:lin", "unknown spacing 'lin'"},
      {"position_gain=a:2:3", "FROM and TO must be finite numbers"},
      {"position_gain=1:inf:3", "FROM and TO must be finite numbers"},
      {"position_gain=1:2:2.5", "COUNT must be a whole number"},
      {"position_gain=1:2:99999999999999999999", "COUNT is too large: a sweep has at most 10000000 runs"},
      {"position_gain=0:2:3:log", "needs FROM and TO above 0"},
  };
  for (const Case& c : cases) {
    SweepAxis axis{"untouched", 1, 2, 3, false};
    const auto error = parse_sweep_axis(c.text, axis);
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_NE(error->find(c.says), std::string::npos) << c.text << ": " << *error;
    EXPECT_EQ(axis.name, "untouched") << c.text;
  }
}

TEST(SweepGrid, RefusesGridsThatCannotRun) {
  SweepGrid none;
  EXPECT_NE(check_sweep_grid(none), std::nullopt);
  SweepGrid five{{axis_of("position_gain=1:2:2"), axis_of("velocity_gain=1:2:2"),
                  axis_of("time_step=1:2:2"), axis_of("stage_mass=1:2:2"), axis_of("screw_lead=1:2:2")}};
  EXPECT_NE(check_sweep_grid(five)->find("at most four"), std::string::npos);
  SweepGrid twice{{axis_of("position_gain=1:2:2"), axis_of("position_gain=3:4:2")}};
  EXPECT_NE(check_sweep_grid(twice)->find("varied twice"), std::string::npos);
  SweepGrid huge{{axis_of("position_gain=1:2:4000"), axis_of("velocity_gain=1:2:2501")}};
  EXPECT_EQ(huge.run_count(), 10'004'000u);
  EXPECT_NE(check_sweep_grid(huge)->find("10004000 runs, more than the 10000000"), std::string::npos);
  SweepGrid overflowing{{axis_of("position_gain=1:2:9000000000000000000"),
                         axis_of("velocity_gain=1:2:9000000000000000000")}};
  EXPECT_NE(check_sweep_grid(overflowing)->find("at least 18446744073709551615 runs"), std::string::npos)
      << "the count saturates";
  SweepGrid largest{{axis_of("position_gain=1:2:10000000")}};
  EXPECT_EQ(check_sweep_grid(largest), std::nullopt);
}

TEST(SweepGrid, RefusesAxesBuiltInCodeThatTheTextWouldNotGive) {
  struct Case {
    SweepAxis axis;
    const char* says;
  };
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{"position_gain", 1, 2, 0, false}, "the range is empty"},
      {{"position_gain", 1, 2, -3, false}, "the range is empty"},
      {{"position_gain", 0, 2, 3, true}, "above 0"},
      {{"position_gain", 1, -2, 3, true}, "above 0"},
      {{"position_gain", nan, 2, 3, false}, "finite"},
      {{"position_gain", 1, std::numeric_limits<double>::infinity(), 3, false}, "finite"},
  };
  for (const Case& c : cases) {
    const SweepGrid grid{{axis_of("velocity_gain=1:2:2"), c.axis}};
    const auto problem = check_sweep_grid(grid);
    ASSERT_TRUE(problem.has_value()) << c.says;
    EXPECT_NE(problem->find("'position_gain'"), std::string::npos) << *problem;
    EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
  }
  // Counted without dividing by the empty axis.
  EXPECT_EQ((SweepGrid{{{"position_gain", 1, 2, 0, false}}}.run_count()), 0u);
}

TEST(SweepGrid, LogSpacedAxesHitTheirExactPointsAndStayInOrder) {
  const SweepAxis decades = axis_of("position_gain=1:1e22:23:log");
  double power_of_ten = 1;
  for (std::int64_t i = 0; i < 23; ++i, power_of_ten *= 10) EXPECT_EQ(decades.value(i), power_of_ten) << i;
  const SweepAxis octaves = axis_of("time_step=0.25:64:9:log");
  for (std::int64_t i = 0; i < 9; ++i) EXPECT_EQ(octaves.value(i), std::ldexp(0.25, static_cast<int>(i)));
  const SweepAxis falling = axis_of("velocity_gain=50:0.005:1001:log");
  for (std::int64_t i = 1; i < falling.count; ++i) ASSERT_LT(falling.value(i), falling.value(i - 1)) << i;
  EXPECT_EQ(falling.value(1000), 0.005);
}

TEST(SweepGrid, TheLastAxisVariesFastestAndOtherValuesComeFromTheBase) {
  const SweepGrid grid{{axis_of("position_gain=1:3:3"), axis_of("step_count=10:20:2")}};
  EXPECT_EQ(grid.run_count(), 6u);
  EXPECT_EQ(grid.values_of(0), (std::vector<double>{1, 10}));
  EXPECT_EQ(grid.values_of(1), (std::vector<double>{1, 20}));
  EXPECT_EQ(grid.values_of(5), (std::vector<double>{3, 20}));
  const ParameterSet base = testing::base_stage();
  const ParameterSet run = grid.parameters_of(base, 3);
  EXPECT_EQ(run.position_gain, 2);
  EXPECT_EQ(run.step_count, 20);
  ParameterSet expected = base;
  expected.position_gain = 2;
  expected.step_count = 20;
  EXPECT_EQ(run, expected);
}

TEST(SweepGrid, ARunsFieldValuesAreWhatItTook) {
  // A run's results are of its fields' values, and its parameter file holds
  // them: an integer field's grid point between whole numbers is not what ran.
  const SweepGrid grid{{axis_of("position_gain=0.1:0.7:4"), axis_of("step_count=500:1000:4"),
                        axis_of("output_interval=1e12:1e12:1")}};
  const auto field_values_of_run = [&](std::uint64_t run) {
    return grid.field_values(grid.parameters_of(testing::base_stage(), run));
  };
  EXPECT_EQ(grid.values_of(1), (std::vector<double>{0.1, 500 + 500.0 / 3, 1e12}));
  EXPECT_EQ(field_values_of_run(1), (std::vector<double>{0.1, 667, 2147483647}));
  EXPECT_EQ(field_values_of_run(6), (std::vector<double>{grid.values_of(6)[0], 833, 2147483647}));
  EXPECT_EQ(field_values_of_run(15), (std::vector<double>{0.7, 1000, 2147483647}));
}

TEST(SweepGrid, ModelOptionsAreAxesAsTheFieldsAre) {
  const SweepGrid grid{{axis_of("current_limit=5:40:8"), axis_of("control_delay_steps=0:3:5"),
                        axis_of("derivative_filter_s=1e-6:1e-3:4:log")}};
  EXPECT_EQ(check_sweep_grid(grid), std::nullopt);
  const ParameterSet run = grid.parameters_of(testing::base_stage(), 4 * 5 + 3 * 4 + 1);
  EXPECT_EQ(run.current_limit, 10);
  EXPECT_EQ(run.control_delay_steps, 2) << "2.25 to the nearest whole number";
  EXPECT_EQ(run.derivative_filter_s, grid.axes[2].value(1));
  EXPECT_EQ(grid.field_values(run), (std::vector<double>{10, 2, grid.axes[2].value(1)}));
  SweepAxis axis;
  EXPECT_NE(parse_sweep_axis("current_limt=1:2:3", axis)->find("did you mean 'current_limit'?"), std::string::npos);
}

TEST(ParameterFields, AWrittenParameterFileReadsBackExactly) {
  ParameterSet params = testing::base_stage();
  params.position_gain = 0.1 + 0.2;  // needs all 17 digits
  params.initial_stage_velocity = -0.0;
  params.current_offset = 1e-300;
  params.feedback_source = 2;
  params.output_interval = -7;
  EXPECT_EQ(parse_parameter_text(format_parameter_text(params)), params);
  EXPECT_TRUE(std::signbit(parse_parameter_text(format_parameter_text(params)).initial_stage_velocity));
  ParameterSet rounded;
  ASSERT_TRUE(set_parameter(rounded, "step_count", 12.6));
  EXPECT_EQ(rounded.step_count, 13);
  ASSERT_TRUE(set_parameter(rounded, "step_count", 1e12));
  EXPECT_EQ(rounded.step_count, 2147483647);
  EXPECT_FALSE(set_parameter(rounded, "no_such_field", 1));
  EXPECT_EQ(parameter_names().size(), PARAMETER_FILE_FIELDS + 6);
}

}  // namespace
}  // namespace stagesim
