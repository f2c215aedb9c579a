#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>

namespace stagesim {

inline constexpr int POLL_INTERVAL_MS = 1000;

// Serves requests through the flag file in dir until it reads FLAG_QUIT.
// pause is called after every poll (the server passes a real sleep of
// POLL_INTERVAL_MS; tests pass their own). A request that cannot be served
// stays pending, and its reason goes to messages once, not at every poll.
// Returns the exit status, always 0.
int command_loop(const std::filesystem::path& dir, const std::function<void()>& pause,
                 std::ostream& messages);

}  // namespace stagesim
