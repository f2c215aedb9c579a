#include "tuning/tune.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <system_error>

#include "analysis/metrics_report.h"
#include "batch/batch_engine.h"
#include "data_files/number_text.h"
#include "data_files/parameter_fields.h"
#include "tuning/cmaes.h"
#include "data_files/portable_math.h"

namespace stagesim::tuning {
namespace {

constexpr double INITIAL_SIGMA = 0.3;  // of the unit box: the optimum within about two of it
constexpr double TOL_X = 1e-9;         // far below any change a figure can show
constexpr int MAX_RESTARTS = 60;       // the budget ends the search long before
constexpr std::uint64_t MAX_VARIATIONS = 10'000;
// A generation is one batch, and it waits for its slowest thread: 60 runs
// are fifteen threads of four lanes (four take the time of one), one round
// on a workstation of 15 or 16 threads, where 64 needed two or eight threads
// of eight lanes. A first population that large also does as well or better
// on the plateaus and many minima of a quantised settling time, as IPOP's
// grown populations do (bench/tune_benchmarks.py); it depends on the problem
// alone, not on -j.
constexpr std::uint64_t FULL_BATCH_RUNS = 60;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The box's coordinates beyond its faces mirrored back in, so that the
// search itself is unbounded.
double reflected(double unit) {
  double t = unit - 2 * std::floor(unit / 2);
  if (t > 1) t = 2 - t;
  return t;
}

std::string figure_list() {
  std::string list;
  for (const std::string& name : figure_names()) list += (list.empty() ? "" : ", ") + name;
  return list;
}

bool meets(const Requirement& requirement, const RunFigureValues& run) {
  const std::optional<double> value = run.values[requirement.figure];
  return value && (requirement.at_most ? *value <= requirement.bound : *value >= requirement.bound);
}

bool equally_good(const Verdict& a, const Verdict& b) { return !better(a, b) && !better(b, a); }

// One variation's own verdict, to find the worst of a candidate's variations.
struct VariationScore {
  Verdict verdict;
  std::vector<std::optional<double>> figures;
};

}  // namespace

double TuneAxis::value_at(double unit) const {
  if (unit <= 0) return from;
  if (unit >= 1) return to;
  if (log_spaced) return from * portable_exp(unit * portable_log(to / from));
  return from + (to - from) * unit;
}

double TuneAxis::unit_of(double value) const {
  const double unit = log_spaced ? portable_log(value / from) / portable_log(to / from)
                                 : (value - from) / (to - from);
  if (std::isnan(unit)) return 0.5;
  return std::clamp(unit, 0.0, 1.0);
}

std::optional<std::string> parse_tune_axis(std::string_view text, TuneAxis& axis) {
  const std::string quoted = "--vary " + std::string(text);
  RangeText range;
  if (auto error = parse_range_text(text, quoted, "NAME=FROM:TO[:log]", 0, range)) return error;
  if (!(range.from < range.to)) return quoted + ": the range is empty (FROM must be below TO)";
  if (range.log_spaced && !(range.from > 0)) return quoted + ": a log range needs FROM and TO above 0";
  // Its points are taken along TO - FROM, or in the logarithm of TO / FROM.
  if (!std::isfinite(range.log_spaced ? range.to / range.from : range.to - range.from)) {
    return quoted + ": the range is too wide: " + (range.log_spaced ? "TO / FROM" : "TO - FROM") +
           " is beyond the largest number";
  }
  axis = TuneAxis{range.name, range.from, range.to, range.log_spaced};
  return std::nullopt;
}

const std::vector<std::string>& figure_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const NamedFigure& figure : named_figures(RunFigures{})) all.push_back(figure.name);
    for (const NamedFigure& figure : named_loop_figures(LoopFigures{})) all.push_back(figure.name);
    return all;
  }();
  return names;
}

std::optional<std::size_t> figure_index(std::string_view name) {
  const auto& names = figure_names();
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}

