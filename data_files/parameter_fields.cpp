#include "data_files/parameter_fields.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

#include "data_files/number_text.h"

namespace stagesim {
namespace {

struct FieldOfName {
  std::string_view name;
  double ParameterSet::*real;
  std::int32_t ParameterSet::*integer;
  std::string_view unit;  // empty where the author of a file chooses it
  std::string_view meaning;
  bool model_option = false;
};

constexpr FieldOfName FIELDS[] = {
    {"feedback_source", nullptr, &ParameterSet::feedback_source, "",
     "0: the angle is fed back; any other value: the stage position"},
    {"angle_resolution", &ParameterSet::angle_resolution, nullptr, "rad/count",
     "angle per sensor count, used when `feedback_source` is 0"},
    {"stage_resolution", &ParameterSet::stage_resolution, nullptr, "mm/count",
     "stage travel per count, used otherwise"},
    {"rotary_inertia_a", &ParameterSet::rotary_inertia_a, nullptr, "",
     "inertia of the rotating side (only the sum with line 5 counts)"},
    {"rotary_inertia_b", &ParameterSet::rotary_inertia_b, nullptr, "",
     "inertia of the rotating side"},
    {"screw_lead", &ParameterSet::screw_lead, nullptr, "mm/rev",
     "nut travel per revolution"},
    {"rotary_damping", &ParameterSet::rotary_damping, nullptr, "",
     "viscous coefficient on the angular velocity"},
    {"torque_constant", &ParameterSet::torque_constant, nullptr, "",
     "torque per ampere"},
    {"stage_mass", &ParameterSet::stage_mass, nullptr, "",
     "mass of the stage"},
    {"friction_force", &ParameterSet::friction_force, nullptr, "",
     "size of the Coulomb friction on the stage"},
    {"coupling_stiffness", &ParameterSet::coupling_stiffness, nullptr, "",
     "stiffness between nut and stage"},
    {"position_gain", &ParameterSet::position_gain, nullptr, "",
     "controller gain on the measured position"},
    {"velocity_gain", &ParameterSet::velocity_gain, nullptr, "",
     "controller gain on the change of the measured position per step"},
    {"current_offset", &ParameterSet::current_offset, nullptr, "A",
     "constant term of the current"},
    {"initial_nut_position", &ParameterSet::initial_nut_position, nullptr, "mm",
     "nut travel at time 0"},
    {"initial_nut_velocity", &ParameterSet::initial_nut_velocity, nullptr, "mm/s",
     "nut velocity at time 0"},
    {"initial_stage_position", &ParameterSet::initial_stage_position, nullptr, "mm",
     "stage position at time 0"},
    {"initial_stage_velocity", &ParameterSet::initial_stage_velocity, nullptr, "mm/s",
     "stage velocity at time 0"},
    {"time_step", &ParameterSet::time_step, nullptr, "s",
     "integration step"},
    {"step_count", nullptr, &ParameterSet::step_count, "",
     "number of steps in a run"},
    {"output_interval", nullptr, &ParameterSet::output_interval, "",
     "a row is written every `output_interval` steps"},
    // The model options, each on a line of its own after the 21 (see parameter_file.h).
    {"bumpless_start", nullptr, &ParameterSet::bumpless_start, "",
     "not 0: the rate term's previous count starts at the count of step 0 instead of 0", true},
    {"derivative_filter_s", &ParameterSet::derivative_filter_s, nullptr, "s",
     "above 0: time constant of a first-order low-pass filter on the rate term", true},
    {"current_limit", &ParameterSet::current_limit, nullptr, "A",
     "above 0: the computed current is clipped to ± this value", true},
    {"control_delay_steps", nullptr, &ParameterSet::control_delay_steps, "steps",
     "the plant gets each computed current this many steps later (negatives as 0, at most 10000)", true},
    {"move_velocity", &ParameterSet::move_velocity, nullptr, "(rad or mm)/s",
     "with `move_acceleration`, both finite and above 0: the reference moves to 0 at most this fast", true},
    {"move_acceleration", &ParameterSet::move_acceleration, nullptr, "(rad or mm)/s^2",
     "with `move_velocity`: the reference's acceleration and deceleration", true},
};

// The 21 lines' fields first, in their order, then the options alone.
constexpr bool options_follow_the_fields() {
  for (std::size_t i = 0; i < std::size(FIELDS); ++i) {
    if (FIELDS[i].model_option != (i >= PARAMETER_FILE_FIELDS)) return false;
  }
  return true;
}
static_assert(std::size(FIELDS) > PARAMETER_FILE_FIELDS && options_follow_the_fields());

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

const std::vector<ParameterDescription>& parameter_descriptions() {
  static const std::vector<ParameterDescription> descriptions = [] {
    std::vector<ParameterDescription> all;
    for (const FieldOfName& field : FIELDS) {
      all.push_back({field.name, field.integer != nullptr, field.unit, field.meaning, field.model_option});
    }
    return all;
  }();
  return descriptions;
}

bool is_parameter_name(std::string_view name) { return field_of(name) != nullptr; }

namespace {

// Edits (insertions, deletions, replacements) from a to b, letters of either case alike.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replaced = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      diagonal = row[j];
      row[j] = std::min({replaced, row[j] + 1, row[j - 1] + 1});
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string_view> model_option_near(std::string_view text) {
  constexpr std::size_t slip = 2;
  const FieldOfName* exact = field_of(text);
  if (exact != nullptr && exact->model_option) return std::nullopt;
  for (const FieldOfName& field : FIELDS) {
    if (!field.model_option) continue;
    // A length apart by more than the slip cannot be within it.
    const std::size_t apart = text.size() > field.name.size() ? text.size() - field.name.size()
                                                               : field.name.size() - text.size();
    if (apart <= slip && edit_distance(text, field.name) <= slip) return field.name;
  }
  return std::nullopt;
}

std::string parameter_name_hint(std::string_view unknown) {
  std::string_view nearest;
  std::size_t best = SIZE_MAX;
  for (const std::string_view name : parameter_names()) {
    const std::size_t distance = edit_distance(unknown, name);
    if (distance < best) {
      best = distance;
      nearest = name;
    }
  }
  if (best <= std::max<std::size_t>(2, nearest.size() / 4)) {
    return "did you mean '" + std::string(nearest) + "'?";
  }
  std::string all;
  for (const std::string_view name : parameter_names()) all += (all.empty() ? "" : ", ") + std::string(name);
  return "the names are " + all;
}

std::string describe_model_options(const ParameterSet& params) {
  std::vector<std::string> parts;
  if (starts_bumpless(params)) parts.emplace_back("bumpless_start");
  if (filters_rate(params)) parts.push_back("derivative_filter_s " + format_shortest(params.derivative_filter_s) + " s");
  if (limits_current(params)) parts.push_back("current_limit " + format_shortest(params.current_limit) + " A");
  if (control_delay_of(params) > 0) {
    parts.push_back("control_delay_steps " + std::to_string(control_delay_of(params)) + " steps");
  }
  if (profiles_move(params)) {
    // The fed-back quantity decides what the profile moves.
    const std::string unit = params.feedback_source == 0 ? "rad/s" : "mm/s";
    parts.push_back("move_velocity " + format_shortest(params.move_velocity) + " " + unit +
                    ", move_acceleration " + format_shortest(params.move_acceleration) + " " + unit + "^2");
  }
  if (parts.empty()) return "";
  std::string text = "model options: ";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : ", ") + parts[i];
  return text;
}

std::optional<double> parameter_value(const ParameterSet& params, std::string_view name) {
  const FieldOfName* field = field_of(name);
  if (field == nullptr) return std::nullopt;
  return field->real != nullptr ? params.*(field->real) : params.*(field->integer);
}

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

std::string format_parameter_text(const ParameterSet& params) {
  static const ParameterSet defaults;
  std::string text = "name\tunit\tvalue\r\n";
  for (const FieldOfName& field : FIELDS) {
    // An option at its default is left out, so a set without options is
    // written as it always was; -0.0 is not the default +0.0.
    if (field.model_option) {
      const bool as_default = field.real != nullptr
                                  ? std::bit_cast<std::uint64_t>(params.*(field.real)) ==
                                        std::bit_cast<std::uint64_t>(defaults.*(field.real))
                                  : params.*(field.integer) == defaults.*(field.integer);
      if (as_default) continue;
    }
    const std::string number = field.real != nullptr ? format_shortest(params.*(field.real))
                                                     : std::to_string(params.*(field.integer));
    text.append(field.name).append("\t-\t").append(number).append("\r\n");
  }
  return text;
}

}  // namespace stagesim
