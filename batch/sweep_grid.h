#pragma once

// The grid of a parameter sweep: up to four axes over fields of the
// parameter table, spaced linearly or geometrically, and their product.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_files/parameter_set.h"

namespace stagesim {

inline constexpr std::size_t MAX_SWEEP_AXES = 4;
inline constexpr std::uint64_t MAX_SWEEP_RUNS = 10'000'000;

struct SweepAxis {
  std::string name;  // a field of ParameterSet by its name in the code
  double from = 0;
  double to = 0;
  std::int64_t count = 0;
  bool log_spaced = false;

  // The same bits on every platform.
  double value(std::int64_t index) const;
};

// Nothing when the axis can be swept; otherwise why not (an empty range,
// ends that are not finite, a log-spaced range that does not stay above 0).
std::optional<std::string> axis_problem(const SweepAxis& axis);

// What the texts of a sweep's axes and tune's share, NAME=FROM:TO, then
// middle_count more parts, then ":log" or nothing: the field, FROM and TO
// (finite numbers), the middle parts and whether it is log-spaced.
struct RangeText {
  std::string name;
  double from = 0;
  double to = 0;
  std::vector<std::string_view> middle;
  bool log_spaced = false;
};
// On a bad text, why, after quoted (form is the text's expected form), and
// range is left as it was.
std::optional<std::string> parse_range_text(std::string_view text, const std::string& quoted,
                                            std::string_view form, std::size_t middle_count,
                                            RangeText& range);

// NAME=FROM:TO:COUNT[:log] into axis; on a bad text, why, quoting it as given
// to option, and axis is left as it was.
std::optional<std::string> parse_sweep_axis(std::string_view text, SweepAxis& axis,
                                            std::string_view option = "--vary");

struct SweepGrid {
  std::vector<SweepAxis> axes;
  std::uint64_t run_count() const;
  // The axis values of one run; the last axis varies fastest.
  std::vector<double> values_of(std::uint64_t run_index) const;
  ParameterSet parameters_of(const ParameterSet& base, std::uint64_t run_index) const;
  // The values of the varied fields in params. For a run's parameters, what
  // its results are of: an integer field holds its point's nearest whole value.
  std::vector<double> field_values(const ParameterSet& params) const;
};

// Nothing when the grid can run; otherwise why not.
std::optional<std::string> check_sweep_grid(const SweepGrid& grid);

}  // namespace stagesim
