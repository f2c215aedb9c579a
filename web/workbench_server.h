#pragma once

// The workbench's HTTP server: the page and the JSON API, on one address.
// A page served on loopback is still reachable from any web site the user
// visits, so every request must name the address served as its Host (no DNS
// rebinding), must not come from another origin, and must carry the token
// made at start (the page's address holds it, then a cookie the page's first
// load sets); bodies are limited and only the PARAMS file named at start is
// ever written. Slow or many clients cannot take it (web/connection_gate.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/workbench_api.h"

namespace stagesim::web {

inline constexpr int DEFAULT_PORT = 8765;
// Ports tried after a taken one before giving up.
inline constexpr int PORTS_TRIED = 100;

// A fresh random token of 32 hex digits.
std::string new_token();

// Why the workbench cannot listen on address, or nothing when it can: only a
// numeric IPv4 or IPv6 address, written without leading zeros, that names
// one interface (no unspecified address in any spelling: it would listen on
// all of them, and no request could name it as its Host).
std::optional<std::string> listen_address_problem(const std::string& address);

class WorkbenchServer {
 public:
  WorkbenchServer(WorkbenchFiles files, std::string token);
  ~WorkbenchServer();
  WorkbenchServer(const WorkbenchServer&) = delete;
  WorkbenchServer& operator=(const WorkbenchServer&) = delete;

  // Binds address at first_port or, when it is taken, at one of the next
  // ports; port 0 takes any free port. On failure, why.
  std::optional<std::string> bind(const std::string& address, int first_port);
  int port() const;
  // The page's address, token included.
  std::string url() const;
  // Called once, the first time the page is opened from its address.
  void on_page_opened(std::function<void()> opened);
  // Answers requests until stop(); false when it could not.
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stagesim::web
