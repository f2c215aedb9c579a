#include "data_files/parameter_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data_files/file_io.h"
#include "data_files/parameter_fields.h"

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

TEST(ParameterFile, LinesAfterTheTwentyFirstThatNameNoOptionAreIgnored) {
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

// Lines of filler, each naming nothing.
std::string filler_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "note\t-\t1\n";
  return lines;
}

// Lines from 22 on, and the value the file then gives one option.
struct OptionCase {
  const char* what;
  std::string later_lines;
  const char* name;
  double expected;
};

TEST(ParameterFile, ModelOptionLines) {
  const OptionCase cases[] = {
      {"on line 22", "current_limit\tA\t25\n", "current_limit", 25},
      {"on line 99, the last read", filler_lines(77) + "current_limit\tA\t25\n", "current_limit", 25},
      {"on line 100, never read", filler_lines(78) + "current_limit\tA\t25\n", "current_limit", 0},
      {"the first line of a name counts", "current_limit\tA\t25\nnote\nderivative_filter_s\ts\t1e-4\ncurrent_limit\tA\t7\n",
       "current_limit", 25},
      {"the first counts even when it holds no number", "current_limit\tA\t\ncurrent_limit\tA\t7\n", "current_limit", 0},
      {"no third column is 0", "current_limit\t25\n", "current_limit", 0},
      {"a CR inside the name is dropped as everywhere", "current_\r_limit\tA\t25\r\ncurrent\r_limit\tA\t3\r\n",
       "current_limit", 3},
      {"a NUL ends the name", std::string("move_velocity\0 of the nut\t-\t12.5\n", 33), "move_velocity", 12.5},
      {"case counts", "Current_limit\tA\t25\n", "current_limit", 0},
      {"a space after the name counts", "current_limit \tA\t25\n", "current_limit", 0},
      {"a space before the name counts", " current_limit\tA\t25\n", "current_limit", 0},
      {"the value read as atof reads it", "move_acceleration\t-\t  2.5e3 mm/s^2\n", "move_acceleration", 2500},
      {"hexadecimal and inf as atof", "derivative_filter_s\ts\t0x1p-10\nmove_velocity\t-\t-inf\n", "derivative_filter_s",
       0x1p-10},
      {"an integer option read as atoi reads it", "control_delay_steps\tsteps\t 3.9e2\n", "control_delay_steps", 3},
      {"integers saturate", "bumpless_start\t\t-99999999999\n", "bumpless_start", -2147483648.0},
      {"one of the 21 names there is no option", "position_gain\t-\t5\n", "position_gain", 22},
  };
  for (const OptionCase& c : cases) {
    const ParameterSet read = parse_parameter_text(parameter_text(BASE_VALUES, "\n") + c.later_lines);
    EXPECT_EQ(parameter_value(read, c.name), c.expected) << c.what;
    // Whatever the option lines say, the 21 are those of lines 1 to 21.
    ParameterSet fields_only = read;
    for (const ParameterDescription& d : parameter_descriptions()) {
      if (d.model_option) set_parameter(fields_only, d.name, 0);
    }
    EXPECT_EQ(fields_only, base_parameters()) << c.what;
  }
}

TEST(ParameterFile, LinesZeroToTwentyOneNeverNameAnOption) {
  std::vector<std::string> values = BASE_VALUES;
  std::string text = "current_limit\tA\t25\n";
  for (std::size_t i = 0; i < values.size(); ++i) text += "bumpless_start\t-\t" + values[i] + "\n";
  const ParameterSet read = parse_parameter_text(text);
  EXPECT_EQ(read.current_limit, 0);
  EXPECT_EQ(read.bumpless_start, 0);
  EXPECT_EQ(read.output_interval, 10) << "line 21 is output_interval's whatever it is called";
}

// Lines from 22 on, and what the author is told about them.
struct WarningCase {
  const char* what;
  std::string later_lines;
  std::vector<std::string> warnings;
};

