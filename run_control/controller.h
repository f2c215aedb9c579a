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

// The record a request keeps in its folder from before its '1' until its
// '2' has been read: while it is there, a '2' may still come that answers
// that request and no later one.
inline constexpr const char* REQUEST_RECORD_FILE_NAME = ".stagesim-request";

// Writes the record, holding the time now (UTC), just before the '1'.
std::optional<std::string> write_request_record(const std::filesystem::path& dir);
// When the unanswered request was made, as the record says; nothing without a record.
std::optional<std::string> read_request_record(const std::filesystem::path& dir);
void remove_request_record(const std::filesystem::path& dir);

// For a message about a request left unanswered: what is safe to do about it.
std::string how_to_settle_a_pending_request(const std::filesystem::path& dir);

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
