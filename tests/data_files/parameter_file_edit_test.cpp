#include "data_files/parameter_file_edit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "data_files/file_io.h"
#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
#include "tests/support/child_process.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace stagesim {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  return testing::read_whole_file(fs::path(STAGESIM_FIXTURES_DIR) / "golden" / name / "IN_FM.txt");
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One field set to a new value: the file must change in that field's number
// alone, from old_text to new_text.
struct EditCase {
  const char* what;
  const char* fixture;
  const char* name;
  double value;
  std::string old_text;
  std::string new_text;
};

TEST(ParameterFileEdit, ReplacesOnlyTheNumberOfTheChangedField) {
  const EditCase cases[] = {
      {"unit after the number, leading spaces", "awkward_fields", "position_gain", 0.5,
       "\t  22.0 A/rad\r\n", "\t  0.5 A/rad\r\n"},
      {"text after a NUL stays", "awkward_fields", "current_offset", -2.5,
       std::string("\t0.01\0" "99\r\n", 9), std::string("\t-2.5\0" "99\r\n", 9)},
      {"integer with text after it", "awkward_fields", "step_count", 1200, "\t  300steps\r\n",
       "\t  1200steps\r\n"},
      {"a '+' sign is part of the number", "awkward_fields", "output_interval", 7, "\t+3\r\n",
       "\t7\r\n"},
      {"exponent form with a unit", "awkward_fields", "time_step", 2e-6, "\t1e-5 s\r\n",
       "\t2e-06 s\r\n"},
      {"field longer than the reader keeps", "awkward_fields", "stage_mass", 0.25, "\t0.005 xxx",
       "\t0.25 xxx"},
      {"LF file, Shift-JIS after, seventeen digits", "mixed_0", "velocity_gain", 0.1 + 0.2,
       "\t0.050740049392635135 mm\t", "\t0.30000000000000004 mm\t"},
      {"the sign of zero counts", "mixed_1", "initial_stage_velocity", -0.0, "\t0.0\t", "\t-0\t"},
  };
  for (const EditCase& c : cases) {
    const std::string original = fixture(c.fixture);
    ParameterSet changed = parse_parameter_text(original);
    ASSERT_TRUE(set_parameter(changed, c.name, c.value));

    std::string edited;
    const auto error = edit_parameter_text(original, changed, edited);
    ASSERT_EQ(error, std::nullopt) << c.what << ": " << *error;

    // The field's line is found by its name at the start of the line.
    const std::size_t line = original.find(std::string("\n") + c.name + "\t");
    const std::size_t at = original.find(c.old_text, line);
    ASSERT_NE(at, std::string::npos) << c.what;
    std::string expected = original;
    expected.replace(at, c.old_text.size(), c.new_text);
    EXPECT_EQ(edited, expected) << c.what;

    const ParameterSet read_back = parse_parameter_text(edited);
    EXPECT_TRUE(same_bits(*parameter_value(read_back, c.name), c.value)) << c.what;
    EXPECT_EQ(format_parameter_text(read_back), format_parameter_text(changed)) << c.what;
  }
}

TEST(ParameterFileEdit, UnchangedValuesKeepTheirTextAndSeveralChangeAtOnce) {
  const std::string original =
      testing::read_whole_file(fs::path(STAGESIM_EXAMPLES_DIR) / "IN_FM.txt");
  const ParameterSet params = parse_parameter_text(original);
  std::string edited;
  ASSERT_EQ(edit_parameter_text(original, params, edited), std::nullopt);
  EXPECT_EQ(edited, original) << "\"20.0\" stays although the shortest form would be \"20\"";

  ParameterSet tuned = params;
  tuned.position_gain = 123.456789012345;
  tuned.velocity_gain = 1.0 / 3.0;
  tuned.friction_force = 2;
  ASSERT_EQ(edit_parameter_text(original, tuned, edited), std::nullopt);
  std::string expected = original;
  for (const auto& [old_text, new_text] :
       {std::pair{"A/rad\t20.0\t", "A/rad\t123.456789012345\t"},
        std::pair{"A s/rad\t0.08\t", "A s/rad\t0.3333333333333333\t"},
        std::pair{"N\t4.0\t", "N\t2\t"}}) {
    const std::size_t at = expected.find(old_text);
    ASSERT_NE(at, std::string::npos) << old_text;
    expected.replace(at, std::strlen(old_text), new_text);
  }
  EXPECT_EQ(edited, expected);
  EXPECT_EQ(parse_parameter_text(edited), tuned);
}

// A file the edit must refuse, and the words its message must hold.
struct RefusalCase {
  const char* what;
  int line;
  std::string raw_line;  // replaces that line of the example
  double value;          // written into the field of that line
  const char* reason;
};

