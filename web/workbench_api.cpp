#include "web/workbench_api.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "analysis/linear_loop.h"
#include "analysis/loop_report.h"
#include "analysis/metrics_report.h"
#include "data_files/file_io.h"
#include "data_files/number_text.h"
#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
#include "data_files/parameter_file_edit.h"
#include "run_control/run_request.h"
#include "simulation/simulation_run.h"
#include "tuning/tune_report.h"
#include "web/embedded_files.h"

namespace stagesim::web {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view TABLE_TYPE = "text/tab-separated-values; charset=Shift_JIS";
// What the figures name as their table's file.
constexpr const char* RUN_TABLE_NAME = "the run";

// The reason a request is refused, carried up to the reply.
struct Refusal {
  std::string message;
};

std::variant<json, Refusal> parse_object(std::string_view body,
                                         std::initializer_list<std::string_view> allowed_keys) {
  json request;
  try {
    request = json::parse(body);
  } catch (const json::exception& e) {  // a syntax error, or a number beyond a double
    return Refusal{std::string("the body is not JSON: ") + e.what()};
  }
  if (!request.is_object()) return Refusal{"the body must be a JSON object"};
  for (const auto& [key, value] : request.items()) {
    bool known = false;
    for (const std::string_view allowed : allowed_keys) known = known || key == allowed;
    if (!known) return Refusal{"unknown key \"" + key + "\" in the body"};
  }
  return request;
}

// Rows at every interval below step_count, and the last state.
std::int64_t row_count(const ParameterSet& params) {
  if (params.step_count < 1) return 1;
  const std::int64_t interval = row_interval_steps(params.output_interval);
  return (params.step_count + interval - 1) / interval + 1;
}

bool is_integer_field(std::string_view name) {
  for (const ParameterDescription& d : parameter_descriptions()) {
    if (d.name == name) return d.integer;
  }
  return false;
}

std::optional<Refusal> check_limits(const ParameterSet& params, const WorkbenchLimits& limits) {
  if (params.step_count > limits.max_run_steps) {
    return Refusal{"step_count " + std::to_string(params.step_count) + " is more than the " +
                   std::to_string(limits.max_run_steps) +
                   " steps the workbench runs at once; use stagesim run for longer runs"};
  }
  if (row_count(params) > limits.max_run_rows) {
    return Refusal{"a run of " + std::to_string(params.step_count) + " steps with output_interval " +
                   std::to_string(params.output_interval) + " has more than the " +
                   std::to_string(limits.max_run_rows) + " rows the workbench draws"};
  }
  return std::nullopt;
}

// base's values with those the request names put in, within the limits
// whether it names any or not: PARAMS itself may hold a run too long to answer.
std::variant<ParameterSet, Refusal> parameters_on(const ParameterSet& base, const json& request,
                                                  const WorkbenchLimits& limits) {
  ParameterSet params = base;
  static const json no_fields = json::object();
  const auto given = request.find("params");
  const json& fields = given != request.end() ? *given : no_fields;
  if (!fields.is_object()) return Refusal{"\"params\" must be an object of field names and numbers"};
  for (const auto& [name, value] : fields.items()) {
    if (!is_parameter_name(name)) return Refusal{"no parameter is called \"" + name + "\""};
    if (!value.is_number()) return Refusal{name + " must be a number"};
    const double number = value.get<double>();
    if (!std::isfinite(number)) return Refusal{name + " must be a finite number"};
    if (is_integer_field(name)) {
      constexpr double lowest = std::numeric_limits<std::int32_t>::min();
      constexpr double highest = std::numeric_limits<std::int32_t>::max();
      if (number != std::floor(number) || number < lowest || number > highest) {
        return Refusal{name + " must be a whole number from -2147483648 to 2147483647"};
      }
    }
    set_parameter(params, name, number);
  }
  if (auto refusal = check_limits(params, limits)) return *refusal;
  return params;
}

// The start's values with those the request names put in.
std::variant<ParameterSet, Refusal> parameters_of(const json& request, const WorkbenchFiles& files) {
  return parameters_on(files.start, request, files.limits);
}

// The request's parameters, or the refusal as a reply.
std::variant<ParameterSet, ApiReply> request_parameters(const WorkbenchFiles& files, std::string_view body) {
  auto request = parse_object(body, {"params"});
  if (auto* refusal = std::get_if<Refusal>(&request)) return error_reply(400, refusal->message);
  auto params = parameters_of(std::get<json>(request), files);
  if (auto* refusal = std::get_if<Refusal>(&params)) return error_reply(400, refusal->message);
  return std::get<ParameterSet>(params);
}

// "target": a position in mm, or null or left out for each response's final value.
std::variant<std::optional<double>, Refusal> target_of(const json& request) {
  const auto given = request.find("target");
  if (given == request.end() || given->is_null()) return std::optional<double>();
  if (!given->is_number() || !std::isfinite(given->get<double>())) {
    return Refusal{"\"target\" must be a position in mm, or null for each response's final value"};
  }
  return std::optional<double>(given->get<double>());
}

// A body that names parameters and a target among its keys, read.
struct TargetedRequest {
  json object;
  ParameterSet params;
  std::optional<double> target_mm;
};

std::variant<TargetedRequest, ApiReply> targeted_request(const WorkbenchFiles& files, std::string_view body,
                                                         std::initializer_list<std::string_view> allowed_keys) {
  auto request = parse_object(body, allowed_keys);
  if (auto* refusal = std::get_if<Refusal>(&request)) return error_reply(400, refusal->message);
  TargetedRequest read{std::move(std::get<json>(request)), {}, {}};
  auto params = parameters_of(read.object, files);
  if (auto* refusal = std::get_if<Refusal>(&params)) return error_reply(400, refusal->message);
  read.params = std::get<ParameterSet>(params);
  const auto target = target_of(read.object);
  if (auto* refusal = std::get_if<Refusal>(&target)) return error_reply(400, refusal->message);
  read.target_mm = std::get<std::optional<double>>(target);
  return read;
}

// What the loop's report names as its source: PARAMS, whose values the request changes.
std::string loop_source(const WorkbenchFiles& files) {
  return files.params_file ? display_path(*files.params_file) : "the example";
}

json number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

std::string printable_ascii_or_empty(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return "";
  }
  return std::string(text);
}

