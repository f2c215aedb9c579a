#include "data_files/parameter_fields.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "data_files/number_text.h"

namespace stagesim {
namespace {

struct FieldOfName {
  std::string_view name;
  double ParameterSet::*real;
  std::int32_t ParameterSet::*integer;
};

constexpr FieldOfName FIELDS[] = {
    {"feedback_source", nullptr, &ParameterSet::feedback_source},
    {"angle_resolution", &ParameterSet::angle_resolution, nullptr},
    {"stage_resolution", &ParameterSet::stage_resolution, nullptr},
    {"rotary_inertia_a", &ParameterSet::rotary_inertia_a, nullptr},
    {"rotary_inertia_b", &ParameterSet::rotary_inertia_b, nullptr},
    {"screw_lead", &ParameterSet::screw_lead, nullptr},
    {"rotary_damping", &ParameterSet::rotary_damping, nullptr},
    {"torque_constant", &ParameterSet::torque_constant, nullptr},
    {"stage_mass", &ParameterSet::stage_mass, nullptr},
    {"friction_force", &ParameterSet::friction_force, nullptr},
    {"coupling_stiffness", &ParameterSet::coupling_stiffness, nullptr},
    {"position_gain", &ParameterSet::position_gain, nullptr},
    {"velocity_gain", &ParameterSet::velocity_gain, nullptr},
    {"current_offset", &ParameterSet::current_offset, nullptr},
    {"initial_nut_position", &ParameterSet::initial_nut_position, nullptr},
    {"initial_nut_velocity", &ParameterSet::initial_nut_velocity, nullptr},
    {"initial_stage_position", &ParameterSet::initial_stage_position, nullptr},
    {"initial_stage_velocity", &ParameterSet::initial_stage_velocity, nullptr},
    {"time_step", &ParameterSet::time_step, nullptr},
    {"step_count", nullptr, &ParameterSet::step_count},
    {"output_interval", nullptr, &ParameterSet::output_interval},
};

const FieldOfName* field_of(std::string_view name) {
  for (const FieldOfName& field : FIELDS) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string_view>& parameter_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const FieldOfName& field : FIELDS) all.push_back(field.name);
    return all;
  }();
  return names;
}

bool is_parameter_name(std::string_view name) { return field_of(name) != nullptr; }

bool set_parameter(ParameterSet& params, std::string_view name, double value) {
  const FieldOfName* field = field_of(name);
  if (field == nullptr) return false;
  if (field->real != nullptr) {
    params.*(field->real) = value;
    return true;
  }
  constexpr double lowest = std::numeric_limits<std::int32_t>::min();
  constexpr double highest = std::numeric_limits<std::int32_t>::max();
  const double rounded = std::isnan(value) ? 0 : std::nearbyint(value);
  params.*(field->integer) =
      static_cast<std::int32_t>(rounded < lowest ? lowest : rounded > highest ? highest : rounded);
  return true;
}

std::optional<double> get_parameter(const ParameterSet& params, std::string_view name) {
  const FieldOfName* field = field_of(name);
  if (field == nullptr) return std::nullopt;
  if (field->real != nullptr) return params.*(field->real);
  return params.*(field->integer);
}

bool is_integer_parameter(std::string_view name) {
  const FieldOfName* field = field_of(name);
  return field != nullptr && field->integer != nullptr;
}

std::string format_parameter_text(const ParameterSet& params) {
  std::string text = "name\tunit\tvalue\r\n";
  for (const FieldOfName& field : FIELDS) {
    const std::string number = field.real != nullptr ? format_shortest(params.*(field.real))
                                                     : std::to_string(params.*(field.integer));
    text.append(field.name).append("\t-\t").append(number).append("\r\n");
  }
  return text;
}

}  // namespace stagesim
