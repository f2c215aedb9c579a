// `stagesim workbench` end to end: the real executable on a free port, its
// answers held against the command line's, and every refusal a page or a
// script from elsewhere meets.

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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
  const ChildProcess& child() const { return child_; }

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
  EXPECT_EQ(any.exit_status, 2) << "a usage error";
  EXPECT_NE(any.standard_error.find("--listen"), std::string::npos) << any.standard_error;
  EXPECT_NE(any.standard_error.find("0.0.0.0"), std::string::npos) << any.standard_error;
  const CommandResult missing = run_command(CLI_EXE, {"workbench", "missing.txt", "--no-browser"}, folder.path());
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.standard_error.find("missing.txt"), std::string::npos) << missing.standard_error;
}


TEST(WorkbenchCli, ParallelSavesLeaveParamsOneWholeVersion) {
  TemporaryFolder folder;
  const fs::path params_file = folder.path() / "IN_FM.txt";
  const std::string original = read_whole_file(EXAMPLE);
  write_whole_file(params_file, original);
  RunningWorkbench workbench({params_file.string()});
  // The file as a Save of position_gain = value leaves it.
  const std::string field = "position_gain\tA/rad\t20.0\t";
  auto saved_with = [&](int value) {
    std::string bytes = original;
    bytes.replace(bytes.find(field), field.size(), "position_gain\tA/rad\t" + std::to_string(value) + "\t");
    return bytes;
  };
  constexpr int SAVES = 6;
  for (int round = 0; round < 40; ++round) {
    std::vector<int> statuses(SAVES, 0);
    std::vector<std::thread> saves;
    for (int i = 0; i < SAVES; ++i) {
      saves.emplace_back([&, i] {
        const int value = 100 + round * SAVES + i;
        const auto answer = workbench.post("/api/save", R"({"params": {"position_gain": )" + std::to_string(value) + "}}");
        statuses[i] = answer ? answer->status : -1;
      });
    }
    for (std::thread& save : saves) save.join();
    for (int i = 0; i < SAVES; ++i) EXPECT_EQ(statuses[i], 200) << "round " << round << ", save " << i;
    const std::string now = read_whole_file(params_file);
    bool whole = false;
    for (int i = 0; i < SAVES; ++i) whole = whole || now == saved_with(100 + round * SAVES + i);
    ASSERT_TRUE(whole) << "round " << round << ": PARAMS is no one Save's file:\n" << now;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 1) << "nothing left beside PARAMS";
}

TEST(WorkbenchCli, ListensOnlyOnANumericAddressThatNamesOneInterface) {
  TemporaryFolder folder;
  struct Refused {
    const char* address;
    const char* message;  // a part of the usage error
  };
  // Every spelling of "any address", and names that are not numeric.
  const Refused refused[] = {
      {"0.0.0.0", "is the unspecified address"},
      {"::", "is the unspecified address"},
      {"::0", "is the unspecified address"},
      {"0::0", "is the unspecified address"},
      {"0:0:0:0:0:0:0:0", "is the unspecified address"},
      {"::ffff:0.0.0.0", "is the unspecified address"},
      {"::0.0.0.0", "is the unspecified address"},
      {"0", "is not a numeric IPv4 or IPv6 address"},
      {"0.0", "is not a numeric IPv4 or IPv6 address"},
      {"127.1", "is not a numeric IPv4 or IPv6 address"},
      {"000.000.000.000", "leading zero"},
      {"127.0.0.01", "leading zero"},
      {"0127.0.0.1", "leading zero"},
      {"::ffff:127.000.0.1", "leading zero"},
      {"localhost", "is not a numeric IPv4 or IPv6 address"},
      {"example.invalid", "is not a numeric IPv4 or IPv6 address"},
      {"[::1]", "is not a numeric IPv4 or IPv6 address"},
      {" 127.0.0.1", "is not a numeric IPv4 or IPv6 address"},
      {"127.0.0.1:8765", "is not a numeric IPv4 or IPv6 address"},
      {"", "is not a numeric IPv4 or IPv6 address"},
  };
  for (const Refused& r : refused) {
    const CommandResult result = run_command(CLI_EXE, {"workbench", "--listen", r.address, "--no-browser", "--port", "0"},
                                             folder.path(), HANG_BOUND);
    EXPECT_EQ(result.exit_status, 2) << "'" << r.address << "': " << result.standard_output << result.standard_error;
    EXPECT_NE(result.standard_error.find(r.message), std::string::npos) << "'" << r.address << "': " << result.standard_error;
    EXPECT_EQ(result.standard_output, "") << "'" << r.address << "' was served";
  }
  // One interface's address is served, and named as the Host.
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    RunningWorkbench workbench({"--listen", address});
    ASSERT_EQ(workbench.url().rfind(std::string("http://") + address + ":", 0), 0u) << workbench.url();
    httplib::Client client(address, workbench.port());
    const auto start = client.Get("/api/start", {{"X-Stagesim-Token", workbench.token()}});
    ASSERT_TRUE(start) << address;
    EXPECT_EQ(start->status, 200) << address;
  }
}