WorkbenchFiles files_of_text(std::string_view bytes) {
  WorkbenchFiles files;
  const auto grid = parameter_grid_of(bytes);
  files.start = parameters_from_grid(*grid);
  for (int line = 1; line <= 21; ++line) files.file_units.push_back(printable_ascii_or_empty(grid->field(1, line)));
  return files;
}

// A message of the code the command line shares, its options named as the
// body's keys: a request has no flags.
std::string in_body_terms(std::string message) {
  for (const std::string key : {"vary", "require", "robust", "budget", "minimize", "maximize"}) {
    const std::string flag = "--" + key;
    for (std::size_t at = message.find(flag); at != std::string::npos; at = message.find(flag, at + 1)) {
      const std::size_t after = at + flag.size();
      const bool longer = after < message.size() && (std::isalnum(static_cast<unsigned char>(message[after])) ||
                                                     message[after] == '-' || message[after] == '_');
      if (!longer) message.replace(at, flag.size(), "\"" + key + "\"");
    }
  }
  return message;
}

// Refuses a request whose runs' steps add up to more than the workbench takes.
std::optional<Refusal> check_work(std::string_view runs, std::uint64_t most_steps, std::uint64_t run_steps,
                                  bool has_target, const WorkbenchLimits& limits, std::string_view command) {
  const std::uint64_t work = run_steps * (has_target ? 1 : 2);
  if (work <= limits.max_request_run_steps) return std::nullopt;
  return Refusal{std::string(runs) + " of up to " + std::to_string(most_steps) + " steps comes to " +
                 std::to_string(work) + " run-steps" + (has_target ? "" : " (twice each without a target)") +
                 ", more than the " + std::to_string(limits.max_request_run_steps) +
                 " the workbench takes in one request; use stagesim " + std::string(command)};
}

