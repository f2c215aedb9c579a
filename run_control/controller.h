#pragma once

// The controlling program's half of the flag protocol, for scripts.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace stagesim {

// What dir/flag.txt holds, in words for a message: "holds '1'", "is empty",
// "is missing".
std::string describe_flag_state(const std::filesystem::path& dir);

// For a message about a request left pending: how to take it back.
std::string how_to_withdraw_a_request(const std::filesystem::path& dir);

// Nothing when a new request may start (the flag holds FLAG_IDLE or
// FLAG_DONE); otherwise why not.
std::optional<std::string> refuse_unless_ready(const std::filesystem::path& dir);

// Puts source into dir as the parameter file in one rename, so a server never
// reads it half-written.
std::optional<std::string> place_parameter_file(const std::filesystem::path& dir,
                                                const std::filesystem::path& source);

// Reads the flag every poll_interval until it holds code; false after
// timeout (zero waits for ever). on_wait gets the time waited so far.
bool wait_for_flag(const std::filesystem::path& dir, char code, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds poll_interval,
                   const std::function<void(std::chrono::milliseconds)>& on_wait);

}  // namespace stagesim
