// The fields and options by name: their descriptions are the README's
// parameter tables, and every one set by name reads back by name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"

namespace stagesim {
namespace {

TEST(ParameterFields, DescriptionsAreTheReadmesParameterTables) {
  std::ifstream readme(STAGESIM_README, std::ios::binary);
  ASSERT_TRUE(readme) << STAGESIM_README;
  // | 12 | `position_gain` | real | | controller gain on the measured position |
  const std::regex row(R"(^\| (\d+) \| `(\w+)` \| (integer|real) \| ([^|]*?) ?\| (.*) \|\r?$)");
  // | `current_limit` | real | A | above 0: ... |
  const std::regex option_row(R"(^\| `(\w+)` \| (integer|real) \| ([^|]*?) ?\| (.*) \|\r?$)");
  const auto& descriptions = parameter_descriptions();
  ASSERT_EQ(descriptions.size(), PARAMETER_FILE_FIELDS + 6);
  auto expect_row = [](const ParameterDescription& d, const std::smatch& cells, std::size_t first,
                       const std::string& line) {
    EXPECT_EQ(d.name, cells[first].str()) << line;
    EXPECT_EQ(d.integer, cells[first + 1] == "integer") << line;
    EXPECT_EQ(d.unit, cells[first + 2].str()) << line;
    EXPECT_EQ(d.meaning, cells[first + 3].str()) << line;
  };
  std::size_t rows = 0;
  std::size_t option_rows = 0;
  for (std::string line; std::getline(readme, line);) {
    std::smatch cells;
    if (std::regex_match(line, cells, row)) {
      const std::size_t index = std::stoul(cells[1]) - 1;
      ASSERT_LT(index, PARAMETER_FILE_FIELDS) << line;
      EXPECT_FALSE(descriptions[index].model_option) << line;
      expect_row(descriptions[index], cells, 2, line);
      ++rows;
    } else if (std::regex_match(line, cells, option_row)) {
      const std::size_t index = PARAMETER_FILE_FIELDS + option_rows;
      ASSERT_LT(index, descriptions.size()) << line;
      EXPECT_TRUE(descriptions[index].model_option) << line;
      expect_row(descriptions[index], cells, 1, line);
      ++option_rows;
    }
  }
  EXPECT_EQ(rows, PARAMETER_FILE_FIELDS);
  EXPECT_EQ(option_rows, descriptions.size() - PARAMETER_FILE_FIELDS);
}

TEST(ParameterFields, EveryFieldSetByNameReadsBackByName) {
  ParameterSet params;
  double value = 1.5;
  for (const ParameterDescription& d : parameter_descriptions()) {
    value += 1;
    ASSERT_TRUE(set_parameter(params, d.name, value));
    EXPECT_EQ(parameter_value(params, d.name), d.integer ? std::nearbyint(value) : value) << d.name;
  }
  EXPECT_EQ(parameter_value(params, "Kp"), std::nullopt);
}

TEST(ParameterFields, OptionsAreTakenByNameAsTheFieldsAre) {
  ParameterSet params;
  ASSERT_TRUE(set_parameter(params, "control_delay_steps", 2.5));
  EXPECT_EQ(params.control_delay_steps, 2) << "to the nearest, ties to even, as the integer fields";
  ASSERT_TRUE(set_parameter(params, "bumpless_start", -1e12));
  EXPECT_EQ(params.bumpless_start, -2147483647 - 1);
  ASSERT_TRUE(set_parameter(params, "current_limit", 25));
  EXPECT_EQ(parameter_value(params, "current_limit"), 25);
  EXPECT_TRUE(is_parameter_name("move_acceleration"));
  EXPECT_EQ(parameter_name_hint("curent_limit"), "did you mean 'current_limit'?");
  EXPECT_EQ(model_option_near("Current_Limit"), "current_limit");
  EXPECT_EQ(model_option_near("current_limit"), std::nullopt);
  EXPECT_EQ(model_option_near("position_gain"), std::nullopt) << "only options are looked for";
}

// Option values set on a default set, and what the note about them says.
struct DescribeCase {
  std::vector<std::pair<const char*, double>> values;
  const char* note;
};

TEST(ParameterFields, DescribesTheOptionsThatTakeEffect) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const DescribeCase cases[] = {
      {{}, ""},
      {{{"current_limit", 25}, {"bumpless_start", 1}}, "model options: bumpless_start, current_limit 25 A"},
      {{{"bumpless_start", -3}, {"derivative_filter_s", 1e-4}, {"control_delay_steps", 2}},
       "model options: bumpless_start, derivative_filter_s 1e-04 s, control_delay_steps 2 steps"},
      {{{"control_delay_steps", 20000}}, "model options: control_delay_steps 10000 steps"},
      {{{"current_limit", -5}, {"derivative_filter_s", nan}, {"control_delay_steps", -3}}, ""},
      {{{"current_limit", 0.1 + 0.2}}, "model options: current_limit 0.30000000000000004 A"},
      {{{"move_velocity", 0.5}, {"move_acceleration", 20}},
       "model options: move_velocity 0.5 rad/s, move_acceleration 20 rad/s^2"},
      {{{"feedback_source", 1}, {"move_velocity", 10}, {"move_acceleration", 1000}},
       "model options: move_velocity 10 mm/s, move_acceleration 1000 mm/s^2"},
      {{{"move_velocity", 10}}, ""},
      {{{"move_velocity", 10}, {"move_acceleration", std::numeric_limits<double>::infinity()}}, ""},
  };
  for (const DescribeCase& c : cases) {
    ParameterSet params;
    for (const auto& [name, value] : c.values) ASSERT_TRUE(set_parameter(params, name, value)) << name;
    EXPECT_EQ(describe_model_options(params), c.note);
  }
}

TEST(ParameterFields, AWrittenFileNamesTheOptionsNotAtTheirDefaults) {
  EXPECT_EQ(format_parameter_text(ParameterSet{}).find("current_limit"), std::string::npos);
  const std::string plain = format_parameter_text(ParameterSet{});
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 22) << "a set without options is written as always";

  ParameterSet params;
  params.current_limit = -0.0;  // not the default's bits
  params.control_delay_steps = -4;
  params.move_acceleration = std::numeric_limits<double>::quiet_NaN();
  params.derivative_filter_s = 1e-300;
  const std::string text = format_parameter_text(params);
  EXPECT_EQ(text.substr(plain.size()),
            "derivative_filter_s\t-\t1e-300\r\ncurrent_limit\t-\t-0\r\ncontrol_delay_steps\t-\t-4\r\n"
            "move_acceleration\t-\tnan\r\n");
  EXPECT_EQ(format_parameter_text(parse_parameter_text(text)), text);
  EXPECT_TRUE(std::signbit(parse_parameter_text(text).current_limit));
  params.move_acceleration = 7;
  params.bumpless_start = 1;
  params.move_velocity = 0.1 + 0.2;
  EXPECT_EQ(parse_parameter_text(format_parameter_text(params)), params);
}

}  // namespace
}  // namespace stagesim