TEST(WorkbenchCli, TheFirstPageLoadSetsACookieThatAuthorisesAReload) {
  RunningWorkbench workbench({});
  const std::string token = workbench.token();
  const std::string cookie = "stagesim_token_" + std::to_string(workbench.port());
  httplib::Client client = workbench.client();
  const auto first = client.Get(("/?token=" + token).c_str());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Set-Cookie"), cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  // Only the address that carries the token sets it.
  const auto reload = client.Get("/", {{"Cookie", "other=1; " + cookie + "=" + token}});
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 200) << reload->body;
  EXPECT_EQ(reload->get_header_value("Set-Cookie"), "");
  EXPECT_NE(reload->body.find(token), std::string::npos) << "the page's own requests carry the token";
  const auto api = client.Post("/api/run", {{"Cookie", cookie + "=" + token}}, R"({"params": {"step_count": 10}})",
                               "application/json");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200) << "the cookie counts as the token: " << api->body;
  struct Refused {
    const char* what;
    std::string cookies;
  };
  const Refused refused[] = {
      {"a wrong token", cookie + "=" + std::string(token.size(), '0')},
      {"another port's cookie", "stagesim_token_1=" + token},
      {"the token as another cookie's value", "other=" + token},
      {"no cookie", ""},
  };
  for (const Refused& r : refused) {
    const auto page = client.Get("/", {{"Cookie", r.cookies}});
    ASSERT_TRUE(page) << r.what;
    EXPECT_EQ(page->status, 403) << r.what;
    const auto run = client.Post("/api/run", {{"Cookie", r.cookies}}, "{}", "application/json");
    ASSERT_TRUE(run) << r.what;
    EXPECT_EQ(run->status, 403) << r.what;
  }
}

