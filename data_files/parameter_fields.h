#pragma once

// The fields of the parameter table by their names in the code, for tools
// that set them by name and write parameter files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_files/parameter_set.h"

namespace stagesim {

// The 21 names in the order of the file's lines 1 to 21.
const std::vector<std::string_view>& parameter_names();
bool is_parameter_name(std::string_view name);

// For a message about a name that is none of them: the nearest name when one
// is a slip of the keyboard away, otherwise all of them.
std::string parameter_name_hint(std::string_view unknown);

// What a field holds, for people: its unit (empty where a file's author
// chooses it) and meaning, as the README's parameter table gives them.
struct ParameterDescription {
  std::string_view name;
  bool integer;
  std::string_view unit;
  std::string_view meaning;
};
const std::vector<ParameterDescription>& parameter_descriptions();

// The named field's value, or nothing for an unknown name.
std::optional<double> parameter_value(const ParameterSet& params, std::string_view name);

// Sets the named field; integer fields take the value rounded to the nearest
// integer and clamped to 32 bits. False for an unknown name.
bool set_parameter(ParameterSet& params, std::string_view name, double value);

// A parameter file that reads back to exactly params: every real in its
// shortest round-trip form, CR LF line ends.
std::string format_parameter_text(const ParameterSet& params);

}  // namespace stagesim