TEST(ParameterFileEdit, RefusesValuesTheFieldCannotHold) {
  const std::string example =
      testing::read_whole_file(fs::path(STAGESIM_EXAMPLES_DIR) / "IN_FM.txt");
  const RefusalCase cases[] = {
      {"no third column", 12, "position_gain\t20.0", 5, "line 12 (position_gain) has no third column"},
      {"a short file", 21, "", 5, "line 21 (output_interval) has no third column"},
      {"text after the number would join it", 12, "position_gain\t-\t2.5.5", 3,
       "line 12 (position_gain) cannot hold 3: the field would read back as 3.5"},
      {"beyond the 199 characters the reader keeps", 13,
       "velocity_gain\t-\t" + std::string(190, ' ') + "0.08", 0.123456789,
       "line 13 (velocity_gain) cannot hold 0.123456789"},
      {"a NaN's payload", 10, "friction_force\tN\t4.0",
       std::bit_cast<double>(std::uint64_t{0x7FF8000000000001}), "line 10 (friction_force) cannot hold nan"},
  };
  for (const RefusalCase& c : cases) {
    std::string original;
    std::size_t start = 0;
    for (int line = 0; line <= 21; ++line) {
      const std::size_t end = example.find('\n', start) + 1;
      if (line == c.line) {
        if (!c.raw_line.empty()) original += c.raw_line + "\r\n";
      } else {
        original += example.substr(start, end - start);
      }
      start = end;
    }
    ParameterSet changed = parse_parameter_text(original);
    ASSERT_TRUE(set_parameter(changed, parameter_names()[c.line - 1], c.value));
    std::string edited = "untouched";
    const auto error = edit_parameter_text(original, changed, edited);
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_NE(error->find(c.reason), std::string::npos) << c.what << ": " << *error;
    EXPECT_EQ(error->find('\n'), std::string::npos) << c.what;
    EXPECT_EQ(edited, "untouched") << c.what;
  }
}

// The example with its CR LF line ends, or with LF ones, without its final line end, and lines after it.
std::string example_file(const std::string& line_end, bool final_line_end, const std::string& later_lines = "") {
  std::string text = testing::read_whole_file(fs::path(STAGESIM_EXAMPLES_DIR) / "IN_FM.txt");
  if (line_end == "\n") {
    std::string lf;
    for (const char c : text) {
      if (c != '\r') lf += c;
    }
    text = lf;
  }
  text += later_lines;
  if (!final_line_end) text.erase(text.size() - line_end.size());
  return text;
}

// Option values written into a file: what the file then is.
struct OptionEditCase {
  const char* what;
  std::string original;
  std::vector<std::pair<const char*, double>> values;
  std::string edited;
};

TEST(ParameterFileEdit, AnOptionGoesIntoItsLineOrANewLineAfterTheLast) {
  const std::string crlf = example_file("\r\n", true);
  const std::string lf = example_file("\n", true);
  const std::string limit_lines = "current_limit\tA\t 25 A\r\nnote\r\ncurrent_limit\tA\t7\r\n";
  const OptionEditCase cases[] = {
      {"replaced in the first line of its name, unit kept", crlf + limit_lines, {{"current_limit", 30.5}},
       crlf + "current_limit\tA\t 30.5 A\r\nnote\r\ncurrent_limit\tA\t7\r\n"},
      {"a CR LF file gets a CR LF line", crlf, {{"bumpless_start", 1}}, crlf + "bumpless_start\t\t1\r\n"},
      {"an LF file gets an LF line", lf, {{"current_limit", 25}}, lf + "current_limit\tA\t25\n"},
      {"a missing final line end comes first", example_file("\r\n", false), {{"control_delay_steps", 2.4}},
       crlf + "control_delay_steps\tsteps\t2\r\n"},
      {"an LF file's missing line end", example_file("\n", false), {{"move_velocity", 0.1 + 0.2}},
       lf + "move_velocity\t(rad or mm)/s\t0.30000000000000004\n"},
      {"a last line ending in CR alone gets its LF", crlf + "note\r", {{"current_limit", 25}},
       crlf + "note\r\ncurrent_limit\tA\t25\r\n"},
      {"a file of one line has its line end", "one line only\n" + std::string(21, '\n'), {{"bumpless_start", 1}},
       "one line only\n" + std::string(21, '\n') + "bumpless_start\t\t1\n"},
      {"several at once, replaced and added, with a field of the 21",
       crlf + "move_velocity\t-\t1\r\n",
       {{"move_acceleration", 1e3}, {"position_gain", 2}, {"move_velocity", 2}, {"derivative_filter_s", 1e-4}},
       [&] {
         std::string text = crlf + "move_velocity\t-\t2\r\n" + "derivative_filter_s\ts\t1e-04\r\n" +
                            "move_acceleration\t(rad or mm)/s^2\t1000\r\n";
         text.replace(text.find("A/rad\t20.0\t"), 11, "A/rad\t2\t");
         return text;
       }()},
      {"back to the default in its line, not removed", crlf + limit_lines, {{"current_limit", 0}},
       crlf + "current_limit\tA\t 0 A\r\nnote\r\ncurrent_limit\tA\t7\r\n"},
      {"a line 99 is the last there can be", crlf + std::string(77, '\n'), {{"current_limit", 25}},
       crlf + std::string(77, '\n') + "current_limit\tA\t25\r\n"},
  };
  for (const OptionEditCase& c : cases) {
    ParameterSet changed = parse_parameter_text(c.original);
    for (const auto& [name, value] : c.values) ASSERT_TRUE(set_parameter(changed, name, value)) << c.what;
    std::string edited;
    const auto error = edit_parameter_text(c.original, changed, edited);
    ASSERT_EQ(error, std::nullopt) << c.what << ": " << *error;
    EXPECT_EQ(edited, c.edited) << c.what;
    EXPECT_EQ(parse_parameter_text(edited), changed) << c.what;
  }
}

