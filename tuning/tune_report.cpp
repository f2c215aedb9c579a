#include "tuning/tune_report.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "data_files/number_text.h"

namespace stagesim::tuning {
namespace {

std::string number_or_empty(const std::optional<double>& value) {
  return value ? format_shortest(*value) : "";
}

std::string requirement_bound_text(const Requirement& requirement) {
  return (requirement.at_most ? "<=" : ">=") + format_shortest(requirement.bound);
}

// Positive when met, by how much; nothing when the figure is not defined.
std::optional<double> margin(const Requirement& requirement, const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return requirement.at_most ? requirement.bound - *value : *value - requirement.bound;
}

std::string goal_text(const TuneOptions& options) {
  return std::string(options.objective.maximize ? "maximize " : "minimize ") +
         figure_names()[options.objective.figure];
}

// As the worst variation's run took them.
std::vector<double> worst_variation_values(const TuneOptions& options, const Candidate& best) {
  const SweepGrid& variations = options.robust;
  return variations.field_values(variations.parameters_of(best.params, best.worst_variation));
}

std::string worst_variation_text(const TuneOptions& options, const Candidate& best) {
  if (options.robust.axes.empty()) return "";
  const std::vector<double> values = worst_variation_values(options, best);
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    text += (i == 0 ? "" : ", ") + options.robust.axes[i].name + "=" + format_shortest(values[i]);
  }
  return text;
}

std::string values_text(const TuneOptions& options, const Candidate& candidate) {
  std::string text;
  for (std::size_t i = 0; i < options.axes.size(); ++i) {
    text += (i == 0 ? "" : ", ") + options.axes[i].name + "=" + format_shortest(candidate.values[i]);
  }
  return text;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// The best's first step kick, as its worst variation's run took it.
std::optional<std::string> best_kick_line(const TuneOptions& options, const TuneResult& result) {
  if (!result.best) return std::nullopt;
  const Candidate& best = *result.best;
  const auto peak = figure_index("current_peak_abs_a");
  const auto after_first = figure_index("current_peak_after_first_a");
  if (best.figures.size() != figure_names().size()) return std::nullopt;
  const std::optional<double>& peak_a = best.figures[*peak];
  const std::optional<double>& after_first_a = best.figures[*after_first];
  if (!peak_a || !after_first_a) return std::nullopt;  // diverged
  const ParameterSet run = options.robust.axes.empty()
                               ? best.params
                               : options.robust.parameters_of(best.params, best.worst_variation);
  const auto kick = first_step_kick_a(run, *peak_a, *after_first_a);
  if (!kick) return std::nullopt;
  return first_step_kick_line(*kick);
}

double runs_per_s(const TuneResult& result) {
  return result.elapsed_s > 0 ? static_cast<double>(result.runs) / result.elapsed_s : 0;
}

}  // namespace

std::string format_tune_text(const TuneOptions& options, const TuneResult& result,
                             const std::optional<std::string>& output_path) {
  char summary[160];
  std::snprintf(summary, sizeof summary, "%llu runs, %d generations, %d restarts, %.2f s, %.0f runs/s",
                static_cast<unsigned long long>(result.runs), result.generations, result.restarts,
                result.elapsed_s, runs_per_s(result));
  std::string out;
  if (!result.best) return std::string("no candidate was run (") + summary + ")\n";
  const Candidate& best = *result.best;
  if (best.verdict.feasible()) {
    out += "best";
  } else if (options.requirements.empty()) {
    // Without requirements only a diverged run or an undefined objective fails a candidate.
    out += "closest (every candidate diverged or had no defined " + figure_names()[options.objective.figure] + ")";
  } else {
    out += "closest (meets not every requirement)";
  }
  out += result.interrupted ? " so far, interrupted: " : ": ";
  out += std::string(summary) + "\n";
  for (std::size_t i = 0; i < options.axes.size(); ++i) {
    out += "  " + padded(options.axes[i].name, 30) + format_shortest(best.values[i]) + "\n";
  }
  out += padded(goal_text(options), 32) + number_or_empty(best.objective_value);
  if (!best.objective_value) out += "not defined";
  out += "\n";
  if (!options.robust.axes.empty()) {
    out += "worst of " + std::to_string(variation_count(options)) + " variations at " +
           worst_variation_text(options, best) + "\n";
  }
  if (!options.requirements.empty()) out += "requirements:\n";
  for (std::size_t r = 0; r < options.requirements.size(); ++r) {
    const Requirement& requirement = options.requirements[r];
    const std::optional<double>& value = best.required_values[r];
    const std::optional<double> m = margin(requirement, value);
    out += "  " + padded(figure_names()[requirement.figure] + requirement_bound_text(requirement), 40) +
           padded(value ? format_shortest(*value) : "not defined", 24);
    if (m) out += (*m >= 0 ? "margin " : "misses by ") + format_shortest(*m >= 0 ? *m : -*m);
    out += "\n";
  }
  if (const auto kick = best_kick_line(options, result)) out += *kick + "\n";
  if (output_path) out += "written to " + *output_path + "\n";
  return out;
}

std::string format_tune_json(const TuneOptions& options, const TuneResult& result,
                             const std::optional<std::string>& output_path) {
  using Json = nlohmann::ordered_json;
  auto number = [](const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); };
  Json out;
  out["feasible"] = result.best && result.best->verdict.feasible();
  out["interrupted"] = result.interrupted;
  out["objective"] = {{"figure", figure_names()[options.objective.figure]},
                      {"goal", options.objective.maximize ? "maximize" : "minimize"},
                      {"value", result.best ? number(result.best->objective_value) : Json(nullptr)}};
  Json values = Json::object();
  Json requirements = Json::array();
  Json figures = Json::object();
  Json worst = nullptr;
  if (result.best) {
    const Candidate& best = *result.best;
    for (std::size_t i = 0; i < options.axes.size(); ++i) values[options.axes[i].name] = best.values[i];
    for (std::size_t r = 0; r < options.requirements.size(); ++r) {
      const Requirement& requirement = options.requirements[r];
      const std::optional<double> m = margin(requirement, best.required_values[r]);
      requirements.push_back({{"requirement", requirement.text},
                              {"figure", figure_names()[requirement.figure]},
                              {"comparison", requirement.at_most ? "<=" : ">="},
                              {"bound", requirement.bound},
                              {"value", number(best.required_values[r])},
                              {"margin", number(m)},
                              {"met", m && *m >= 0}});
    }
    for (std::size_t f = 0; f < figure_names().size(); ++f) figures[figure_names()[f]] = number(best.figures[f]);
    if (!options.robust.axes.empty()) {
      worst = Json::object();
      const std::vector<double> at = worst_variation_values(options, best);
      for (std::size_t i = 0; i < at.size(); ++i) worst[options.robust.axes[i].name] = at[i];
    }
  }
  out["values"] = values;
  out["requirements"] = requirements;
  out["figures"] = figures;
  out["worst_variation"] = worst;
  const auto kick = best_kick_line(options, result);
  out["kick"] = kick ? Json(*kick) : Json(nullptr);
  out["variations"] = variation_count(options);
  out["runs"] = result.runs;
  out["generations"] = result.generations;
  out["restarts"] = result.restarts;
  out["time_s"] = result.elapsed_s;
  out["runs_per_s"] = runs_per_s(result);
  out["output"] = output_path ? Json(*output_path) : Json(nullptr);
  return out.dump(2) + "\n";
}