std::uint64_t steps_of(const ParameterSet& params) {
  return params.step_count > 0 ? static_cast<std::uint64_t>(params.step_count) : 0;
}

// One server-sent event, its data written straight into its text.
std::string event_around(std::string_view event, const std::function<void(std::ostream&)>& write_data) {
  std::ostringstream text;
  text << "event: " << event << "\ndata: ";
  write_data(text);
  text << "\n\n";
  return std::move(text).str();
}

}  // namespace

ApiReply error_reply(int status, std::string_view message) {
  // A message may quote bytes of the request that are not UTF-8.
  return {status, "application/json",
          json{{"error", std::string(message)}}.dump(-1, ' ', false, json::error_handler_t::replace)};
}

std::optional<std::string> open_workbench_files(const std::filesystem::path& params_file, WorkbenchFiles& files) {
  ParameterSet params;
  if (auto error = load_parameter_file(params_file, params)) return error;
  // Read once more for the unit column; the values are load_parameter_file's.
  std::string bytes;
  errno = 0;
  if (FileHandle file = open_binary_file(params_file, "rb")) {
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0 && bytes.size() < (1u << 20)) {
      bytes.append(chunk, got);
    }
  }
  files = files_of_text(bytes);
  files.start = params;
  files.params_file = params_file;
  return std::nullopt;
}

WorkbenchFiles example_workbench_files() { return files_of_text(example_parameter_file()); }

ApiReply start_reply(const WorkbenchFiles& files) {
  ordered_json fields = ordered_json::array();
  ordered_json values = ordered_json::object();
  const auto& descriptions = parameter_descriptions();
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    const ParameterDescription& d = descriptions[i];
    fields.push_back({{"name", d.name},
                      {"integer", d.integer},
                      {"unit", d.unit},
                      {"meaning", d.meaning},
                      {"model_option", d.model_option},
                      {"file_unit", i < files.file_units.size() ? files.file_units[i] : ""}});
    values[std::string(d.name)] = *parameter_value(files.start, d.name);
  }
  ordered_json figures = ordered_json::array();
  for (const NamedFigure& figure : named_figures(RunFigures{})) figures.push_back(figure.name);
  ordered_json start = {
      {"fields", fields},
      {"values", values},
      {"figures", figures},
      {"params_file", files.params_file ? ordered_json(display_path(*files.params_file)) : ordered_json(nullptr)},
      {"can_save", files.params_file.has_value()},
      {"stability", true},
      {"tune", true},
      {"limits",
       {{"max_run_steps", files.limits.max_run_steps},
        {"max_run_rows", files.limits.max_run_rows},
        {"max_sweep_runs", files.limits.max_sweep_runs},
        {"max_request_run_steps", files.limits.max_request_run_steps}}},
  };
  // A path need not be UTF-8 (Linux allows any bytes): its text is replaced, not refused.
  return {200, "application/json", start.dump(-1, ' ', false, json::error_handler_t::replace)};
}

ApiReply run_reply(const WorkbenchFiles& files, std::string_view body) {
  auto params = request_parameters(files, body);
  if (auto* refusal = std::get_if<ApiReply>(&params)) return *refusal;
  return {200, std::string(TABLE_TYPE), result_table_text(std::get<ParameterSet>(params))};
}

ApiReply metrics_reply(const WorkbenchFiles& files, std::string_view body) {
  const auto request = targeted_request(files, body, {"params", "target"});
  if (const auto* refusal = std::get_if<ApiReply>(&request)) return *refusal;
  const auto& [object, params, target_mm] = std::get<TargetedRequest>(request);
  // Read from the bytes `stagesim run` writes, as `stagesim metrics` reads
  // them: the rows' six decimals, not the doubles behind them.
  TableFigures table;
  if (auto error = figures_of_table_text(result_table_text(params), RUN_TABLE_NAME, target_mm, table)) {
    return error_reply(500, *error);
  }
  // And what the rows cannot show, as `stagesim metrics --params` takes it.
  add_figures_of_steps(params, table);
  ordered_json answer = ordered_json::parse(format_figures_json({{RUN_TABLE_NAME, table}}))[0];
  ordered_json named = ordered_json::object();
  for (const NamedFigure& figure : named_figures(table.figures)) named[figure.name] = number_or_null(figure.value);
  answer["figures"] = named;
  // The set point at each row, for the position plot: where a move profile
  // moves it, else 0 throughout.
  ordered_json set_points = ordered_json::array();
  if (profiles_move(params)) {
    const ModelCoefficients<double> model = model_coefficients(params);
    RunContext context;
    run_simulation(params, context, [&](const ResultRow& row) {
      set_points.push_back(set_point_mm(row.elapsed_time_s, model));
      return true;
    });
  }
  answer["set_point_mm"] = std::move(set_points);
  return {200, "application/json", answer.dump()};
}

