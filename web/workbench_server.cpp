#include "web/workbench_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "web/connection_gate.h"
#include "web/embedded_files.h"

#if defined(__SANITIZE_THREAD__)
// Debian's httplib is built without ThreadSanitizer: the function-local
// statics it builds on first use (its set of methods, say) are guarded in its
// own code, where the sanitizer does not see the guard, and the next thread's
// read of them would be taken for a race. What it calls from its own code is
// not checked; this program's accesses still are.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

namespace stagesim::web {
namespace {

constexpr std::string_view TOKEN_HEADER = "X-Stagesim-Token";
constexpr std::string_view TOKEN_PLACEHOLDER = "@STAGESIM_TOKEN@";

// Threads for requests that carry the token: the page's (its event streams
// among them) and scripts'. Those without it, which are all refused but for
// the page's files, get a few of their own, so that they cannot take these.
constexpr int TOKENED_THREADS = 12;
constexpr int OTHER_THREADS = 4;
// Connections that wait for their heads, and those without the token that
// wait for a thread: past these the longest waiting one, or the new one, is
// closed, so that no number of connections takes every descriptor.
constexpr std::size_t MAX_WAITING_HEADS = 256;
constexpr std::size_t MAX_QUEUED_OTHERS = 64;
// A sweep's or tune's answer holds its thread while it lasts, its page
// reading it or not.
constexpr int MAX_EVENT_STREAMS = 4;
constexpr int KEEP_ALIVE_REQUESTS = 100;
// What may follow a head whatever its framing says: a body of 1 MiB with the
// framing of any sensible chunking. The handlers refuse far before it.
constexpr std::uint64_t MAX_RAW_BODY_BYTES = 4 * MAX_BODY_BYTES;

std::string_view content_type_of(std::string_view name) {
  auto ends_with = [&](std::string_view end) {
    return name.size() >= end.size() && name.substr(name.size() - end.size()) == end;
  };
  if (ends_with(".html")) return "text/html; charset=utf-8";
  if (ends_with(".js")) return "text/javascript; charset=utf-8";
  if (ends_with(".css")) return "text/css; charset=utf-8";
  if (ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

const EmbeddedFile* page_file(std::string_view name) {
  for (const EmbeddedFile& file : page_files()) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// application/json, in any case, with parameters (a charset) or without:
// not a type that only begins with it.
bool is_json_content_type(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view JSON_TYPE = "application/json";
  return type.size() == JSON_TYPE.size() &&
         std::equal(type.begin(), type.end(), JSON_TYPE.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// Compares without stopping at the first difference, so the time taken says
// nothing about how much of a guess was right.
bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
  }
  return difference == 0;
}

// The address as it stands in a URL and in a Host header.
std::string url_host(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Sent as it is: a body that httplib holds itself it compresses when the
// browser accepts brotli, at its slowest setting, which takes seconds for a
// table of 20,000 rows; loopback gains nothing from compression.
void send_reply(httplib::Response& res, ApiReply reply) {
  res.status = reply.status;
  auto body = std::make_shared<std::string>(std::move(reply.body));
  res.set_content_provider(body->size(), reply.content_type.c_str(),
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

using EventSender = std::function<bool(std::string_view)>;
using EventStream = std::function<std::optional<std::string>(const EventSender&, std::atomic<bool>& client_left,
                                                             const std::function<void()>& work_done)>;

// A closed page is seen only when a write to it fails, and a sweep of long
// runs may have nothing to send for minutes: a comment line this often finds
// the connection gone within two of them.
constexpr auto HEARTBEAT_INTERVAL = std::chrono::milliseconds(100);
constexpr std::size_t SINK_WRITE_BYTES = 1 << 20;

// How many event streams are open, and whether a sweep or tune is running:
// taken and given back together, so that no request is refused for a place
// another one holds only while it is itself being refused.
struct StreamCounts {
  std::mutex mutex;
  int open = 0;
  bool working = false;
};

// A stream's place, or the one place of the work; given back when it ends.
class Place {
 public:
  Place(StreamCounts& counts, bool of_work) : counts_(counts), of_work_(of_work) {}
  ~Place() {
    std::lock_guard<std::mutex> lock(counts_.mutex);
    if (of_work_) {
      counts_.working = false;
    } else {
      --counts_.open;
    }
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  StreamCounts& counts_;
  const bool of_work_;
};

// What an event stream holds: its place among the open streams until its
// answer has gone, and the one place of the sweep or tune until its work
// ends. Shared by every copy of the answer's provider.
struct StreamPlaces {
  std::unique_ptr<Place> stream;
  std::unique_ptr<Place> work;
};
using SharedPlaces = std::shared_ptr<StreamPlaces>;

// Answers with server-sent events, sent as stream writes them, and says in
// the log when the page left before the end.
void send_events(httplib::Response& res, SharedPlaces places, EventStream stream) {
  res.set_chunked_content_provider("text/event-stream", [stream = std::move(stream), places = std::move(places)](
                                                            std::size_t, httplib::DataSink& sink) {
    std::mutex sending;
    std::atomic<bool> client_left{false};
    const EventSender send = [&](std::string_view text) {
      std::lock_guard<std::mutex> lock(sending);
      // httplib copies each write twice to frame it: a sweep's result goes in pieces.
      for (std::size_t at = 0; at < text.size() && !client_left; at += SINK_WRITE_BYTES) {
        const std::string_view piece = text.substr(at, SINK_WRITE_BYTES);
        if (!sink.write(piece.data(), piece.size())) client_left = true;
      }
      return !client_left;
    };
    const std::function<void()> work_done = [&places] { places->work.reset(); };
    std::optional<std::string> stopped;
    {
      std::jthread heartbeat([&](std::stop_token stop) {
        std::mutex idle;
        std::unique_lock<std::mutex> lock(idle);
        std::condition_variable_any woken;
        while (!woken.wait_for(lock, stop, HEARTBEAT_INTERVAL, [] { return false; }) && !stop.stop_requested()) {
          send(":\n\n");
        }
      });
      stopped = stream(send, client_left, work_done);
    }
    places->work.reset();
    if (stopped) std::fprintf(stderr, "stagesim: %s: its page closed the connection\n", stopped->c_str());
    if (!client_left) sink.done();
    return true;
  });
}

void refuse(httplib::Response& res, int status, std::string_view message) {
  send_reply(res, error_reply(status, message));
}

// Only one listener per port: another workbench on the same port must make
// this one move to the next, not share it.
void exclusive_socket_options(socket_t sock) {
  int yes = 1;
#ifdef _WIN32
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
#endif
}

// Runs each accepted connection's task at once, on the listening thread: the
// task only hands the socket to the gate.
class AtOnce final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override { task(); }
  void shutdown() override {}
};

// httplib's server with its connections taken by the gate: it parses and
// routes each request the gate's threads hand it.
class GatedServer final : public httplib::Server {
 public:
  std::function<void(socket_t)> accepted;
  // Answers the request the stream holds; false when no answer could be written.
  bool answer(httplib::Stream& stream, bool last, bool& client_closes) {
    return process_request(stream, last, client_closes, nullptr);
  }
  // httplib listens with a backlog of 5: a page's six connections, or a few
  // more from anyone, would leave the next waiting a second for its SYN to be
  // sent again. Linux takes the new backlog; elsewhere it is kept.
  void deepen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    accepted(sock);
    return true;
  }
};

bool is_chunked(const httplib::Request& req) { return !req.get_header_value("Transfer-Encoding").empty(); }

// A Content-Length beyond 1 MiB, or one that is no number.
bool declared_too_large(const httplib::Request& req) {
  if (is_chunked(req) || !req.has_header("Content-Length")) return false;
  const std::string length = req.get_header_value("Content-Length");
  return length.empty() || length.size() > 7 || length.find_first_not_of("0123456789") != std::string::npos ||
         std::stoul(length) > MAX_BODY_BYTES;
}

void refuse_too_large(httplib::Response& res) {
  refuse(res, 413, "the body is larger than 1 MiB");
  res.set_header("Connection", "close");  // the rest of it is not read
}

// The body as it arrives; one of more than 1 MiB, chunked or not, is refused
// with 413 while it is read. False when the refusal is answered.
bool read_body(const httplib::Request& req, const httplib::ContentReader& read, std::string& body,
               httplib::Response& res) {
  auto too_large = [&] {
    refuse_too_large(res);
    return false;
  };
  if (declared_too_large(req)) return too_large();
  // Without a length or chunks a request has no body.
  if (!is_chunked(req) && !req.has_header("Content-Length")) return true;
  bool over = false;
  const bool whole = read([&](const char* data, std::size_t size) {
    over = body.size() + size > MAX_BODY_BYTES;
    if (!over) body.append(data, size);
    return !over;
  });
  if (over) return too_large();
  if (!whole) {
    refuse(res, 400, "the body did not arrive whole within 5 s");
    res.set_header("Connection", "close");
    return false;
  }
  return true;
}

bool is_post_route(std::string_view path) {
  for (const char* route : {"/api/run", "/api/metrics", "/api/stability", "/api/save", "/api/tune", "/api/sweep"}) {
    if (path == route) return true;
  }
  return false;
}

bool is_get_route(std::string_view path) {
  return path == "/" || path == "/api/start" || path.rfind("/assets/", 0) == 0;
}

// The parts of an address with dots, where a leading zero could be taken for octal.
bool has_dotted_part_with_leading_zero(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  std::string_view dotted = colon == std::string_view::npos ? address : address.substr(colon + 1);
  if (dotted.find('.') == std::string_view::npos) return false;
  while (!dotted.empty()) {
    const std::size_t dot = dotted.find('.');
    const std::string_view part = dotted.substr(0, dot);
    if (part.size() > 1 && part[0] == '0') return true;
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> listen_address_problem(const std::string& address) {
  const std::string quoted = "'" + address + "'";
  if (has_dotted_part_with_leading_zero(address)) {
    return quoted + " has a part with a leading zero; write each part without one (as 192.168.1.20)";
  }
  unsigned char bytes[16] = {};
  const bool v4 = inet_pton(AF_INET, address.c_str(), bytes) == 1;
  if (!v4 && inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
    return quoted + " is not a numeric IPv4 or IPv6 address (as 127.0.0.1, 192.168.1.20 or ::1; no host names)";
  }
  // IPv6's own all-zero address, or the IPv4 one written into IPv6 (::ffff:0.0.0.0).
  static constexpr unsigned char V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const std::size_t size = v4 ? 4 : 16;
  const unsigned char* host = !v4 && std::equal(V4_MAPPED, V4_MAPPED + 12, bytes) ? bytes + 12 : bytes;
  if (std::all_of(host, static_cast<const unsigned char*>(bytes + size), [](unsigned char b) { return b == 0; })) {
    return quoted + " is the unspecified address, which listens on every interface; give the address the "
                    "clients will use, which every request must name as its Host";
  }
  return std::nullopt;
}

std::string new_token() {
  std::random_device device;
  std::string token;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(device() & 0xff));
    token += hex;
  }
  return token;
}

struct WorkbenchServer::Impl {
  WorkbenchFiles files;
  std::string token;
  std::string address;
  int port = 0;
  std::vector<std::string> allowed_hosts;
  std::string cookie_name;  // a port's own: a browser sends a host's cookies to every port
  std::function<void()> page_opened;
  std::once_flag page_opened_once;
  std::mutex saving;  // one Save at a time: each reads PARAMS, edits it and puts it back
  StreamCounts stream_counts;
  GatedServer http;
  ConnectionGate gate{MAX_WAITING_HEADS, [this](std::unique_ptr<Connection> connection, const RequestHead& head) {
                        (carries_token(head) ? tokened : others).hand(std::move(connection));
                      }};
  AnswerThreads tokened{TOKENED_THREADS, std::numeric_limits<std::size_t>::max(),
                        [this](std::unique_ptr<Connection> connection) { answer_request(std::move(connection)); }};
  AnswerThreads others{OTHER_THREADS, MAX_QUEUED_OTHERS,
                       [this](std::unique_ptr<Connection> connection) { answer_request(std::move(connection)); }};

  ~Impl() {
    gate.stop();
    tokened.stop();
    others.stop();
  }

  bool carries_cookie(std::string_view cookies) const {
    return same_token(cookie_value(cookies, cookie_name), token);
  }

  // In any of the places the token may be: the page's address, the API's
  // header, the cookie the page's first load set. Only which threads answer
  // depends on it; the routes' own checks come later.
  bool carries_token(const RequestHead& head) const {
    return same_token(query_value(head.target, "token"), token) ||
           same_token(head.field("x-stagesim-token"), token) || carries_cookie(head.field("cookie"));
  }

  // Answers one request of the connection, then waits for its next or ends it.
  void answer_request(std::unique_ptr<Connection> connection) {
    // A chunked body's end is not known from its head: nothing follows it.
    const bool last = !connection->body_bytes || connection->requests_answered + 1 >= KEEP_ALIVE_REQUESTS;
    bool client_closes = false;
    bool answered = false;
    bool read_exactly = false;
    bool failed = false;
    {
      ConnectionStream stream(*connection, MAX_RAW_BODY_BYTES);
      answered = http.answer(stream, last, client_closes);
      read_exactly = connection->body_bytes && stream.taken() == connection->head_bytes + *connection->body_bytes;
      failed = stream.failed();
    }
    ++connection->requests_answered;
    if (answered && read_exactly && !failed && !last && !client_closes) {
      gate.admit(std::move(connection));
    } else {
      gate.close_after_answer(std::move(connection));
    }
  }

  // Answers the refusals every request meets before its route; true when refused.
  bool refused(const httplib::Request& req, httplib::Response& res) const {
    const std::string host = req.get_header_value("Host");
    bool host_served = false;
    for (const std::string& allowed : allowed_hosts) host_served = host_served || host == allowed;
    if (!host_served) {
      refuse(res, 403, "the Host \"" + host + "\" is not the address this workbench serves");
      return true;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST" && req.method != "OPTIONS") {
      refuse(res, 405, "the workbench answers GET and POST only");
      return true;
    }
    const std::string cookies = req.get_header_value("Cookie");
    if (req.path == "/") {
      // A navigation from anywhere may open the page; the token keeps
      // anyone who does not know it out, and no other site can read it.
      if (!same_token(req.get_param_value("token"), token) && !carries_cookie(cookies)) {
        refuse(res, 403, "open the address the workbench printed at start: it carries the token");
        return true;
      }
    } else {
      const std::string origin = req.get_header_value("Origin");
      const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
      if (req.method == "OPTIONS" || (!origin.empty() && origin != "http://" + host) ||
          fetch_site == "cross-site" || fetch_site == "same-site") {
        refuse(res, 403, "requests from another origin are refused");
        return true;
      }
      if (req.path.rfind("/api/", 0) == 0 &&
          !same_token(req.get_header_value(std::string(TOKEN_HEADER).c_str()), token) && !carries_cookie(cookies)) {
        refuse(res, 403, "the request does not carry this workbench's token");
        return true;
      }
    }
    // Known here, before any body is read: no other path reads one.
    const bool post_route = is_post_route(req.path);
    if (req.method == "POST" ? !post_route : post_route || req.method == "OPTIONS") {  // OPTIONS: of the page
      const bool known = post_route || is_get_route(req.path);
      if (!known) {
        refuse(res, 404, "no such page");
      } else {
        const char* allowed = post_route ? "POST" : "GET";
        refuse(res, 405, req.path + " answers " + allowed + " only");
        res.set_header("Allow", allowed);
      }
      return true;
    }
    if (req.method == "POST" && !is_json_content_type(req.get_header_value("Content-Type"))) {
      refuse(res, 415, "the body must be sent as application/json");
      return true;
    }
    return false;
  }

  // The two places an event stream needs, or nothing with the refusal answered.
  SharedPlaces stream_places(httplib::Response& res) {
    std::lock_guard<std::mutex> lock(stream_counts.mutex);
    if (stream_counts.open >= MAX_EVENT_STREAMS) {
      refuse(res, 429, "at most 4 event streams are answered at once; close a page's sweep or tune first");
      return nullptr;
    }
    if (stream_counts.working) {
      refuse(res, 409, "a sweep or tune is running already; one runs at a time");
      return nullptr;
    }
    ++stream_counts.open;
    stream_counts.working = true;
    auto places = std::make_shared<StreamPlaces>();
    places->stream = std::make_unique<Place>(stream_counts, false);
    places->work = std::make_unique<Place>(stream_counts, true);
    return places;
  }

  // Answers a POST from its body, read as it arrives.
  void post(const char* path, std::function<void(std::string body, httplib::Response& res)> answer) {
    http.Post(path, [answer = std::move(answer)](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& read) {
      std::string body;
      if (read_body(req, read, body, res)) answer(std::move(body), res);
    });
  }

  void add_routes() {
    http.accepted = [this](socket_t sock) { gate.admit(sock); };
    http.new_task_queue = [] { return new AtOnce; };
    http.set_socket_options(exclusive_socket_options);
    http.set_tcp_nodelay(true);  // a small answer goes out at once, not after a delayed ACK
    http.set_payload_max_length(MAX_BODY_BYTES);
    http.set_read_timeout(REQUEST_ARRIVAL_TIME);
    http.set_write_timeout(ANSWER_WRITE_TIME);
    http.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(REQUEST_ARRIVAL_TIME).count());
    http.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    http.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"X-Frame-Options", "DENY"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Content-Security-Policy",
                               "default-src 'self'; img-src 'self' data: blob:; style-src 'self' "
                               "'unsafe-inline'; frame-ancestors 'none'; form-action 'none'"}});
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!refused(req, res)) return httplib::Server::HandlerResponse::Unhandled;
      // Its body is not read, and nothing can follow it.
      if (is_chunked(req) || req.has_header("Content-Length")) res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    });
    // A body the workbench will not take is refused before the client sends it.
    http.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (refused(req, res)) return res.status;
      if (declared_too_large(req)) {
        refuse_too_large(res);
        return res.status;
      }
      return 100;
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.has_header("Content-Type")) return;  // a refusal of ours, with its own message
      const char* message = res.status == 413   ? "the body is larger than 1 MiB"
                            : res.status == 404 ? "no such page"
                                                : "the request was refused";
      refuse(res, res.status, message);
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      refuse(res, 500, "the workbench failed to answer");
    });

    http.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::string page(page_file("index.html")->bytes);
      page.replace(page.find(TOKEN_PLACEHOLDER), TOKEN_PLACEHOLDER.size(), token);
      send_reply(res, {200, "text/html; charset=utf-8", std::move(page)});
      // Opened from the address with the token: the cookie keeps a reload
      // authorised once the page has taken the token out of the address bar.
      if (same_token(req.get_param_value("token"), token)) {
        res.set_header("Set-Cookie", cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        if (page_opened) std::call_once(page_opened_once, page_opened);
      }
    });
    http.Get(R"(/assets/([A-Za-z0-9_.\-]+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      const EmbeddedFile* file = name == "index.html" ? nullptr : page_file(name);
      if (file == nullptr) return refuse(res, 404, "no such file");
      send_reply(res, {200, std::string(content_type_of(name)), std::string(file->bytes)});
    });
    http.Get("/api/start", [this](const httplib::Request&, httplib::Response& res) {
      send_reply(res, start_reply(files));
    });
    auto answer_with = [this](ApiReply (*answer)(const WorkbenchFiles&, std::string_view)) {
      return [this, answer](std::string body, httplib::Response& res) { send_reply(res, answer(files, body)); };
    };
    post("/api/run", answer_with(run_reply));
    post("/api/metrics", answer_with(metrics_reply));
    post("/api/stability", answer_with(stability_reply));
    post("/api/save", [this](std::string body, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(saving);
      send_reply(res, save_reply(files, body));
    });
    post("/api/tune", [this](std::string body, httplib::Response& res) {
      tuning::TuneOptions options;
      if (auto refusal = tune_request(files, body, options)) return send_reply(res, std::move(*refusal));
      auto places = stream_places(res);
      if (!places) return;
      send_events(res, std::move(places),
                  [options = std::move(options)](const EventSender& send, std::atomic<bool>& client_left,
                                                 const std::function<void()>& work_done) {
                    return stream_tune(options, send, client_left, work_done);
                  });
    });
    post("/api/sweep", [this](std::string body, httplib::Response& res) {
      SweepOptions options;
      if (auto refusal = sweep_request(files, body, options)) return send_reply(res, std::move(*refusal));
      auto places = stream_places(res);
      if (!places) return;
      send_events(res, std::move(places),
                  [options = std::move(options)](const EventSender& send, std::atomic<bool>& client_left,
                                                 const std::function<void()>& work_done) {
                    return stream_sweep(options, send, client_left, work_done);
                  });
    });
  }
};

