// The fields by name: their descriptions are the README's parameter table,
// and every field set by name reads back by name.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <string>

#include "data_files/parameter_fields.h"

namespace stagesim {
namespace {

TEST(ParameterFields, DescriptionsAreTheReadmesParameterTable) {
  std::ifstream readme(STAGESIM_README, std::ios::binary);
  ASSERT_TRUE(readme) << STAGESIM_README;
  // | 12 | `position_gain` | real | | controller gain on the measured position |
  const std::regex row(R"(^\| (\d+) \| `(\w+)` \| (integer|real) \| ([^|]*?) ?\| (.*) \|\r?$)");
  const auto& descriptions = parameter_descriptions();
  ASSERT_EQ(descriptions.size(), 21u);
  std::size_t rows = 0;
  for (std::string line; std::getline(readme, line);) {
    std::smatch cells;
    if (!std::regex_match(line, cells, row)) continue;
    const std::size_t index = std::stoul(cells[1]) - 1;
    ASSERT_LT(index, descriptions.size()) << line;
    const ParameterDescription& d = descriptions[index];
    EXPECT_EQ(d.name, cells[2].str()) << line;
    EXPECT_EQ(d.integer, cells[3] == "integer") << line;
    EXPECT_EQ(d.unit, cells[4].str()) << line;
    EXPECT_EQ(d.meaning, cells[5].str()) << line;
    ++rows;
  }
  EXPECT_EQ(rows, 21u);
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

}  // namespace
}  // namespace stagesim
