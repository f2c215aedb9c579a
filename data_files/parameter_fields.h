#pragma once

// The fields of the parameter table by their names in the code, for tools
// that set them by name and write parameter files.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_files/parameter_set.h"

namespace stagesim {

// The fields of lines 1 to 21, in their order.
inline constexpr std::size_t PARAMETER_FILE_FIELDS = 21;

// Every name: the 21 in the order of the file's lines 1 to 21, then the
// model options.
const std::vector<std::string_view>& parameter_names();
bool is_parameter_name(std::string_view name);

// For a message about a name that is none of them: the nearest name when one
// is a slip of the keyboard away, otherwise all of them.
std::string parameter_name_hint(std::string_view unknown);

// The model option that text is a slip of the keyboard away from (two edits
// at most, letters of either case alike) without being it byte for byte;
// nothing otherwise.
std::optional<std::string_view> model_option_near(std::string_view text);

// What a field holds, for people: its unit (empty where a file's author
// chooses it) and meaning, as the README's parameter tables give them. The
// 21 keep the order of their lines; a model option is named on a line of its
// own instead.
struct ParameterDescription {
  std::string_view name;
  bool integer;
  std::string_view unit;
  std::string_view meaning;
  bool model_option;
};
const std::vector<ParameterDescription>& parameter_descriptions();

// The named field's value, or nothing for an unknown name.
std::optional<double> parameter_value(const ParameterSet& params, std::string_view name);

// Sets the named field or option; integer ones take the value rounded to the
// nearest integer and clamped to 32 bits. False for an unknown name.
bool set_parameter(ParameterSet& params, std::string_view name, double value);

// "model options: " and each model option that takes effect in params, as
// the predicates of parameter_set.h say: "model options: current_limit 25 A,
// bumpless_start"; "" when none does.
std::string describe_model_options(const ParameterSet& params);

// A parameter file that reads back to exactly params: every real in its
// shortest round-trip form, CR LF line ends; after the 21 lines, one line for
// each model option whose value is not its default's (bit for bit).
std::string format_parameter_text(const ParameterSet& params);

}  // namespace stagesim
