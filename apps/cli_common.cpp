#include "apps/cli_common.h"

#include <csignal>
#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace stagesim::cli {
namespace {
// A signal handler can reach nothing but a global.
std::atomic<bool> interrupt_seen{false};
extern "C" void on_interrupt(int) { interrupt_seen = true; }
}  // namespace

int fail(const std::string& message) {
  std::cerr << "stagesim: " << message << '\n';
  return EXIT_FAILED;
}

void binary_stdout() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // CR LF are written as they are
#endif
}

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

const std::atomic<bool>& interrupted() { return interrupt_seen; }

void watch_for_interrupt() { std::signal(SIGINT, on_interrupt); }

}  // namespace stagesim::cli
