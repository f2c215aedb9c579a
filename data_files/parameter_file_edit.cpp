#include "data_files/parameter_file_edit.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "data_files/file_io.h"
#include "data_files/number_text.h"
#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"

namespace stagesim {
namespace {

constexpr int VALUE_COLUMN = 2;

// Where the reader finds the characters of one line's value field: the byte
// offset of each character, CRs skipped as the reader skips them, up to the
// first NUL. Without a limit of 199, so that a long number is replaced whole.
struct ValueField {
  bool present = false;        // the line has a third column
  std::size_t start = 0;       // byte offset where the field starts
  std::vector<std::size_t> offsets;
  std::string text;
};

ValueField find_value_field(std::string_view bytes, int wanted_line) {
  ValueField field;
  int line = 0;
  int column = 0;
  bool ended = false;  // by a NUL
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char byte = bytes[i];
    if (byte == '\n') {
      if (line == wanted_line) break;
      ++line;
      column = 0;
      continue;
    }
    if (line != wanted_line) continue;
    if (byte == '\t') {
      if (column == VALUE_COLUMN) break;
      if (++column == VALUE_COLUMN) {
        field.present = true;
        field.start = i + 1;
      }
      continue;
    }
    if (column != VALUE_COLUMN || byte == '\r' || ended) continue;
    if (byte == '\0') {
      ended = true;
      continue;
    }
    field.offsets.push_back(i);
    field.text.push_back(byte);
  }
  return field;
}

std::uint64_t bits_of(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::string value_text(bool integer, double value) {
  return integer ? std::to_string(static_cast<std::int32_t>(value)) : format_shortest(value);
}

// The file's own line end, judged from its first one; CR LF when it has none.
std::string_view line_end_of(std::string_view bytes) {
  const std::size_t first = bytes.find('\n');
  return first != std::string_view::npos && (first == 0 || bytes[first - 1] != '\r') ? "\n" : "\r\n";
}

// The field's name and the line it is read from, for messages.
std::string line_and_name(int line, std::string_view name) {
  return "line " + std::to_string(line) + " (" + std::string(name) + ")";
}

std::optional<std::string> append_option_lines(std::string& edited,
                                               const std::vector<const ParameterDescription*>& options,
                                               const ParameterSet& changed) {
  if (options.empty()) return std::nullopt;
  const std::string_view line_end = line_end_of(edited);
  if (!edited.empty() && edited.back() != '\n') edited.append(edited.back() == '\r' ? "\n" : line_end);
  // Each new line is the file's next one: as many lines come before it as line feeds.
  int line = static_cast<int>(std::min<std::size_t>(std::count(edited.begin(), edited.end(), '\n'), INT32_MAX));
  for (const ParameterDescription* option : options) {
    const std::string needs = std::string(option->name) + " needs a line of its own, but the file's next line, " +
                              std::to_string(line) + ", is ";
    if (line >= ParameterGrid::LINES) {
      return needs + "past line " + std::to_string(ParameterGrid::LINES - 1) + ", the last that is read";
    }
    if (line < FIRST_MODEL_OPTION_LINE) {
      return needs + "before line " + std::to_string(FIRST_MODEL_OPTION_LINE) + ", where the options' lines start";
    }
    edited.append(option->name).append("\t").append(option->unit).append("\t");
    edited.append(value_text(option->integer, *parameter_value(changed, option->name))).append(line_end);
    ++line;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> edit_parameter_text(std::string_view original,
                                               const ParameterSet& changed, std::string& rewritten) {
  const auto grid = parameter_grid_of(original);
  const ParameterSet before = parameters_from_grid(*grid);
  const auto& fields = parameter_descriptions();

  // Each replacement as (first byte, bytes replaced, new text), in file order.
  struct Replacement {
    std::size_t at;
    std::size_t length;
    std::string text;
  };
  std::vector<Replacement> replacements;
  std::vector<const ParameterDescription*> appended;  // options no line names yet
  for (std::size_t index = 0; index < fields.size(); ++index) {
    const ParameterDescription& description = fields[index];
    const std::string_view name = description.name;
    const bool integer = description.integer;
    const double wanted = *parameter_value(changed, name);
    if (bits_of(wanted) == bits_of(*parameter_value(before, name))) continue;
    int line = static_cast<int>(index) + 1;
    if (description.model_option) {
      const std::optional<int> named = model_option_line(*grid, name);
      if (!named) {
        appended.push_back(&description);
        continue;
      }
      line = *named;
    }
    const std::string where = line_and_name(line, name);
    const ValueField field = find_value_field(original, line);
    if (!field.present) return where + " has no third column to hold its value";
    const PrefixSpan span = integer ? int_prefix_span(field.text) : real_prefix_span(field.text);
    Replacement replacement{field.start, 0, value_text(integer, wanted)};
    if (span.begin < span.end) {
      replacement.at = field.offsets[span.begin];
      replacement.length = field.offsets[span.end - 1] + 1 - replacement.at;
    } else if (span.begin < field.offsets.size()) {
      replacement.at = field.offsets[span.begin];
    } else if (!field.offsets.empty()) {
      replacement.at = field.offsets.back() + 1;
    }
    replacements.push_back(std::move(replacement));
  }
  // Option lines come in file order, but the 21 fields are found first.
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.at < b.at; });

  std::string edited;
  edited.reserve(original.size() + 32 * (replacements.size() + appended.size()));
  std::size_t copied = 0;
  for (const Replacement& replacement : replacements) {
    edited.append(original.substr(copied, replacement.at - copied)).append(replacement.text);
    copied = replacement.at + replacement.length;
  }
  edited.append(original.substr(copied));
  if (auto error = append_option_lines(edited, appended, changed)) return error;

  // The reader has the last word: a field's limit of 199 characters, text
  // after the number that would join it, a NaN's payload.
  const auto edited_grid = parameter_grid_of(edited);
  const ParameterSet after = parameters_from_grid(*edited_grid);
  for (std::size_t index = 0; index < fields.size(); ++index) {
    const auto& [name, integer, unit, meaning, model_option] = fields[index];
    const double wanted = *parameter_value(changed, name);
    const double read = *parameter_value(after, name);
    if (bits_of(wanted) != bits_of(read)) {
      const std::optional<int> line =
          model_option ? model_option_line(*edited_grid, name) : std::optional<int>(static_cast<int>(index) + 1);
      return (line ? line_and_name(*line, name) : std::string(name)) + " cannot hold " +
             value_text(integer, wanted) + ": the field would read back as " + value_text(integer, read);
    }
  }
  rewritten = std::move(edited);
  return std::nullopt;
}

std::optional<std::string> edit_parameter_file(const std::filesystem::path& source,
                                               const ParameterSet& changed, std::string& edited) {
  errno = 0;
  std::string original;
  {
    const FileHandle in = open_binary_file(source, "rb");
    if (!in) return "cannot read " + display_path(source) + ": " + describe_open_failure(errno);
    char chunk[65536];
    while (true) {
      const std::size_t got = std::fread(chunk, 1, sizeof chunk, in.get());
      original.append(chunk, got);
      if (got < sizeof chunk) break;
    }
    if (std::ferror(in.get())) {
      return "cannot read " + display_path(source) + ": " + describe_errno(errno != 0 ? errno : EIO);
    }
  }
  if (auto error = edit_parameter_text(original, changed, edited)) {
    return "cannot write the values into " + display_path(source) + ": " + *error;
  }
  return std::nullopt;
}

std::optional<std::string> write_edited_parameter_file(const std::filesystem::path& source,
                                                       const ParameterSet& changed,
                                                       const std::filesystem::path& target) {
  std::string edited;
  if (auto error = edit_parameter_file(source, changed, edited)) return error;
  return replace_file_bytes(target, edited);
}

}  // namespace stagesim