ApiReply stability_reply(const WorkbenchFiles& files, std::string_view body) {
  auto params = request_parameters(files, body);
  if (auto* refusal = std::get_if<ApiReply>(&params)) return *refusal;
  const ParameterSet& values = std::get<ParameterSet>(params);
  // A loop the values leave undefined is an answer, not a refusal: the page says why.
  const auto analysed = analyse_loop(values);
  if (const auto* reason = std::get_if<std::string>(&analysed)) {
    return {200, "application/json", format_undefined_loop_json(loop_source(files), *reason)};
  }
  return {200, "application/json", format_loop_json(loop_source(files), values, std::get<LoopAnalysis>(analysed))};
}

ApiReply save_reply(const WorkbenchFiles& files, std::string_view body) {
  auto request = parse_object(body, {"params"});
  if (auto* refusal = std::get_if<Refusal>(&request)) return error_reply(400, refusal->message);
  // A bad body is refused as every request refuses it, before any file is read.
  if (auto checked = parameters_of(std::get<json>(request), files); std::holds_alternative<Refusal>(checked)) {
    return error_reply(400, std::get<Refusal>(checked).message);
  }
  if (!files.params_file) return error_reply(409, "the workbench was started without a PARAMS file, so there is nothing to save into");
  const std::filesystem::path& target = *files.params_file;
  ParameterSet before;
  if (auto error = load_parameter_file(target, before)) return error_reply(500, *error);
  // Fields the request leaves out keep the file's values as they are now, an
  // earlier Save's or an editor's, not those the workbench started with.
  auto params = parameters_on(before, std::get<json>(request), files.limits);
  if (auto* refusal = std::get_if<Refusal>(&params)) return error_reply(400, refusal->message);
  const ParameterSet& wanted = std::get<ParameterSet>(params);
  std::string edited;
  if (auto error = edit_parameter_file(target, wanted, edited)) return error_reply(409, *error);
  // Written beside and renamed over, so PARAMS is never half-written.
  if (auto error = replace_file_bytes(target, edited)) return error_reply(500, *error);
  ordered_json changed = ordered_json::array();
  for (const ParameterDescription& d : parameter_descriptions()) {
    const double old_value = *parameter_value(before, d.name), new_value = *parameter_value(wanted, d.name);
    if (std::memcmp(&old_value, &new_value, sizeof old_value) != 0) changed.push_back(d.name);
  }
  return {200, "application/json",
          ordered_json{{"file", display_path(target)}, {"changed", changed}}.dump(-1, ' ', false,
                                                                                  json::error_handler_t::replace)};
}

