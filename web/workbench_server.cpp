#include "web/workbench_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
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

#include "web/embedded_files.h"

namespace stagesim::web {
namespace {

constexpr std::string_view TOKEN_HEADER = "X-Stagesim-Token";
constexpr std::string_view TOKEN_PLACEHOLDER = "@STAGESIM_TOKEN@";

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

// Compares without stopping at the first difference, so the time taken says
// nothing about how much of a guess was right.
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
using EventStream = std::function<std::optional<std::string>(const EventSender&, std::atomic<bool>& client_left)>;

// A closed page is seen only when a write to it fails, and a sweep of long
// runs may have nothing to send for minutes: a comment line this often finds
// the connection gone within two of them.
constexpr auto HEARTBEAT_INTERVAL = std::chrono::milliseconds(100);
constexpr std::size_t SINK_WRITE_BYTES = 1 << 20;

// Answers with server-sent events, sent as stream writes them, and says in
// the log when the page left before the end.
void send_events(httplib::Response& res, EventStream stream) {
  res.set_chunked_content_provider("text/event-stream", [stream = std::move(stream)](std::size_t, httplib::DataSink& sink) {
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
      stopped = stream(send, client_left);
    }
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

}  // namespace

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
  httplib::Server http;

  // Answers the refusals every request meets before its route; true when refused.
  bool refused(const httplib::Request& req, httplib::Response& res) const {
    const std::string host = req.get_header_value("Host");
    bool host_served = false;
    for (const std::string& allowed : allowed_hosts) host_served = host_served || host == allowed;
    if (!host_served) {
      refuse(res, 403, "the Host \"" + host + "\" is not the address this workbench serves");
      return true;
    }
    if (req.path == "/") {
      // A navigation from anywhere may open the page; the token keeps
      // anyone who does not know it out, and no other site can read it.
      if (!same_token(req.get_param_value("token"), token)) {
        refuse(res, 403, "open the address the workbench printed at start: it carries the token");
        return true;
      }
      return false;
    }
    const std::string origin = req.get_header_value("Origin");
    const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
    if (req.method == "OPTIONS" || (!origin.empty() && origin != "http://" + host) ||
        fetch_site == "cross-site" || fetch_site == "same-site") {
      refuse(res, 403, "requests from another origin are refused");
      return true;
    }
    if (req.path.rfind("/api/", 0) == 0) {
      if (!same_token(req.get_header_value(std::string(TOKEN_HEADER).c_str()), token)) {
        refuse(res, 403, "the request does not carry this workbench's token");
        return true;
      }
      if (req.method == "POST" && !is_json_content_type(req.get_header_value("Content-Type"))) {
        refuse(res, 415, "the body must be sent as application/json");
        return true;
      }
    }
    return false;
  }

  void add_routes() {
    http.set_socket_options(exclusive_socket_options);
    http.set_tcp_nodelay(true);  // a small answer goes out at once, not after a delayed ACK
    http.set_payload_max_length(MAX_BODY_BYTES);
    http.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"X-Frame-Options", "DENY"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Content-Security-Policy",
                               "default-src 'self'; img-src 'self' data: blob:; style-src 'self' "
                               "'unsafe-inline'; frame-ancestors 'none'; form-action 'none'"}});
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return refused(req, res) ? httplib::Server::HandlerResponse::Handled
                               : httplib::Server::HandlerResponse::Unhandled;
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

    http.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      std::string page(page_file("index.html")->bytes);
      page.replace(page.find(TOKEN_PLACEHOLDER), TOKEN_PLACEHOLDER.size(), token);
      send_reply(res, {200, "text/html; charset=utf-8", std::move(page)});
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
    auto post = [this](const char* path, ApiReply (*answer)(const WorkbenchFiles&, std::string_view)) {
      http.Post(path, [this, answer](const httplib::Request& req, httplib::Response& res) {
        send_reply(res, answer(files, req.body));
      });
    };
    post("/api/run", run_reply);
    post("/api/metrics", metrics_reply);
    post("/api/stability", stability_reply);
    post("/api/save", save_reply);
    http.Post("/api/tune", [this](const httplib::Request& req, httplib::Response& res) {
      tuning::TuneOptions options;
      if (auto refusal = tune_request(files, req.body, options)) return send_reply(res, std::move(*refusal));
      send_events(res, [options = std::move(options)](const EventSender& send, std::atomic<bool>& client_left) {
        return stream_tune(options, send, client_left);
      });
    });
    http.Post("/api/sweep", [this](const httplib::Request& req, httplib::Response& res) {
      SweepOptions options;
      if (auto refusal = sweep_request(files, req.body, options)) return send_reply(res, std::move(*refusal));
      send_events(res, [options = std::move(options)](const EventSender& send, std::atomic<bool>& client_left) {
        return stream_sweep(options, send, client_left);
      });
    });
    // A known path asked with the other method is no missing page.
    auto only = [](const char* method) {
      return [method](const httplib::Request& req, httplib::Response& res) {
        refuse(res, 405, req.path + " answers " + method + " only");
        res.set_header("Allow", method);
      };
    };
    http.Post("/api/start", only("GET"));
    for (const char* path : {"/api/run", "/api/metrics", "/api/stability", "/api/save", "/api/tune", "/api/sweep"}) {
      http.Get(path, only("POST"));
    }
  }
};

WorkbenchServer::WorkbenchServer(WorkbenchFiles files, std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->files = std::move(files);
  impl_->token = std::move(token);
  impl_->add_routes();
}

WorkbenchServer::~WorkbenchServer() = default;

std::optional<std::string> WorkbenchServer::bind(const std::string& address, int first_port) {
  if (address == "0.0.0.0" || address == "::" || address.empty()) {
    return "--listen " + address + ": give the address the clients will use; every request must name it";
  }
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
  const std::string port = ":" + std::to_string(impl_->port);
  impl_->allowed_hosts = {url_host(address) + port};
  if (address == "127.0.0.1" || address == "::1") impl_->allowed_hosts.push_back("localhost" + port);
  return std::nullopt;
}

int WorkbenchServer::port() const { return impl_->port; }

std::string WorkbenchServer::url() const {
  return "http://" + url_host(impl_->address) + ":" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

bool WorkbenchServer::serve() { return impl_->http.listen_after_bind(); }

void WorkbenchServer::stop() { impl_->http.stop(); }

}  // namespace stagesim::web
