// The flag-file server: serves run requests in the current directory until
// "flag.txt" holds 'Z'. It is configured by nothing but its folder.

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

#include "run_control/command_loop.h"

namespace {
constexpr const char* HELP_TEXT =
    "Usage: stagesim-server\n"
    "\n"
    "Serves simulation requests in the current directory. A controlling program\n"
    "writes '1' into flag.txt; the server reads IN_FM.txt, writes OUT_M.xls and\n"
    "answers '2'. '3' is answered with '0', and 'Z' ends the server. flag.txt is\n"
    "polled once a second. Normal operation prints nothing; a request that\n"
    "cannot be served stays pending, with one line on stderr saying why.\n";
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << HELP_TEXT;
    return 0;
  }
#ifdef SIGXFSZ
  // Past a file-size limit a write must fail like a full disk, not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  const auto pause = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(stagesim::POLL_INTERVAL_MS));
  };
  return stagesim::command_loop(".", pause, std::cerr);
}