std::optional<ApiReply> sweep_request(const WorkbenchFiles& files, std::string_view body, SweepOptions& options) {
  const auto request = targeted_request(files, body, {"params", "vary", "target"});
  if (const auto* refusal = std::get_if<ApiReply>(&request)) return *refusal;
  const auto& [object, params, target_mm] = std::get<TargetedRequest>(request);
  options.target_mm = target_mm;
  options.base = params;
  options.jobs = files.sweep_jobs;
  const auto vary = object.find("vary");
  if (vary == object.end() || !vary->is_array() || vary->empty()) {
    return error_reply(400, "\"vary\" must be a list of NAME=FROM:TO:COUNT[:log]");
  }
  for (const json& text : *vary) {
    if (!text.is_string()) return error_reply(400, "\"vary\" must be a list of NAME=FROM:TO:COUNT[:log]");
    SweepAxis axis;
    if (auto error = parse_sweep_axis(text.get<std::string>(), axis, "\"vary\"")) return error_reply(400, *error);
    options.grid.axes.push_back(axis);
  }
  if (auto error = check_sweep_grid(options.grid)) return error_reply(400, in_body_terms(*error));
  const std::uint64_t runs = options.grid.run_count();
  if (runs > files.limits.max_sweep_runs) {
    return error_reply(400, "a sweep of " + std::to_string(runs) + " runs is more than the " +
                                std::to_string(files.limits.max_sweep_runs) +
                                " the workbench runs; use stagesim sweep");
  }
  std::uint64_t run_steps = 0;
  std::uint64_t most_steps = 0;
  for (std::uint64_t run = 0; run < runs; ++run) {
    const ParameterSet params = options.grid.parameters_of(options.base, run);
    if (auto refusal = check_limits(params, files.limits)) {
      return error_reply(400, "run " + std::to_string(run) + " of the sweep: " + refusal->message);
    }
    run_steps += steps_of(params);
    most_steps = std::max(most_steps, steps_of(params));
  }
  if (auto refusal = check_work("a sweep of " + std::to_string(runs) + " runs", most_steps, run_steps,
                                options.target_mm.has_value(), files.limits, "sweep")) {
    return error_reply(400, refusal->message);
  }
  return std::nullopt;
}

std::optional<ApiReply> tune_request(const WorkbenchFiles& files, std::string_view body,
                                     tuning::TuneOptions& tune) {
  auto request = parse_object(body, {"params", "vary", "minimize", "maximize", "require", "target", "robust",
                                     "budget", "seed"});
  if (auto* refusal = std::get_if<Refusal>(&request)) return error_reply(400, refusal->message);
  const json& object = std::get<json>(request);
  auto params = parameters_of(object, files);
  if (auto* refusal = std::get_if<Refusal>(&params)) return error_reply(400, refusal->message);
  const auto target = target_of(object);
  if (auto* refusal = std::get_if<Refusal>(&target)) return error_reply(400, refusal->message);
  tuning::TuneRequest words;
  words.jobs = files.sweep_jobs;
  words.target_mm = std::get<std::optional<double>>(target);
  try {
    auto texts = [&](const char* key, std::vector<std::string>& into) {
      if (object.contains(key)) into = object[key].get<std::vector<std::string>>();
    };
    texts("vary", words.varies);
    texts("require", words.requires_);
    texts("robust", words.robust);
    if (object.contains("minimize")) words.minimize = object["minimize"].get<std::string>();
    if (object.contains("maximize")) words.maximize = object["maximize"].get<std::string>();
    // Any other number would be cast to an unsigned one unchecked.
    for (const char* key : {"budget", "seed"}) {
      if (object.contains(key) && !object[key].is_number_unsigned()) {
        return error_reply(400, std::string("\"") + key + "\" must be a whole number from 0 to " +
                                    std::to_string(std::numeric_limits<std::uint64_t>::max()));
      }
    }
    if (object.contains("budget")) words.budget_runs = object["budget"].get<std::uint64_t>();
    if (object.contains("seed")) words.seed = object["seed"].get<std::uint64_t>();
  } catch (const json::exception&) {
    return error_reply(400, "vary, require and robust are lists of texts, minimize and maximize texts, "
                            "budget and seed whole numbers");
  }
  if (words.budget_runs > files.limits.max_sweep_runs) {
    return error_reply(400, "a budget of " + std::to_string(words.budget_runs) + " runs is more than the " +
                                std::to_string(files.limits.max_sweep_runs) + " the workbench runs; use stagesim tune");
  }
  if (auto error = tuning::tune_options_of(words, tune)) return error_reply(400, in_body_terms(*error));
  tune.base = std::get<ParameterSet>(params);
  // Every candidate lies between its axes' ends, and every variation on the robust grid.
  std::uint64_t most_steps = steps_of(tune.base);
  for (const tuning::TuneAxis& axis : tune.axes) {
    for (const double end : {axis.from, axis.to}) {
      ParameterSet at = tune.base;
      set_parameter(at, axis.name, end);
      if (auto refusal = check_limits(at, files.limits)) return error_reply(400, axis.name + " at " + format_shortest(end) + ": " + refusal->message);
      most_steps = std::max(most_steps, steps_of(at));
    }
  }
  for (std::uint64_t v = 0; v < tune.robust.run_count(); ++v) {
    const ParameterSet variation = tune.robust.parameters_of(tune.base, v);
    if (auto refusal = check_limits(variation, files.limits)) {
      return error_reply(400, "robust variation " + std::to_string(v) + ": " + refusal->message);
    }
    most_steps = std::max(most_steps, steps_of(variation));
  }
  // The budget counts every variation's run.
  if (auto refusal = check_work("a budget of " + std::to_string(tune.budget_runs) + " runs", most_steps,
                                tune.budget_runs * most_steps, tune.target_mm.has_value(), files.limits, "tune")) {
    return error_reply(400, refusal->message);
  }
  return std::nullopt;
}

