#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>

namespace stagesim {

inline constexpr int POLL_INTERVAL_MS = 1000;

// Serves requests through the flag file in dir until it reads FLAG_QUIT or
// stop is set. pause is called after every poll (the server passes a wait of
// POLL_INTERVAL_MS that a stop ends at once; tests pass their own). A
// request that cannot be served stays pending, and its reason goes to
// messages once, not at every poll. A stop during a run ends the run and
// removes its half table, and the request stays pending, as the process that
// asked for the stop is about to end. Returns the exit status, always 0.
int command_loop(const std::filesystem::path& dir, const std::function<void()>& pause,
                 const std::atomic<bool>& stop, std::ostream& messages);

}  // namespace stagesim
