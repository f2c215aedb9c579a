#include "batch/sweep_grid.h"

#include "data_files/portable_math.h"

#include "data_files/number_text.h"
#include "data_files/parameter_fields.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace stagesim {

double SweepAxis::value(std::int64_t index) const {
  if (count <= 1) return from;
  if (index == count - 1) return to;  // the end of a range is its own value, not a rounding of it
  if (log_spaced) return geometric_point(from, to, index, count - 1);
  const double fraction = static_cast<double>(index) / static_cast<double>(count - 1);
  return from + (to - from) * fraction;
}

std::optional<std::string> axis_problem(const SweepAxis& axis) {
  if (!std::isfinite(axis.from) || !std::isfinite(axis.to)) return "FROM and TO must be finite numbers";
  if (axis.count < 1) return "the range is empty (COUNT must be at least 1)";
  if (axis.log_spaced && !(axis.from > 0 && axis.to > 0)) return "a log-spaced range needs FROM and TO above 0";
  // A linear range's points are taken along TO - FROM.
  if (!axis.log_spaced && !std::isfinite(axis.to - axis.from)) {
    return "the range is too wide: TO - FROM is beyond the largest number";
  }
  return std::nullopt;
}

std::optional<std::string> parse_range_text(std::string_view text, const std::string& quoted,
                                            std::string_view form, std::size_t middle_count,
                                            RangeText& range) {
  const std::string expected = quoted + ": expected " + std::string(form);
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return expected;
  RangeText parsed;
  parsed.name = std::string(text.substr(0, equals));
  if (!is_parameter_name(parsed.name)) {
    return quoted + ": no parameter is called '" + parsed.name + "'; " + parameter_name_hint(parsed.name);
  }
  std::vector<std::string_view> parts;
  std::string_view rest = text.substr(equals + 1);
  while (true) {
    const std::size_t colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  const std::size_t plain = 2 + middle_count;
  if (parts.size() == plain + 1 && parts.back() != "log" && !parse_whole_real(parts.back())) {
    return quoted + ": unknown spacing '" + std::string(parts.back()) +
           "' (only 'log', for geometric spacing, may end the range; without it the spacing is linear)";
  }
  if (parts.size() < plain || parts.size() > plain + 1 || (parts.size() == plain + 1 && parts.back() != "log")) {
    return expected;
  }
  const auto from = parse_whole_real(parts[0]);
  const auto to = parse_whole_real(parts[1]);
  if (!from || !to || !std::isfinite(*from) || !std::isfinite(*to)) {
    return quoted + ": FROM and TO must be finite numbers";
  }
  parsed.from = *from;
  parsed.to = *to;
  parsed.middle.assign(parts.begin() + 2, parts.begin() + static_cast<std::ptrdiff_t>(plain));
  parsed.log_spaced = parts.size() == plain + 1;
  range = std::move(parsed);
  return std::nullopt;
}

std::optional<std::string> parse_sweep_axis(std::string_view text, SweepAxis& axis, std::string_view option) {
  const std::string quoted = std::string(option) + " " + std::string(text);
  RangeText range;
  if (auto error = parse_range_text(text, quoted, "NAME=FROM:TO:COUNT[:log]", 1, range)) return error;
  const std::string_view count_text = range.middle[0];
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (error == std::errc::result_out_of_range && end == count_text.data() + count_text.size()) {
    return quoted + ": COUNT is too large: a sweep has at most " + std::to_string(MAX_SWEEP_RUNS) + " runs";
  }
  if (error != std::errc{} || end != count_text.data() + count_text.size()) {
    return quoted + ": COUNT must be a whole number";
  }
  const SweepAxis parsed{range.name, range.from, range.to, count, range.log_spaced};
  if (auto problem = axis_problem(parsed)) return quoted + ": " + *problem;
  axis = parsed;
  return std::nullopt;
}

std::uint64_t SweepGrid::run_count() const {
  std::uint64_t runs = 1;
  for (const SweepAxis& axis : axes) {
    if (axis.count < 1) return 0;
    const auto count = static_cast<std::uint64_t>(axis.count);
    if (runs > std::numeric_limits<std::uint64_t>::max() / count) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    runs *= count;
  }
  return runs;
}

std::optional<std::string> check_sweep_grid(const SweepGrid& grid) {
  if (grid.axes.empty()) return "give at least one --vary axis";
  if (grid.axes.size() > MAX_SWEEP_AXES) return "at most four --vary axes";
  for (const SweepAxis& axis : grid.axes) {
    if (auto problem = axis_problem(axis)) return "the axis of '" + axis.name + "': " + *problem;
  }
  for (std::size_t i = 0; i < grid.axes.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (grid.axes[i].name == grid.axes[j].name) return "'" + grid.axes[i].name + "' is varied twice";
    }
  }
  const std::uint64_t runs = grid.run_count();
  if (runs > MAX_SWEEP_RUNS) {
    // run_count saturates: its largest value stands for any count beyond it too.
    const std::string counted = runs == std::numeric_limits<std::uint64_t>::max()
                                    ? "at least " + std::to_string(runs)
                                    : std::to_string(runs);
    return "the grid has " + counted + " runs, more than the " + std::to_string(MAX_SWEEP_RUNS) +
           " a sweep may have";
  }
  return std::nullopt;
}

std::vector<double> SweepGrid::values_of(std::uint64_t run_index) const {
  std::vector<double> values(axes.size());
  for (std::size_t i = axes.size(); i-- > 0;) {
    const auto count = static_cast<std::uint64_t>(axes[i].count);
    values[i] = axes[i].value(static_cast<std::int64_t>(run_index % count));
    run_index /= count;
  }
  return values;
}

std::vector<double> SweepGrid::field_values(const ParameterSet& params) const {
  std::vector<double> values(axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    values[i] = parameter_value(params, axes[i].name).value();
  }
  return values;
}

ParameterSet SweepGrid::parameters_of(const ParameterSet& base, std::uint64_t run_index) const {
  ParameterSet params = base;
  const std::vector<double> values = values_of(run_index);
  for (std::size_t i = 0; i < axes.size(); ++i) set_parameter(params, axes[i].name, values[i]);
  return params;
}

}  // namespace stagesim