RunFigureValues figure_values(const SweepRunResult& result, const LoopFigures& loop) {
  RunFigureValues run{result.diverged, {}};
  run.values.reserve(figure_names().size());
  append_figure_values(result.figures, run.values);
  // A diverged run's step figures stand for nothing.
  if (result.diverged) std::fill(run.values.begin(), run.values.end(), std::nullopt);
  append_loop_figure_values(loop, run.values);
  for (std::optional<double>& value : run.values) {
    if (value && !std::isfinite(*value)) value.reset();
  }
  return run;
}

std::optional<std::string> parse_requirement(std::string_view text, Requirement& requirement) {
  const std::string quoted = "--require '" + std::string(text) + "'";
  Requirement parsed;
  parsed.text = std::string(text);
  std::size_t at = text.find("<=");
  parsed.at_most = at != std::string_view::npos;
  if (!parsed.at_most) at = text.find(">=");
  if (at == std::string_view::npos) return quoted + ": expected FIGURE<=VALUE or FIGURE>=VALUE";
  const std::string_view name = trimmed(text.substr(0, at));
  const auto figure = figure_index(name);
  if (!figure) {
    return quoted + ": no figure is called '" + std::string(name) + "' (figures: " + figure_list() + ")";
  }
  const auto bound = parse_whole_real(trimmed(text.substr(at + 2)));
  if (!bound || !std::isfinite(*bound)) return quoted + ": VALUE must be a finite number";
  parsed.figure = *figure;
  parsed.bound = *bound;
  requirement = std::move(parsed);
  return std::nullopt;
}

std::uint64_t variation_count(const TuneOptions& options) {
  return options.robust.axes.empty() ? 1 : options.robust.run_count();
}

int first_population(const TuneOptions& options) {
  if (options.population > 0) return options.population;
  const std::uint64_t variations = variation_count(options);
  const std::uint64_t filling = (FULL_BATCH_RUNS + variations - 1) / variations;
  return std::max(default_population(static_cast<int>(options.axes.size())), static_cast<int>(filling));
}

std::uint64_t first_generation_runs(const TuneOptions& options) {
  return static_cast<std::uint64_t>(first_population(options)) * variation_count(options);
}

std::optional<std::string> tune_options_of(const TuneRequest& request, TuneOptions& options) {
  for (const std::string& vary : request.varies) {
    TuneAxis axis;
    if (auto error = parse_tune_axis(vary, axis)) return *error;
    options.axes.push_back(axis);
  }
  if (request.minimize.empty() == request.maximize.empty()) {
    return "give one of --minimize FIGURE and --maximize FIGURE";
  }
  const std::string& goal = request.minimize.empty() ? request.maximize : request.minimize;
  const auto figure = figure_index(goal);
  if (!figure) {
    std::string names;
    for (const std::string& name : figure_names()) names += (names.empty() ? "" : ", ") + name;
    return (request.minimize.empty() ? "--maximize " : "--minimize ") + goal + ": no figure is called '" +
           goal + "' (figures: " + names + ")";
  }
  options.objective = {*figure, request.minimize.empty()};
  for (const std::string& text : request.requires_) {
    Requirement requirement;
    if (auto error = parse_requirement(text, requirement)) return *error;
    options.requirements.push_back(requirement);
  }
  for (const std::string& text : request.robust) {
    SweepAxis axis;
    if (auto error = parse_sweep_axis(text, axis, "--robust")) return *error;
    options.robust.axes.push_back(axis);
  }
  options.target_mm = request.target_mm;
  options.budget_runs = request.budget_runs;
  options.seed = request.seed;
  options.population = request.population;
  options.jobs = request.jobs;
  return check_tune_options(options);
}

std::optional<std::string> check_tune_options(const TuneOptions& options) {
  if (options.axes.empty()) return "give at least one --vary NAME=FROM:TO[:log]";
  for (std::size_t i = 0; i < options.axes.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (options.axes[i].name == options.axes[j].name) return "'" + options.axes[i].name + "' is varied twice";
    }
    for (const SweepAxis& robust : options.robust.axes) {
      if (robust.name == options.axes[i].name) {
        return "'" + robust.name + "' is both varied and a --robust variation";
      }
    }
  }
  for (std::size_t i = 0; i < options.robust.axes.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (options.robust.axes[i].name == options.robust.axes[j].name) {
        return "'" + options.robust.axes[i].name + "' is given twice to --robust";
      }
    }
  }
  if (options.robust.run_count() > MAX_VARIATIONS) {
    return "--robust gives " + std::to_string(options.robust.run_count()) + " variations, more than " +
           std::to_string(MAX_VARIATIONS);
  }
  if (options.budget_runs == 0) return "--budget must be at least one generation of runs, not 0";
  const std::uint64_t first = first_generation_runs(options);
  if (options.budget_runs < first) {
    return "--budget " + std::to_string(options.budget_runs) + " is less than one generation (" +
           std::to_string(first) + " runs)";
  }
  return std::nullopt;
}