#ifndef _WIN32
// A client that sends and reads bytes as a test needs, not as HTTP would.
class RawClient {
 public:
  // receive_buffer: the socket's receive buffer in bytes, or the system's when 0.
  explicit RawClient(int port, int receive_buffer = 0) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(socket_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // False once the workbench has closed the connection.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // Whether bytes of an answer wait to be read.
  bool answer_waiting() {
    pollfd waiting{socket_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }
  // Everything read once marker has arrived, or once the connection ended or bound passed.
  const std::string& read_until(std::string_view marker, std::chrono::milliseconds bound = HANG_BOUND) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (received_.find(marker) == std::string::npos && read_some(deadline) > 0) {
    }
    return received_;
  }
  // True once the workbench has closed the connection, whatever it sent before.
  bool closed_within(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    ssize_t got;
    while ((got = read_some(deadline)) > 0) {
    }
    return got == 0 || (got < 0 && errno != ETIMEDOUT);
  }
  // Reads and drops what has come, up to most bytes, without waiting.
  void drop_waiting(std::size_t most) {
    char bytes[65536];
    while (most > 0 && answer_waiting()) {
      const ssize_t got = ::recv(socket_, bytes, std::min(most, sizeof bytes), 0);
      if (got <= 0) return;
      most -= static_cast<std::size_t>(got);
    }
  }
  // The status of the answer's first line, once it has come.
  int status() {
    const std::string& head = read_until("\r\n");
    return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : -1;
  }

 private:
  // Bytes read; 0 at the connection's end, -1 (ETIMEDOUT once deadline passed) otherwise.
  ssize_t read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{socket_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    char bytes[65536];
    const ssize_t got = ::recv(socket_, bytes, sizeof bytes, 0);
    if (got > 0) received_.append(bytes, static_cast<std::size_t>(got));
    return got;
  }

  int socket_;
  bool connected_ = false;
  std::string received_;
};

std::string api_request(const RunningWorkbench& workbench, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: " + workbench.host() + "\r\nX-Stagesim-Token: " + workbench.token() +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The most the child's resident memory has been, in KiB.
long peak_resident_kib(const ChildProcess& child) {
  std::ifstream status("/proc/" + std::to_string(child.pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(WorkbenchCli, SlowClientsNeitherKeepThePageFromItsUserNorStayOpen) {
  RunningWorkbench workbench({EXAMPLE.string()});
  // More slow connections than there are cores, each sending a line of its
  // head now and then but never the blank line that ends it. No token is
  // needed for that.
  constexpr int SLOW = 20;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < SLOW; ++i) {
    slow.push_back(std::make_unique<RawClient>(workbench.port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send_all("GET / HTTP/1.1\r\nHost: " + workbench.host() + "\r\n"));
  }
  std::jthread pacer([&](std::stop_token stop) {
    std::mutex pacing;
    std::unique_lock<std::mutex> lock(pacing);
    std::condition_variable_any paced;
    // The pace of the sends only: nothing waits on it.
    while (!paced.wait_for(lock, stop, 500ms, [&] { return stop.stop_requested(); })) {
      for (auto& client : slow) client->send_all("X-Slow: 1\r\n");
    }
  });
  httplib::Client client = workbench.client();
  client.set_read_timeout(HANG_BOUND);
  const auto start = client.Get("/api/start", {{"X-Stagesim-Token", workbench.token()}});
  ASSERT_TRUE(start) << httplib::to_string(start.error());
  EXPECT_EQ(start->status, 200);
  const auto page = client.Get(("/?token=" + workbench.token()).c_str());
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  const auto style = client.Get("/assets/workbench.css");
  ASSERT_TRUE(style) << "a request without the token, too: " << httplib::to_string(style.error());
  EXPECT_EQ(style->status, 200);
  // A head that comes in pieces, whole well within the time, is answered.
  RawClient pieces(workbench.port());
  for (const std::string& piece : {std::string("GET /api/start HTTP/1.1\r\n"), "Host: " + workbench.host() + "\r\n",
                                  "X-Stagesim-Token: " + workbench.token() + "\r\n\r\n"}) {
    ASSERT_TRUE(pieces.send_all(piece));
    sleep_for_ms(200);  // the pace of the sends
  }
  EXPECT_EQ(pieces.status(), 200);
  // And every slow one is closed, its head never whole.
  for (auto& client : slow) EXPECT_TRUE(client->closed_within(HANG_BOUND));
}

TEST(WorkbenchCli, OneSweepOrTuneRunsAtATimeAndAtMostFourEventStreamsStayOpen) {
  RunningWorkbench workbench({EXAMPLE.string()});
  // Fourteen long sweeps at once: one runs, the others are refused at once.
  // Some seconds of work, against the moment the fourteen take to be answered.
  const std::string long_sweep = R"({"params": {"step_count": 10000000}, "vary": ["position_gain=10:30:64"]})";
  std::vector<std::unique_ptr<RawClient>> sweeps;
  for (int i = 0; i < 14; ++i) {
    sweeps.push_back(std::make_unique<RawClient>(workbench.port()));
    ASSERT_TRUE(sweeps.back()->send_all(api_request(workbench, "/api/sweep", long_sweep)));
  }
  std::size_t running = 0;
  for (auto& sweep : sweeps) {
    const int status = sweep->status();
    if (status == 200) {
      ++running;
      continue;
    }
    EXPECT_EQ(status, 409) << sweep->read_until("\"}");
    EXPECT_NE(sweep->read_until("\"}").find("a sweep or tune is running already"), std::string::npos)
        << sweep->read_until("\"}");
  }
  EXPECT_EQ(running, 1u);
  // A tune is refused too, and a run answered, while the sweep runs.
  const auto tune = workbench.post("/api/tune", R"({"vary": ["position_gain=1:2"], "minimize": "stage_iae"})");
  ASSERT_TRUE(tune);
  EXPECT_EQ(tune->status, 409) << tune->body;
  const auto run = workbench.post("/api/run", R"({"params": {"step_count": 100}})");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 200);
  sweeps.clear();  // the running sweep's page leaves
  EXPECT_TRUE(eventually([&] { return workbench.standard_error().find("a sweep stopped after") != std::string::npos; }, HANG_BOUND))
      << workbench.standard_error();

  // Sweeps whose work is done but whose pages read their result (some
  // megabytes, more than the sockets hold) only slowly keep their streams
  // open: four at most, and a fifth is refused.
  const std::string wide_sweep =
      R"({"params": {"step_count": 10}, "vary": ["position_gain=10:40:100", "velocity_gain=0.02:0.2:100"]})";
  std::vector<std::unique_ptr<RawClient>> slow_pages;
  std::mutex pacing;
  std::vector<RawClient*> paced;  // under pacing
  std::jthread slow_reader([&](std::stop_token stop) {
    std::mutex idle;
    std::unique_lock<std::mutex> lock(idle);
    std::condition_variable_any tick;
    // The pace of the reads only, nothing waits on it: enough for each write
    // of a stream to get on well within its time, far too little to end it.
    while (!tick.wait_for(lock, stop, 500ms, [&] { return stop.stop_requested(); })) {
      std::lock_guard<std::mutex> guard(pacing);
      for (RawClient* client : paced) client->drop_waiting(64 << 10);
    }
  });
  for (int i = 0; i < 4; ++i) {
    slow_pages.push_back(std::make_unique<RawClient>(workbench.port(), 4096));
    ASSERT_TRUE(slow_pages.back()->send_all(api_request(workbench, "/api/sweep", wide_sweep)));
    ASSERT_EQ(slow_pages.back()->status(), 200) << i << ": " << slow_pages.back()->read_until("\"}");
    // The result begins once the sweep's work has ended.
    ASSERT_NE(slow_pages.back()->read_until("event: result").find("event: result"), std::string::npos) << i;
    std::lock_guard<std::mutex> guard(pacing);
    paced.push_back(slow_pages.back().get());
  }
  RawClient fifth(workbench.port());
  ASSERT_TRUE(fifth.send_all(api_request(workbench, "/api/sweep", wide_sweep)));
  EXPECT_EQ(fifth.status(), 429) << fifth.read_until("\"}");
  EXPECT_NE(fifth.read_until("\"}").find("at most 4 event streams"), std::string::npos) << fifth.read_until("\"}");
  const auto answered = workbench.post("/api/run", R"({"params": {"step_count": 100}})");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  slow_reader.request_stop();
  slow_reader.join();
  slow_pages.clear();
  // Their places are given back as they close.
  EXPECT_TRUE(eventually([&] {
    RawClient again(workbench.port());
    return again.send_all(api_request(workbench, "/api/sweep", R"({"vary": ["position_gain=10:30:2"]})")) &&
           again.status() == 200;
  }, HANG_BOUND));
}

TEST(WorkbenchCli, BodiesPast1MiBAreRefusedWhileTheyAreReadChunkedOrNot) {
  RunningWorkbench workbench({EXAMPLE.string()});
  constexpr std::size_t PIECE = 64 << 10;
  // A request for the figures whose JSON body is padded with spaces to body_bytes,
  // sent in pieces until it is all sent or an answer begins.
  struct Sent {
    int status;
    std::string answer;
    std::uint64_t body_bytes_sent;
  };
  auto send_metrics = [&](std::uint64_t body_bytes, bool chunked) {
    RawClient client(workbench.port());
    const std::string json = R"({"params": {"step_count": 100}})";
    std::string head = "POST /api/metrics HTTP/1.1\r\nHost: " + workbench.host() + "\r\nX-Stagesim-Token: " +
                       workbench.token() + "\r\nContent-Type: application/json\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(body_bytes) + "\r\n\r\n";
    Sent sent{-1, "", 0};
    bool open = client.send_all(head);
    const std::string spaces(PIECE, ' ');
    while (open && sent.body_bytes_sent < body_bytes && !client.answer_waiting()) {
      std::string piece = sent.body_bytes_sent == 0 ? json + spaces.substr(json.size()) : spaces;
      piece.resize(std::min<std::uint64_t>(piece.size(), body_bytes - sent.body_bytes_sent));
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      open = client.send_all(chunked ? size + piece + "\r\n" : piece);
      sent.body_bytes_sent += piece.size();
    }
    if (open && chunked && sent.body_bytes_sent == body_bytes) client.send_all("0\r\n\r\n");
    sent.status = client.status();
    // A refusal's message; an answer's head only, the connection kept open after it.
    sent.answer = client.read_until(sent.status == 200 ? "\r\n\r\n" : "\"}");
    return sent;
  };
  struct Case {
    const char* what;
    std::uint64_t body_bytes;
    bool chunked;
    int status;
  };
  const Case cases[] = {
      {"a chunked body within 1 MiB", 512 << 10, true, 200},
      {"a body of 1 MiB with its length", 1 << 20, false, 200},
      {"a chunked body of 1 MiB", 1 << 20, true, 200},
      {"a body of 2 MiB with its length", 2 << 20, false, 413},
      {"a chunked body of 2 MiB", 2 << 20, true, 413},
  };
  for (const Case& c : cases) {
    const Sent sent = send_metrics(c.body_bytes, c.chunked);
    EXPECT_EQ(sent.status, c.status) << c.what << ": " << sent.answer.substr(0, 300);
    if (c.status == 413) {
      EXPECT_NE(sent.answer.find("larger than 1 MiB"), std::string::npos) << c.what;
    }
  }
  // A gibibyte, chunked: refused while it comes, never held.
  const Sent huge = send_metrics(std::uint64_t{1} << 30, true);
  EXPECT_EQ(huge.status, 413) << huge.answer.substr(0, 300);
  EXPECT_LT(huge.body_bytes_sent, std::uint64_t{1} << 30) << "it was read whole";
  EXPECT_LT(peak_resident_kib(workbench.child()), 256 << 10) << "KiB at the most";
  const auto after = workbench.post("/api/run", R"({"params": {"step_count": 100}})");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}
#endif

}  // namespace
}  // namespace stagesim::testing
