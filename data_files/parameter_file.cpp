#include "data_files/parameter_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <utility>

#include "data_files/file_io.h"
#include "data_files/number_text.h"
#include "data_files/parameter_fields.h"

namespace stagesim {

std::string_view ParameterGrid::field(int column, int line) const {
  const char* start = cells.data() + column * (LINES * FIELD_SIZE) + line * FIELD_SIZE;
  // The last byte of a cell is never written, so a terminator is always found.
  return std::string_view(start, std::strlen(start));
}

void ParameterGridSplitter::feed(std::string_view bytes) {
  constexpr int last_position = ParameterGrid::FIELD_SIZE - 1;
  bytes = bytes.substr(0, PARAMETER_READ_LIMIT_BYTES - std::min(fed_bytes_, PARAMETER_READ_LIMIT_BYTES));
  fed_bytes_ += bytes.size();
  for (const char byte : bytes) {
    if (line_ >= ParameterGrid::LINES) break;
    switch (byte) {
      case '\n':
        ++line_;
        column_ = 0;
        position_ = 0;
        break;
      case '\t':
        ++column_;
        position_ = 0;
        break;
      case '\r':
        break;
      default:
        if (column_ < ParameterGrid::COLUMNS && line_ < ParameterGrid::LINES &&
            position_ < last_position) {
          grid_.cells[column_ * (ParameterGrid::LINES * ParameterGrid::FIELD_SIZE) +
                      line_ * ParameterGrid::FIELD_SIZE + position_] = byte;
        }
        // Saturate rather than count on: a huge line must not overflow the counter.
        if (position_ < last_position) ++position_;
        break;
    }
    if (line_ > ParameterGrid::LINES) line_ = ParameterGrid::LINES;
    if (column_ > ParameterGrid::COLUMNS) column_ = ParameterGrid::COLUMNS;
  }
}

ParameterSet parameters_from_grid(const ParameterGrid& grid) {
  constexpr int value_column = 2;
  auto real = [&](int line) { return parse_real_prefix(grid.field(value_column, line)); };
  auto integer = [&](int line) { return parse_int_prefix(grid.field(value_column, line)); };
  ParameterSet params;
  params.feedback_source = integer(1);
  params.angle_resolution = real(2);
  params.stage_resolution = real(3);
  params.rotary_inertia_a = real(4);
  params.rotary_inertia_b = real(5);
  params.screw_lead = real(6);
  params.rotary_damping = real(7);
  params.torque_constant = real(8);
  params.stage_mass = real(9);
  params.friction_force = real(10);
  params.coupling_stiffness = real(11);
  params.position_gain = real(12);
  params.velocity_gain = real(13);
  params.current_offset = real(14);
  params.initial_nut_position = real(15);
  params.initial_nut_velocity = real(16);
  params.initial_stage_position = real(17);
  params.initial_stage_velocity = real(18);
  params.time_step = real(19);
  params.step_count = integer(20);
  params.output_interval = integer(21);
  for (const ParameterDescription& option : parameter_descriptions()) {
    if (!option.model_option) continue;
    const std::optional<int> line = model_option_line(grid, option.name);
    if (!line) continue;
    // Set as a number: an integer option's int survives the double exactly.
    set_parameter(params, option.name, option.integer ? integer(*line) : real(*line));
  }
  return params;
}

std::optional<int> model_option_line(const ParameterGrid& grid, std::string_view name) {
  for (int line = FIRST_MODEL_OPTION_LINE; line < ParameterGrid::LINES; ++line) {
    if (grid.field(0, line) == name) return line;
  }
  return std::nullopt;
}

namespace {

// Column 0 may hold any bytes: those that are no printable ASCII are shown as \xHH.
std::string quoted_text(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      quoted += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      quoted += hex;
    }
  }
  return quoted + "'";
}

}  // namespace

std::vector<std::string> model_option_warnings(const ParameterGrid& grid) {
  // Each warning with the line it is found at, so that they come in the file's order.
  std::vector<std::pair<int, std::string>> found;
  for (const ParameterDescription& option : parameter_descriptions()) {
    if (!option.model_option) continue;
    std::vector<int> lines;
    for (int line = FIRST_MODEL_OPTION_LINE; line < ParameterGrid::LINES; ++line) {
      if (grid.field(0, line) == option.name) lines.push_back(line);
    }
    if (lines.size() < 2) continue;
    std::string listed;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      listed += (i == 0 ? "" : i + 1 == lines.size() ? " and " : ", ") + std::to_string(lines[i]);
    }
    found.emplace_back(lines[1], std::string(option.name) + " is named on lines " + listed + "; line " +
                                     std::to_string(lines[0]) + ", the first, counts");
  }
  for (int line = FIRST_MODEL_OPTION_LINE; line < ParameterGrid::LINES; ++line) {
    const std::string_view text = grid.field(0, line);
    if (const auto near = model_option_near(text)) {
      found.emplace_back(line, "line " + std::to_string(line) + ": " + quoted_text(text) +
                                   " is no model option (names count byte for byte); did you mean '" +
                                   std::string(*near) + "'?");
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> warnings;
  for (auto& [line, warning] : found) warnings.push_back(std::move(warning));
  return warnings;
}

std::unique_ptr<ParameterGrid> parameter_grid_of(std::string_view bytes) {
  auto grid = std::make_unique<ParameterGrid>();
  ParameterGridSplitter(*grid).feed(bytes);
  return grid;
}

ParameterSet parse_parameter_text(std::string_view bytes) {
  return parameters_from_grid(*parameter_grid_of(bytes));
}

std::optional<std::string> load_parameter_file(const std::filesystem::path& path,
                                               ParameterSet& params, std::vector<std::string>* warnings) {
  errno = 0;
  const FileHandle file = open_binary_file(path, "rb");
  if (!file) return "cannot read " + display_path(path) + ": " + describe_open_failure(errno);
  return read_parameter_file(file.get(), display_path(path), params, warnings);
}

std::optional<std::string> read_parameter_file(std::FILE* file, const std::string& name,
                                               ParameterSet& params, std::vector<std::string>* warnings) {
  auto grid = std::make_unique<ParameterGrid>();
  ParameterGridSplitter splitter(*grid);
  char chunk[16384];
  while (!splitter.full()) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    splitter.feed(std::string_view(chunk, got));
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file)) return "cannot read " + name + ": " + describe_errno(errno != 0 ? errno : EIO);
  params = parameters_from_grid(*grid);
  if (warnings != nullptr) {
    warnings->clear();
    for (const std::string& warning : model_option_warnings(*grid)) {
      warnings->push_back(name + ": " + warning);
    }
  }
  return std::nullopt;
}

}  // namespace stagesim
