// `stagesim workbench` end to end: the real executable on a free port, its
// answers held against the command line's, and every refusal a page or a
// script from elsewhere meets.

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
#include "tests/e2e/server_harness.h"
#include "tests/support/metrics_cli.h"

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path EXAMPLE = fs::path(STAGESIM_EXAMPLES_DIR) / "IN_FM.txt";

// The data of the first event called name in a server-sent answer, parsed.
json event_data(const std::string& body, const std::string& name) {
  const std::string mark = "event: " + name + "\ndata: ";
  const std::size_t at = body.find(mark);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << name << " event in " << body.substr(0, 200);
    return nullptr;
  }
  const std::size_t data = at + mark.size();
  return json::parse(body.substr(data, body.find('\n', data) - data));
}

// A workbench started with --no-browser, known by the address it printed.
class RunningWorkbench {
 public:
  explicit RunningWorkbench(std::vector<std::string> arguments, int port = 0) {
    arguments.insert(arguments.begin(), "workbench");
    arguments.insert(arguments.end(), {"--no-browser", "--port", std::to_string(port)});
    child_ = start_child(CLI_EXE, arguments, folder_.path(), logs_.path() / "stdout", logs_.path() / "stderr");
    // The address is the first line on stdout; it comes once the port is bound.
    const bool printed = eventually([&] { return read_whole_file(logs_.path() / "stdout").find('\n') != std::string::npos; }, 60s);
    const std::string out = read_whole_file(logs_.path() / "stdout");
    if (!printed) {
      ADD_FAILURE() << "no address printed; stderr: " << read_whole_file(logs_.path() / "stderr");
      return;
    }
    url_ = out.substr(0, out.find_first_of("\r\n"));
    const std::size_t colon = url_.rfind(':'), slash = url_.find('/', colon);
    port_ = std::stoi(url_.substr(colon + 1, slash - colon - 1));
    token_ = url_.substr(url_.find("token=") + 6);
  }
  ~RunningWorkbench() { kill_child(child_); }

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const fs::path& folder() const { return folder_.path(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  httplib::Result post(const std::string& path, const std::string& body) const {
    return client().Post(path.c_str(), {{"X-Stagesim-Token", token_}}, body, "application/json");
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }
  std::string standard_error() const { return read_whole_file(logs_.path() / "stderr"); }

 private:
  TemporaryFolder folder_;
  TemporaryFolder logs_;
  ChildProcess child_;
  std::string url_;
  int port_ = 0;
  std::string token_;
};

ParameterSet example_with(const std::string& name, double value) {
  ParameterSet params;
  EXPECT_EQ(load_parameter_file(EXAMPLE, params), std::nullopt);
  set_parameter(params, name, value);
  return params;
}

TEST(WorkbenchCli, RunAndMetricsAnswerWhatTheCommandLineGives) {
  RunningWorkbench workbench({EXAMPLE.string()});
  ASSERT_EQ(workbench.url().rfind("http://127.0.0.1:", 0), 0u) << workbench.url();
  const fs::path params_file = workbench.folder() / "gain35.txt";
  write_whole_file(params_file, format_parameter_text(example_with("position_gain", 35)));
  const CommandResult table = run_command(CLI_EXE, {"run", params_file.string()}, workbench.folder());
  ASSERT_EQ(table.exit_status, 0) << table.standard_error;

  const auto run = workbench.post("/api/run", R"({"params": {"position_gain": 35}})");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 200) << run->body;
  EXPECT_EQ(run->body, table.standard_output);

  // The figures are `stagesim metrics --json` of that table, with and without a target.
  for (const auto& target : {std::optional<std::string>(), std::optional<std::string>("0")}) {
    json expected = cli_metrics_of_run(CLI_EXE, params_file, workbench.folder(), target);
    ASSERT_TRUE(expected.is_object());
    const std::string body = R"({"params": {"position_gain": 35})" + (target ? ", \"target\": " + *target : "") + "}";
    const auto answer = workbench.post("/api/metrics", body);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    json served = json::parse(answer->body);
    EXPECT_EQ(served["figures"], figures_by_csv_name(expected)) << body;
    served.erase("figures");
    served.erase("set_point_mm");  // the page's, beside what the command line gives
    for (json* object : {&served, &expected}) object->erase("file");
    EXPECT_EQ(served, expected) << body;
  }

  // The loop analysis is `stagesim stability --json` of the same values, PARAMS named as its file.
  const CommandResult stability = run_command(CLI_EXE, {"stability", params_file.string(), "--json"}, workbench.folder());
  ASSERT_EQ(stability.exit_status, 0) << stability.standard_error;
  const auto loop = workbench.post("/api/stability", R"({"params": {"position_gain": 35}})");
  ASSERT_TRUE(loop);
  ASSERT_EQ(loop->status, 200) << loop->body;
  json served = json::parse(loop->body), expected = json::parse(stability.standard_output);
  EXPECT_EQ(served["file"], EXAMPLE.string());
  served.erase("file");
  expected.erase("file");
  EXPECT_EQ(served, expected);
  const CommandResult at_start = run_command(CLI_EXE, {"stability", EXAMPLE.string(), "--json"}, workbench.folder());
  EXPECT_EQ(workbench.post("/api/stability", "{}")->body, at_start.standard_output) << "byte for byte";
}

TEST(WorkbenchCli, SweepEndsWithTheCsvOfStagesimSweep) {
  RunningWorkbench workbench({EXAMPLE.string()});
  const CommandResult sweep =
      run_command(CLI_EXE, {"sweep", EXAMPLE.string(), "--vary", "position_gain=10:40:4", "--vary",
                            "velocity_gain=0.02:0.2:3:log"}, workbench.folder());
  ASSERT_EQ(sweep.exit_status, 0) << sweep.standard_error;
  const auto answer = workbench.post(
      "/api/sweep", R"({"vary": ["position_gain=10:40:4", "velocity_gain=0.02:0.2:3:log"]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(event_data(answer->body, "result")["csv"], sweep.standard_output);
  EXPECT_NE(answer->body.find("event: progress\ndata: {\"done\":12,\"total\":12}"), std::string::npos);

  // A result of some megabytes, which goes out in pieces.
  const fs::path short_runs = workbench.folder() / "short.txt";
  write_whole_file(short_runs, format_parameter_text(example_with("step_count", 50)));
  const CommandResult large = run_command(
      CLI_EXE, {"sweep", short_runs.string(), "--vary", "position_gain=10:40:100", "--vary", "velocity_gain=0.02:0.2:50"},
      workbench.folder());
  ASSERT_EQ(large.exit_status, 0) << large.standard_error;
  ASSERT_GT(large.standard_output.size(), 2u << 20);
  const auto large_answer = workbench.post(
      "/api/sweep", R"({"params": {"step_count": 50}, "vary": ["position_gain=10:40:100", "velocity_gain=0.02:0.2:50"]})");
  ASSERT_TRUE(large_answer);
  EXPECT_EQ(event_data(large_answer->body, "result")["csv"], large.standard_output);
}

TEST(WorkbenchCli, TuneEndsWithWhatStagesimTunePrints) {
  RunningWorkbench workbench({EXAMPLE.string()});
  const std::vector<std::string> search = {"--vary", "position_gain=0.01:400:log", "--vary",
                                           "velocity_gain=0.0001:200:log", "--minimize", "stage_settling_time_s",
                                           "--require", "stage_overshoot_percent<=10", "--budget", "300"};
  std::vector<std::string> arguments = {"tune", EXAMPLE.string(), "--json"};
  arguments.insert(arguments.end(), search.begin(), search.end());
  const CommandResult cli = run_command(CLI_EXE, arguments, workbench.folder());
  ASSERT_EQ(cli.exit_status, 0) << cli.standard_error;
  const auto answer = workbench.post("/api/tune", R"({"vary": ["position_gain=0.01:400:log", "velocity_gain=0.0001:200:log"],
      "minimize": "stage_settling_time_s", "require": ["stage_overshoot_percent<=10"], "budget": 300})");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  json served = event_data(answer->body, "result");
  json expected = json::parse(cli.standard_output);
  for (json* j : {&served, &expected}) {
    for (const char* timed : {"time_s", "runs_per_s"}) j->erase(timed);  // the clock's, not the search's
  }
  EXPECT_EQ(served, expected);
  std::size_t first_event = 0;
  while (answer->body.compare(first_event, 3, ":\n\n") == 0) first_event += 3;  // heartbeats
  const std::string first_progress = "event: progress\ndata: {\"best\":";
  EXPECT_EQ(answer->body.compare(first_event, first_progress.size(), first_progress), 0)
      << answer->body.substr(0, 100);

  const auto unknown = workbench.post("/api/tune", R"({"vary": ["position_gain=1:2"], "minimize": "Kp"})");
  EXPECT_EQ(unknown->status, 400);
  EXPECT_NE(unknown->body.find("no figure is called 'Kp'"), std::string::npos) << unknown->body;
  const auto costly = workbench.post("/api/tune", R"({"vary": ["position_gain=1:2"], "minimize": "stage_iae", "budget": 1000000})");
  EXPECT_EQ(costly->status, 400);
  EXPECT_NE(costly->body.find("more than the 250000"), std::string::npos) << costly->body;
  const auto mistyped = workbench.post("/api/tune", R"({"vary": "position_gain=1:2", "minimize": "stage_iae"})");
  EXPECT_EQ(mistyped->status, 400) << mistyped->body;
}

// Long runs send nothing until their first chunk is done, so only the
// workbench's own look at the connection can find the page gone before then.
TEST(WorkbenchCli, ASweepStopsSoonAfterItsPageClosesTheConnection) {
  RunningWorkbench workbench({EXAMPLE.string()});
  httplib::Request request;
  request.method = "POST";
  request.path = "/api/sweep";
  request.headers = {{"X-Stagesim-Token", workbench.token()}, {"Content-Type", "application/json"}};
  // Some seconds a chunk here, against a tenth of a second between looks.
  request.body = R"({"params": {"step_count": 10000000}, "vary": ["position_gain=10:30:16"]})";
  bool answered = false;
  request.content_receiver = [&](const char*, std::size_t, std::uint64_t, std::uint64_t) {
    answered = true;
    return false;  // closes the connection
  };
  httplib::Client client = workbench.client();
  const auto result = client.send(request);
  EXPECT_TRUE(answered) << httplib::to_string(result.error());
  const std::string logged = "stagesim: a sweep stopped after 0 of 16 runs: its page closed the connection";
  EXPECT_TRUE(eventually([&] { return workbench.standard_error().find(logged) != std::string::npos; }, 60s))
      << workbench.standard_error();
}

struct Refusal {
  const char* what;
  const char* method;
  const char* path;
  httplib::Headers headers;  // beside a correct Host and token unless they are given here
  std::string body;
  const char* content_type;
  int status;
  const char* message;  // a part of the answer's message
};

TEST(WorkbenchCli, RefusesRequestsFromElsewhere) {
  RunningWorkbench workbench({});
  const std::string host = workbench.host();
  const std::string token = workbench.token();
  const std::string page = "/?token=" + token;
  const std::string run = R"({"params": {"step_count": 100}})";
  const std::vector<Refusal> refusals = {
      {"a rebound name as Host", "GET", "/api/start", {{"Host", "attacker.example:" + std::to_string(workbench.port())}}, "", "", 403, "is not the address this workbench serves"},
      {"another port as Host", "GET", "/api/start", {{"Host", "127.0.0.1:1"}}, "", "", 403, "is not the address this workbench serves"},
      {"the page under a rebound name", "GET", page.c_str(), {{"Host", "attacker.example"}}, "", "", 403, "is not the address this workbench serves"},
      {"the page without the token", "GET", "/", {}, "", "", 403, "it carries the token"},
      {"the page with a wrong token", "GET", "/?token=0123", {}, "", "", 403, "it carries the token"},
      {"no token", "POST", "/api/run", {{"X-Stagesim-Token", ""}}, run, "application/json", 403, "does not carry this workbench's token"},
      {"a wrong token", "POST", "/api/run", {{"X-Stagesim-Token", std::string(token.size(), '0')}}, run, "application/json", 403, "does not carry this workbench's token"},
      {"another origin", "POST", "/api/run", {{"Origin", "http://attacker.example"}}, run, "application/json", 403, "from another origin"},
      {"another port's origin", "POST", "/api/save", {{"Origin", "http://127.0.0.1:1"}}, run, "application/json", 403, "from another origin"},
      {"a cross-site fetch", "POST", "/api/run", {{"Sec-Fetch-Site", "cross-site"}}, run, "application/json", 403, "from another origin"},
      {"a preflight", "OPTIONS", "/api/run", {{"Origin", "http://attacker.example"}}, "", "", 403, "from another origin"},
      {"a form's body", "POST", "/api/run", {}, "params=1", "application/x-www-form-urlencoded", 415, "application/json"},
      {"a type that only begins as JSON's", "POST", "/api/run", {}, run, "application/jsonx", 415, "application/json"},
      {"a body over 1 MiB", "POST", "/api/run", {}, "[" + std::string(1 << 20, ' ') + "]", "application/json", 413, "larger than 1 MiB"},
      {"malformed JSON", "POST", "/api/run", {}, "{\"params\": ", "application/json", 400, "not JSON"},
      {"a value out of range", "POST", "/api/run", {}, R"({"params": {"step_count": 1e12}})", "application/json", 400, "step_count must be a whole number"},
      {"saving without PARAMS", "POST", "/api/save", {}, run, "application/json", 409, "without a PARAMS file"},
      {"the loop without the token", "POST", "/api/stability", {{"X-Stagesim-Token", ""}}, run, "application/json", 403, "does not carry this workbench's token"},
      {"the loop of a field not known", "POST", "/api/stability", {}, R"({"params": {"Kp": 1}})", "application/json", 400, "no parameter is called \"Kp\""},
      {"a run asked with GET", "GET", "/api/run", {}, "", "", 405, "/api/run answers POST only"},
      {"the start asked with POST", "POST", "/api/start", {}, "{}", "application/json", 405, "/api/start answers GET only"},
      {"a path not known", "GET", "/api/runs", {}, "", "", 404, "no such page"},
  };
  for (const Refusal& r : refusals) {
    httplib::Headers headers = r.headers;
    if (headers.find("Host") == headers.end()) headers.emplace("Host", host);
    if (headers.find("X-Stagesim-Token") == headers.end()) headers.emplace("X-Stagesim-Token", token);
    httplib::Client client = workbench.client();
    httplib::Result result = std::string(r.method) == "GET"  ? client.Get(r.path, headers)
                             : std::string(r.method) == "POST" ? client.Post(r.path, headers, r.body, r.content_type)
                                                               : client.Options(r.path, headers);
    ASSERT_TRUE(result) << r.what << ": " << httplib::to_string(result.error());
    EXPECT_EQ(result->status, r.status) << r.what << ": " << result->body;
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "") << r.what;
    const json message = json::parse(result->body, nullptr, false);
    ASSERT_TRUE(message.contains("error")) << r.what << ": " << result->body;
    EXPECT_NE(message["error"].get<std::string>().find(r.message), std::string::npos)
        << r.what << ": " << result->body;
  }
  // And the same requests, done right, are answered.
  httplib::Client client = workbench.client();
  EXPECT_EQ(client.Get(page.c_str())->status, 200);
  EXPECT_EQ(client.Get("/api/start", {{"X-Stagesim-Token", token}})->status, 200);
  EXPECT_EQ(client.Post("/api/run", {{"X-Stagesim-Token", token}, {"Origin", "http://" + host}}, run, "application/json")->status, 200);
  EXPECT_EQ(client.Post("/api/run", {{"X-Stagesim-Token", token}}, run, "Application/JSON; charset=utf-8")->status, 200);
  EXPECT_EQ(client.Get("/", {{"Host", "localhost:" + std::to_string(workbench.port())}})->status, 403)
      << "the token is still needed under the loopback name";
}

TEST(WorkbenchCli, TheNextPortIsTakenWhenOneIsInUse) {
  RunningWorkbench first({});
  ASSERT_GT(first.port(), 0);
  RunningWorkbench second({}, first.port());
  EXPECT_GT(second.port(), first.port());
  EXPECT_NE(second.token(), first.token()) << "a token for each start";
  httplib::Client client = second.client();
  EXPECT_EQ(client.Get("/api/start", {{"X-Stagesim-Token", second.token()}})->status, 200);
}

TEST(WorkbenchCli, RefusesToListenWhereTheHostCannotBeChecked) {
  TemporaryFolder folder;
  const CommandResult any = run_command(CLI_EXE, {"workbench", "--listen", "0.0.0.0", "--no-browser"}, folder.path());
  EXPECT_EQ(any.exit_status, 1);
  EXPECT_NE(any.standard_error.find("--listen 0.0.0.0"), std::string::npos) << any.standard_error;
  const CommandResult missing = run_command(CLI_EXE, {"workbench", "missing.txt", "--no-browser"}, folder.path());
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.standard_error.find("missing.txt"), std::string::npos) << missing.standard_error;
}

}  // namespace
}  // namespace stagesim::testing
