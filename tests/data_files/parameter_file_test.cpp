#include "data_files/parameter_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/stage_fixtures.h"

namespace stagesim {
namespace {

using testing::TemporaryFolder;

// A parameter file whose lines 1 to 21 hold the given third fields.
std::string parameter_text(const std::vector<std::string>& values, const std::string& line_end) {
  std::string text = "name\tunit\tvalue" + line_end;
  for (std::size_t i = 0; i < values.size(); ++i) {
    text += "p" + std::to_string(i + 1) + "\t-\t" + values[i] + line_end;
  }
  return text;
}

const std::vector<std::string> BASE_VALUES = {
    "0",    "0.000628318530717958", "0.0005", "0.08", "0.02", "10.0", "1.0",
    "500.0", "0.005",               "5.0",    "10000.0", "22.0", "0.1", "0.25",
    "1.0",  "0.5",                  "1.0",    "-0.5",    "1e-05", "10000", "10"};

// The golden base stage, with the three values that are 0 there made distinct.
ParameterSet base_parameters() {
  ParameterSet p = testing::base_stage();
  p.current_offset = 0.25;
  p.initial_nut_velocity = 0.5;
  p.initial_stage_velocity = -0.5;
  return p;
}

TEST(ParameterFile, ReadsEveryFieldFromTheThirdColumnOfItsLine) {
  EXPECT_EQ(parse_parameter_text(parameter_text(BASE_VALUES, "\n")), base_parameters());
}

TEST(ParameterFile, CrLfAndLfLineEndsReadTheSame) {
  EXPECT_EQ(parse_parameter_text(parameter_text(BASE_VALUES, "\r\n")), base_parameters());
  EXPECT_EQ(parse_parameter_text(parameter_text(BASE_VALUES, "\r\r\n")), base_parameters());
}

// One line of the file replaced by raw text; the field it should give.
struct LineCase {
  const char* what;
  int line;
  std::string raw_line;
  double expected_real;
};

double real_field(const ParameterSet& p, int line) {
  switch (line) {
    case 2: return p.angle_resolution;
    case 12: return p.position_gain;
    case 14: return p.current_offset;
    default: return p.time_step;
  }
}

TEST(ParameterFile, FieldRules) {
  const std::string long_digits(250, '1');
  const LineCase cases[] = {
      {"exponent", 19, "time_step\ts\t1e-3", 0.001},
      {"leading spaces and a unit", 12, "gain\t-\t  2.5 mm", 2.5},
      {"letters only", 12, "gain\t-\tabc", 0},
      {"value in the second column only", 12, "gain\t22.0", 0},
      {"value in the second column, empty third", 12, "gain\t22.0\t", 0},
      {"empty line", 12, "", 0},
      {"later columns ignored", 12, "gain\t-\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12", 3},
      {"a NUL ends the field as a C string", 14, std::string("offset\t-\t1.5\0" "99", 16), 1.5},
      {"over-long field keeps its first 199 characters", 2,
       "res\t-\t0." + long_digits, std::stod("0." + std::string(197, '1'))},
      {"Shift-JIS in the ignored columns", 14, "\x93\x64\x97\xAC\t\x83\x41\t0.75", 0.75},
  };
  for (const LineCase& c : cases) {
    std::string text = "name\tunit\tvalue\n";
    for (int line = 1; line <= 21; ++line) {
      text += (line == c.line ? c.raw_line : "x\t-\t" + BASE_VALUES[line - 1]) + "\n";
    }
    EXPECT_EQ(real_field(parse_parameter_text(text), c.line), c.expected_real) << c.what;
  }
}

TEST(ParameterFile, LinesAfterTheTwentyFirstAreIgnored) {
  std::string text = parameter_text(BASE_VALUES, "\n");
  for (int line = 22; line < 150; ++line) text += "extra\t-\t99\t" + std::string(300, 'x') + "\n";
  EXPECT_EQ(parse_parameter_text(text), base_parameters());
}

// Nothing past the first MiB counts, to its last byte, whether the bytes
// come whole or from a file.
TEST(ParameterFile, NothingPastTheFirstMebibyteCounts) {
  const std::string values = parameter_text(BASE_VALUES, "\n").substr(std::string("name\tunit\tvalue\n").size());
  const std::size_t through_last_value = values.size() - 1;  // its line end left out
  ParameterSet cut = base_parameters();
  cut.output_interval = 1;  // of "10", only the "1" is within the limit
  struct Case {
    const char* what;
    std::size_t line_0_bytes;
    ParameterSet expected;
  };
  const Case cases[] = {
      {"the values end the first MiB", PARAMETER_READ_LIMIT_BYTES - 1 - values.size(), base_parameters()},
      {"the last value's last digit is past it", PARAMETER_READ_LIMIT_BYTES - through_last_value, cut},
      {"line 0 fills it", PARAMETER_READ_LIMIT_BYTES, ParameterSet{}},
  };
  TemporaryFolder folder;
  for (const Case& c : cases) {
    const std::string text = std::string(c.line_0_bytes, 'x') + "\n" + values;
    EXPECT_EQ(parse_parameter_text(text), c.expected) << c.what;
    testing::write_whole_file(folder.path() / "IN_FM.txt", text);
    ParameterSet loaded;
    ASSERT_EQ(load_parameter_file(folder.path() / "IN_FM.txt", loaded), std::nullopt);
    EXPECT_EQ(loaded, c.expected) << c.what;
  }
}

// A reader stops where more cannot count: after line 99 or the first MiB.
TEST(ParameterFile, TheSplitterIsFullAfterLine99OrTheFirstMebibyte) {
  auto grid = std::make_unique<ParameterGrid>();
  ParameterGridSplitter lines(*grid);
  lines.feed(std::string(ParameterGrid::LINES - 1, '\n'));
  EXPECT_FALSE(lines.full()) << "line 99 has begun";
  lines.feed("\n");
  EXPECT_TRUE(lines.full()) << "line 99 has ended";

  ParameterGridSplitter bytes(*grid);
  bytes.feed(std::string(PARAMETER_READ_LIMIT_BYTES - 1, 'x'));
  EXPECT_FALSE(bytes.full());
  bytes.feed("xx");
  EXPECT_TRUE(bytes.full());
}

TEST(ParameterFile, AFileThatStopsEarlyLeavesTheRestZero) {
  // Stops inside line 20 with no final line end; line 21 never comes.
  std::string text = parameter_text(BASE_VALUES, "\n");
  text = text.substr(0, text.find("p20\t-\t10000") + std::string("p20\t-\t100").size());
  ParameterSet expected = base_parameters();
  expected.step_count = 100;
  expected.output_interval = 0;
  EXPECT_EQ(parse_parameter_text(text), expected);
  EXPECT_EQ(parse_parameter_text(""), ParameterSet{});
}

TEST(ParameterFile, IntegersReadAsAtoiDoes) {
  std::vector<std::string> values = BASE_VALUES;
  values[0] = "2";
  values[19] = "12.7e3";
  values[20] = "-3";
  const ParameterSet p = parse_parameter_text(parameter_text(values, "\n"));
  EXPECT_EQ(p.feedback_source, 2);
  EXPECT_EQ(p.step_count, 12);
  EXPECT_EQ(p.output_interval, -3);
}

TEST(ParameterFile, LoadsAFileAndReportsOneThatCannotBeRead) {
  TemporaryFolder folder;
  const auto path = folder.path() / "IN_FM.txt";
  testing::write_whole_file(path, parameter_text(BASE_VALUES, "\r\n"));
  ParameterSet params;
  EXPECT_EQ(load_parameter_file(path, params), std::nullopt);
  EXPECT_EQ(params, base_parameters());

  const auto missing = folder.path() / "missing.txt";
  const auto error = load_parameter_file(missing, params);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("cannot read"), std::string::npos) << *error;
  EXPECT_NE(error->find("missing.txt"), std::string::npos) << *error;
  EXPECT_EQ(error->find('\n'), std::string::npos);
  EXPECT_EQ(params, base_parameters()) << "a failed load leaves the record as it was";
}

TEST(ParameterFile, AFolderInPlaceOfTheFileIsReported) {
  TemporaryFolder folder;
  ParameterSet params;
  EXPECT_TRUE(load_parameter_file(folder.path(), params).has_value());
}

}  // namespace
}  // namespace stagesim