std::optional<std::string> stream_tune(const tuning::TuneOptions& options,
                                       const std::function<bool(std::string_view)>& send,
                                       std::atomic<bool>& client_left, const std::function<void()>& work_done) {
  auto progress = [&](const tuning::TuneProgress& p) {
    if (client_left) return;
    json best = nullptr;
    if (p.best) {
      json values = json::object();
      for (std::size_t i = 0; i < options.axes.size(); ++i) values[options.axes[i].name] = p.best->values[i];
      best = {{"values", values},
              {"objective", number_or_null(p.best->objective_value)},
              {"feasible", p.best->verdict.feasible()}};
    }
    const json data = {{"generation", p.generation}, {"restart", p.restart}, {"runs", p.runs}, {"best", best}};
    if (!send(server_sent_event("progress", data.dump()))) client_left = true;
  };
  tuning::TuneResult result;
  const std::optional<std::string> error = tuning::run_tune(options, nullptr, progress, client_left, result);
  if (work_done) work_done();
  if (error) {
    send(server_sent_event("error", json{{"error", *error}}.dump(-1, ' ', false, json::error_handler_t::replace)));
    return std::nullopt;
  }
  if (client_left) return "a tune stopped after " + std::to_string(result.runs) + " runs";
  send(server_sent_event("result", ordered_json::parse(tuning::format_tune_json(options, result, std::nullopt)).dump()));
  return std::nullopt;
}

std::string server_sent_event(std::string_view event, std::string_view json_data) {
  return event_around(event, [&](std::ostream& text) { text << json_data; });
}

std::optional<std::string> stream_sweep(const SweepOptions& options,
                                        const std::function<bool(std::string_view)>& send,
                                        std::atomic<bool>& client_left, const std::function<void()>& work_done) {
  SweepProgress reached{0, 0};
  auto progress = [&](const SweepProgress& p) {
    reached = p;
    if (client_left) return;
    const std::string data = json{{"done", p.done}, {"total", p.total}}.dump();
    if (!send(server_sent_event("progress", data))) client_left = true;
  };
  std::ostringstream csv;
  bool complete = false;
  FirstStepKicks kicks;
  const std::optional<std::string> error = run_sweep(options, csv, progress, client_left, complete, &kicks);
  if (work_done) work_done();
  if (client_left) {
    return "a sweep stopped after " + std::to_string(reached.done) + " of " + std::to_string(reached.total) +
           " runs";
  }
  if (error || !complete) {
    send(server_sent_event("error", json{{"error", error ? *error : "the sweep stopped"}}.dump(
                                        -1, ' ', false, json::error_handler_t::replace)));
    return std::nullopt;
  }
  // The CSV is nearly all of the answer (some 120 MB for the most runs the
  // workbench takes): moved into the JSON, which is written into the event.
  std::string event;
  {
    json result = json::object();
    result["csv"] = std::move(csv).str();
    const auto kick = kicks.line();
    result["kick"] = kick ? json(*kick) : json(nullptr);
    event = event_around("result", [&](std::ostream& text) { text << result; });
  }
  send(event);
  return std::nullopt;
}

}  // namespace stagesim::web