std::string describe_unmet(const TuneOptions& options, const TuneResult& result) {
  std::string text;
  for (std::size_t r = 0; r < options.requirements.size(); ++r) {
    if (!result.requirement_ever_met[r]) {
      text = "no candidate met " + options.requirements[r].text;
      break;
    }
  }
  if (text.empty()) {
    text = options.requirements.empty()
               ? "no candidate had a defined " + figure_names()[options.objective.figure]
               : "no candidate met every requirement at once";
  }
  if (!result.best) return text;
  const Candidate& best = *result.best;
  std::string misses;
  auto add = [&](const std::string& what) { misses += (misses.empty() ? "" : "; ") + what; };
  for (std::size_t r = 0; r < options.requirements.size(); ++r) {
    const Requirement& requirement = options.requirements[r];
    const std::optional<double>& value = best.required_values[r];
    const std::string& name = figure_names()[requirement.figure];
    if (!value) {
      add(name + " not defined");
    } else if (*margin(requirement, value) < 0) {
      add(name + " " + format_shortest(*value) + ", needs " + requirement_bound_text(requirement));
    }
  }
  if (!best.objective_value) add(figure_names()[options.objective.figure] + " not defined");
  return text + "; the closest candidate, " + values_text(options, best) + ", has " +
         (misses.empty() ? "a run that diverged" : misses);
}

std::string history_header(const TuneOptions& options) {
  std::string line = "# stagesim tune " + std::string(options.objective.maximize ? "maximize=" : "minimize=") +
                     figure_names()[options.objective.figure] + " seed=" + std::to_string(options.seed) +
                     " budget=" + std::to_string(options.budget_runs) +
                     " variations=" + std::to_string(variation_count(options)) + "\n";
  line += "generation,restart";
  for (const TuneAxis& axis : options.axes) line += "," + axis.name;
  line += ",feasible,failures,violation,objective";
  for (const std::string& name : figure_names()) line += "," + name;
  return line;
}

std::string history_line(const Candidate& candidate) {
  std::string line = std::to_string(candidate.generation) + "," + std::to_string(candidate.restart);
  for (const double value : candidate.values) line += "," + format_shortest(value);
  line += candidate.verdict.feasible() ? ",1," : ",0,";
  line += std::to_string(candidate.verdict.failures) + "," + format_shortest(candidate.verdict.violation) +
          "," + number_or_empty(candidate.objective_value);
  for (const std::optional<double>& figure : candidate.figures) line += "," + number_or_empty(figure);
  return line;
}

}  // namespace stagesim::tuning