bool better(const Verdict& a, const Verdict& b) {
  if (a.feasible() != b.feasible()) return a.feasible();
  if (a.feasible()) return a.cost < b.cost;
  if (a.failures != b.failures) return a.failures < b.failures;
  if (a.violation != b.violation) return a.violation < b.violation;
  return a.cost < b.cost;
}

void judge(const TuneOptions& options, std::span<const RunFigureValues> variations, Candidate& candidate) {
  constexpr double infinity = std::numeric_limits<double>::infinity();
  const std::size_t requirement_count = options.requirements.size();
  std::vector<double> worst_violation(requirement_count, 0.0);
  candidate.required_values.assign(requirement_count, std::nullopt);
  Verdict total;
  std::optional<VariationScore> worst;
  for (std::uint64_t v = 0; v < variations.size(); ++v) {
    VariationScore score{{}, variations[v].values};
    if (variations[v].diverged) ++score.verdict.failures;
    for (std::size_t r = 0; r < requirement_count; ++r) {
      const Requirement& requirement = options.requirements[r];
      const std::optional<double> value = score.figures[requirement.figure];
      if (!value) {
        ++score.verdict.failures;
        continue;
      }
      std::optional<double>& held = candidate.required_values[r];
      if (!held || (requirement.at_most ? *value > *held : *value < *held)) held = value;
      const double excess = requirement.at_most ? *value - requirement.bound : requirement.bound - *value;
      const double scale = requirement.bound != 0 ? std::fabs(requirement.bound) : 1.0;
      const double violation = excess > 0 ? excess / scale : 0.0;
      score.verdict.violation += violation;
      worst_violation[r] = std::max(worst_violation[r], violation);
    }
    const std::optional<double> objective = score.figures[options.objective.figure];
    if (objective) {
      score.verdict.cost = options.objective.maximize ? -*objective : *objective;
    } else {
      ++score.verdict.failures;
      score.verdict.cost = infinity;
    }
    total.failures += score.verdict.failures;
    total.cost = v == 0 ? score.verdict.cost : std::max(total.cost, score.verdict.cost);
    if (!worst || better(worst->verdict, score.verdict)) {
      candidate.worst_variation = v;
      worst = std::move(score);
    }
  }
  for (const double violation : worst_violation) total.violation += violation;
  candidate.verdict = total;
  candidate.figures = worst ? worst->figures : std::vector<std::optional<double>>(figure_names().size());
  candidate.objective_value.reset();
  if (std::isfinite(total.cost)) candidate.objective_value = options.objective.maximize ? -total.cost : total.cost;
}