WorkbenchServer::WorkbenchServer(WorkbenchFiles files, std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->files = std::move(files);
  impl_->token = std::move(token);
  impl_->add_routes();
}

WorkbenchServer::~WorkbenchServer() = default;

std::optional<std::string> WorkbenchServer::bind(const std::string& address, int first_port) {
  if (auto problem = listen_address_problem(address)) return "--listen " + *problem;
  impl_->address = address;
  if (first_port == 0) {
    impl_->port = impl_->http.bind_to_any_port(address);
  } else {
    for (int port = first_port; port < first_port + PORTS_TRIED && port <= 65535; ++port) {
      if (impl_->http.bind_to_port(address, port)) {
        impl_->port = port;
        break;
      }
    }
  }
  if (impl_->port <= 0) {
    return "cannot listen on " + address + (first_port == 0 ? std::string(" at any port")
                                            : " at ports " + std::to_string(first_port) + " to " +
                                                  std::to_string(first_port + PORTS_TRIED - 1));
  }
  impl_->http.deepen_backlog();
  const std::string port = ":" + std::to_string(impl_->port);
  impl_->allowed_hosts = {url_host(address) + port};
  if (address == "127.0.0.1" || address == "::1") impl_->allowed_hosts.push_back("localhost" + port);
  impl_->cookie_name = "stagesim_token_" + std::to_string(impl_->port);
  return std::nullopt;
}

int WorkbenchServer::port() const { return impl_->port; }

std::string WorkbenchServer::url() const {
  return "http://" + url_host(impl_->address) + ":" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

void WorkbenchServer::on_page_opened(std::function<void()> opened) { impl_->page_opened = std::move(opened); }

bool WorkbenchServer::serve() { return impl_->http.listen_after_bind(); }

void WorkbenchServer::stop() { impl_->http.stop(); }

}  // namespace stagesim::web