TEST(ParameterFile, WarnsOfAnOptionNamedTwiceAndOfANameMissedBySlips) {
  const WarningCase cases[] = {
      {"every option once", "bumpless_start\t\t1\nderivative_filter_s\ts\t1e-4\ncurrent_limit\tA\t25\n"
                            "control_delay_steps\tsteps\t2\nmove_velocity\t-\t1\nmove_acceleration\t-\t10\n",
       {}},
      {"named twice", "current_limit\tA\t25\nnote\ncurrent_limit\tA\t30\n",
       {"current_limit is named on lines 22 and 24; line 22, the first, counts"}},
      {"named three times, once told",
       "bumpless_start\t\t1\nbumpless_start\t\t0\n" + filler_lines(5) + "bumpless_start\n",
       {"bumpless_start is named on lines 22, 23 and 29; line 22, the first, counts"}},
      {"a letter left out", "curent_limit\tA\t25\n",
       {"line 22: 'curent_limit' is no model option (names count byte for byte); did you mean 'current_limit'?"}},
      {"two letters swapped, case and a space",
       "note\nBumpless_Start\t\t1\ncontrol_delay_stpes\t\t1\nmove_velocity \t-\t1\n",
       {"line 23: 'Bumpless_Start' is no model option (names count byte for byte); did you mean 'bumpless_start'?",
        "line 24: 'control_delay_stpes' is no model option (names count byte for byte); did you mean "
        "'control_delay_steps'?",
        "line 25: 'move_velocity ' is no model option (names count byte for byte); did you mean 'move_velocity'?"}},
      {"bytes that are no ASCII are shown as hex", "current_limit\x81\x40\tA\t25\n",
       {"line 22: 'current_limit\\x81@' is no model option (names count byte for byte); did you mean "
        "'current_limit'?"}},
      {"three slips are another name", "curr_limit\tA\t25\nmove_velocityxyz\nnote\n", {}},
      {"the 21 names are no slip of an option", "position_gain\t-\t1\ntime_step\n", {}},
      {"lines past 99 are not read", filler_lines(78) + "curent_limit\ncurrent_limit\n", {}},
      {"in the file's order", "current_limit\tA\t1\ncurrent_lmit\ncurrent_limit\n",
       {"line 23: 'current_lmit' is no model option (names count byte for byte); did you mean 'current_limit'?",
        "current_limit is named on lines 22 and 24; line 22, the first, counts"}},
  };
  for (const WarningCase& c : cases) {
    auto grid = std::make_unique<ParameterGrid>();
    ParameterGridSplitter(*grid).feed(parameter_text(BASE_VALUES, "\n") + c.later_lines);
    EXPECT_EQ(model_option_warnings(*grid), c.warnings) << c.what;
  }
  // Lines 0 to 21 never name an option, so they never miss one either.
  auto grid = std::make_unique<ParameterGrid>();
  ParameterGridSplitter(*grid).feed("curent_limit\nbumpless_start\nbumpless_start\n");
  EXPECT_EQ(model_option_warnings(*grid), std::vector<std::string>{});
}

TEST(ParameterFile, LoadingGivesTheWarningsAfterTheFilesName) {
  TemporaryFolder folder;
  const auto path = folder.path() / "IN_FM.txt";
  testing::write_whole_file(path, parameter_text(BASE_VALUES, "\r\n") + "current_limit\tA\t25\r\ncurent_limit\r\n");
  ParameterSet params;
  std::vector<std::string> warnings = {"from before"};
  ASSERT_EQ(load_parameter_file(path, params, &warnings), std::nullopt);
  EXPECT_EQ(params.current_limit, 25);
  EXPECT_EQ(warnings, std::vector<std::string>{display_path(path) +
                                               ": line 23: 'curent_limit' is no model option (names count byte "
                                               "for byte); did you mean 'current_limit'?"});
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