std::optional<std::string> run_tune(const TuneOptions& options,
                                    const std::function<void(const Candidate&)>& on_candidate,
                                    const std::function<void(const TuneProgress&)>& on_generation,
                                    const std::atomic<bool>& stop, TuneResult& result) {
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_s = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  const Eigen::Index n = static_cast<Eigen::Index>(options.axes.size());
  IpopOptions search;
  search.initial_mean.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const TuneAxis& axis = options.axes[static_cast<std::size_t>(i)];
    search.initial_mean(i) = axis.unit_of(*parameter_value(options.base, axis.name));
  }
  search.initial_sigma = INITIAL_SIGMA;
  search.restart_low = Eigen::VectorXd::Zero(n);
  search.restart_high = Eigen::VectorXd::Ones(n);
  search.max_restarts = MAX_RESTARTS;
  search.tol_x = TOL_X;
  search.seed = options.seed;
  search.initial_population = first_population(options);
  IpopCmaes ipop(search);
  const int jobs = std::max(1, options.jobs);
  // The engine gives a generation's runs to the threads in chunks that
  // leave none of them idle, so one serves every population.
  std::optional<BatchEngine> engine;
  try {
    engine.emplace(BatchEngineOptions{jobs, DEFAULT_LANES, nullptr});
  } catch (const std::system_error& e) {
    return "cannot start " + std::to_string(jobs) + " worker threads: " + e.what();
  }

  const std::uint64_t variations = variation_count(options);
  result = TuneResult{};
  result.requirement_ever_met.assign(options.requirements.size(), false);
  std::vector<ParameterSet> batch;
  std::vector<LoopFigures> loops;
  std::vector<RunFigureValues> runs;
  std::vector<Candidate> candidates;
  Verdict run_best;  // of the current run of the strategy
  bool run_has_best = false;
  while (!ipop.finished()) {
    const std::uint64_t batch_runs = static_cast<std::uint64_t>(ipop.population()) * variations;
    if (result.runs + batch_runs > options.budget_runs) break;
    if (stop.load()) {
      result.interrupted = true;
      break;
    }
    const std::vector<Eigen::VectorXd>& points = ipop.ask();
    candidates.assign(points.size(), Candidate{});
    batch.clear();
    for (std::size_t k = 0; k < points.size(); ++k) {
      Candidate& candidate = candidates[k];
      candidate.generation = result.generations;
      candidate.restart = ipop.restarts();
      candidate.params = options.base;
      for (std::size_t i = 0; i < options.axes.size(); ++i) {
        const TuneAxis& axis = options.axes[i];
        set_parameter(candidate.params, axis.name, axis.value_at(reflected(points[k](static_cast<Eigen::Index>(i)))));
        // Integer fields hold the rounded value: the candidate is what runs.
        candidate.values.push_back(*parameter_value(candidate.params, axis.name));
      }
      for (std::uint64_t v = 0; v < variations; ++v) {
        batch.push_back(options.robust.axes.empty() ? candidate.params
                                                    : options.robust.parameters_of(candidate.params, v));
      }
    }
    // The loop analysis once per run's parameters (a variation may change
    // the plant), on the workers beside the runs.
    loops.assign(batch.size(), LoopFigures{});
    const std::vector<std::optional<SweepRunResult>> results = engine->run_batch(
        batch, stop, options.target_mm, [&](std::uint64_t run) { loops[run] = loop_figures(batch[run]); });
    if (stop.load() || std::any_of(results.begin(), results.end(), [](const auto& r) { return !r; })) {
      result.interrupted = true;
      break;
    }
    result.runs += batch.size();
    runs.clear();
    for (std::size_t run = 0; run < results.size(); ++run) {
      runs.push_back(figure_values(*results[run], loops[run]));
      for (std::size_t r = 0; r < options.requirements.size(); ++r) {
        if (meets(options.requirements[r], runs.back())) result.requirement_ever_met[r] = true;
      }
    }
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      judge(options, std::span<const RunFigureValues>(runs).subspan(k * variations, variations), candidates[k]);
      if (on_candidate) on_candidate(candidates[k]);
      if (!result.best || better(candidates[k].verdict, result.best->verdict)) result.best = candidates[k];
    }
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return better(candidates[a].verdict, candidates[b].verdict);
    });
    std::size_t tied = 1;
    while (tied < order.size() &&
           equally_good(candidates[order[tied]].verdict, candidates[order[0]].verdict)) {
      ++tied;
    }
    const Verdict& generation_best = candidates[order[0]].verdict;
    const bool improved = !run_has_best || better(generation_best, run_best);
    if (improved) run_best = generation_best;
    run_has_best = true;
    const int restart = ipop.restarts();
    const int population = ipop.population();
    ipop.tell(order, tied, improved);
    if (ipop.restarts() != restart) run_has_best = false;
    ++result.generations;
    if (on_generation) {
      on_generation({result.generations, candidates[0].restart, population, result.runs, elapsed_s(),
                     result.best ? &*result.best : nullptr});
    }
  }
  result.restarts = ipop.restarts();
  result.elapsed_s = elapsed_s();
  return std::nullopt;
}

}  // namespace stagesim::tuning