TEST(ParameterFileEdit, RefusesAnOptionItCannotWrite) {
  const std::string crlf = example_file("\r\n", true);
  const OptionEditCase cases[] = {
      {"the new line would be line 100", crlf + std::string(78, '\n'), {{"current_limit", 25}},
       "current_limit needs a line of its own, but the file's next line, 100, is past line 99, the last that is read"},
      {"the second new line would be line 100", crlf + std::string(77, '\n'),
       {{"current_limit", 25}, {"control_delay_steps", 1}},
       "control_delay_steps needs a line of its own, but the file's next line, 100, is past line 99"},
      {"a name on line 100 is no line of it", crlf + std::string(78, '\n') + "current_limit\tA\t9\r\n",
       {{"current_limit", 25}}, "current_limit needs a line of its own, but the file's next line, 101, is past line 99"},
      {"a file too short to reach line 22", "name\tunit\tvalue\r\n", {{"bumpless_start", 1}},
       "bumpless_start needs a line of its own, but the file's next line, 1, is before line 22"},
      {"its line has no third column", crlf + "current_limit\tA\r\n", {{"current_limit", 25}},
       "line 22 (current_limit) has no third column to hold its value"},
      {"text after the number would join it", crlf + "note\r\ncurrent_limit\tA\t25.5.5\r\n", {{"current_limit", 3}},
       "line 23 (current_limit) cannot hold 3: the field would read back as 3.5"},
      {"a NaN's payload", crlf, {{"current_limit", std::bit_cast<double>(std::uint64_t{0x7FF8000000000001})}},
       "line 22 (current_limit) cannot hold nan"},
  };
  for (const OptionEditCase& c : cases) {
    ParameterSet changed = parse_parameter_text(c.original);
    for (const auto& [name, value] : c.values) ASSERT_TRUE(set_parameter(changed, name, value)) << c.what;
    std::string edited = "untouched";
    const auto error = edit_parameter_text(c.original, changed, edited);
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_NE(error->find(c.edited), std::string::npos) << c.what << ": " << *error;
    EXPECT_EQ(error->find('\n'), std::string::npos) << c.what;
    EXPECT_EQ(edited, "untouched") << c.what;
  }
}

TEST(ParameterFileEdit, WritesTheFileAndCreatesNothingWhenTheSourceCannotBeRead) {
  testing::TemporaryFolder folder;
  const fs::path source = fs::path(STAGESIM_FIXTURES_DIR) / "golden" / "mixed_1" / "IN_FM.txt";
  ParameterSet tuned;
  ASSERT_EQ(load_parameter_file(source, tuned), std::nullopt);
  tuned.position_gain = 40;
  const fs::path target = folder.path() / "TUNED.txt";
  ASSERT_EQ(write_edited_parameter_file(source, tuned, target), std::nullopt);
  ParameterSet read_back;
  ASSERT_EQ(load_parameter_file(target, read_back), std::nullopt);
  EXPECT_EQ(read_back, tuned);
  EXPECT_EQ(fs::file_size(target), fs::file_size(source) - std::string("11.576535162110480").size() + 2);

  const fs::path missing_target = folder.path() / "never.txt";
  const auto error = write_edited_parameter_file(folder.path() / "missing.txt", tuned, missing_target);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("missing.txt"), std::string::npos) << *error;
  EXPECT_FALSE(fs::exists(missing_target));
}

#ifndef _WIN32
// A file-size limit makes the write itself fail, as a full disk does.
TEST(ParameterFileEdit, AFileEditedInPlaceIsAsItWasWhenTheWriteFails) {
  testing::TemporaryFolder folder;
  const fs::path params = folder.path() / "IN_FM.txt";
  fs::copy_file(fs::path(STAGESIM_FIXTURES_DIR) / "golden" / "mixed_1" / "IN_FM.txt", params);
  const std::string before = testing::read_whole_file(params);
  ParameterSet tuned;
  ASSERT_EQ(load_parameter_file(params, tuned), std::nullopt);
  tuned.position_gain = 40;

  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit small{before.size() / 2, limit.rlim_max};
  const auto default_action = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto error = write_edited_parameter_file(params, tuned, params);
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, default_action);

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("cannot write " + display_path(params) + ": ", 0), 0u) << *error;
  EXPECT_EQ(testing::read_whole_file(params), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}
#endif

}  // namespace
}  // namespace stagesim
