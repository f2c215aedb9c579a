// The flag-file server: serves run requests in the current directory until
// "flag.txt" holds 'Z'. It is configured by nothing but its folder.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "run_control/command_loop.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {
constexpr const char* HELP_TEXT =
    "Usage: stagesim-server\n"
    "\n"
    "Serves simulation requests in the current directory. A controlling program\n"
    "writes '1' into flag.txt; the server reads IN_FM.txt, writes OUT_M.xls and\n"
    "answers '2'. '3' is answered with '0', and 'Z' ends the server. flag.txt is\n"
    "polled once a second. Normal operation prints nothing; a request that\n"
    "cannot be served stays pending, with one line on stderr saying why.\n"
    "SIGTERM or Ctrl-C ends it at once: a run under way is cut short, its half\n"
    "table removed, and its request left pending.\n";

constexpr int EXIT_INTERRUPTED = 130;  // 128 + SIGINT, as a shell reports it
constexpr int EXIT_TERMINATED = 143;   // 128 + SIGTERM

// The process has been asked to end: the loop's stop, and the pause between
// polls, which it cuts short.
class EndRequest {
 public:
  void request(int exit_status) {
    {
      std::lock_guard lock(mutex_);
      if (requested_) return;
      exit_status_ = exit_status;
      requested_ = true;
    }
    woken_.notify_all();
  }
  void pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, duration, [&] { return requested_.load(); });
  }
  const std::atomic<bool>& requested() const { return requested_; }
  int exit_status() {
    std::lock_guard lock(mutex_);
    return exit_status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::atomic<bool> requested_{false};
  int exit_status_ = 0;
};

#ifdef _WIN32
// The console's handler takes no argument: what it reaches must be global.
std::atomic<EndRequest*> console_end{nullptr};

// Runs in a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  EndRequest* end = console_end.load();
  if (end == nullptr) return FALSE;
  const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  const int status = closing ? EXIT_TERMINATED : EXIT_INTERRUPTED;
  // A second Ctrl-C or Ctrl-Break ends the process at once.
  if (end->requested().load()) ExitProcess(static_cast<UINT>(status));
  end->request(status);
  // The system ends the process once the handler of a close returns, so it
  // returns only when the loop has ended the process itself.
  if (closing) Sleep(INFINITE);
  return TRUE;
}

void end_on_console_events(const std::shared_ptr<EndRequest>& end) {
  // Never freed: the handler may run until the process is gone.
  console_end = (new std::shared_ptr<EndRequest>(end))->get();
  SetConsoleCtrlHandler(on_console_event, TRUE);
}
#else
// A thread of its own takes SIGINT and SIGTERM with sigwait, so the wake-up
// is an ordinary notify, free of a handler's limits. They are blocked in
// every other thread, so none of them is cut short.
void end_on_signals(const std::shared_ptr<EndRequest>& end) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([end, signals] {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) return;
    end->request(128 + signal);
    // A second one ends the process at once.
    if (sigwait(&signals, &signal) == 0) std::_Exit(128 + signal);
  }).detach();
}
#endif
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << HELP_TEXT;
    return 0;
  }
#ifdef SIGXFSZ
  // Past a file-size limit a write must fail like a full disk, not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  try {
    // Shared with the thread that takes the signals, which is never joined.
    const auto end = std::make_shared<EndRequest>();
#ifdef _WIN32
    end_on_console_events(end);
#else
    end_on_signals(end);
#endif
    const auto pause = [&] { end->pause(std::chrono::milliseconds(stagesim::POLL_INTERVAL_MS)); };
    const int status = stagesim::command_loop(".", pause, end->requested(), std::cerr);
    return end->requested() ? end->exit_status() : status;
  } catch (const std::bad_alloc&) {
    std::cerr << "out of memory: the server cannot start\n";
    return 1;
  }
}
