#include "run_control/controller.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "data_files/file_io.h"
#include "run_control/flag_file.h"

namespace stagesim {
namespace fs = std::filesystem;

std::string describe_flag_state(const fs::path& dir) {
  std::error_code ignored;
  const fs::path path = dir / FLAG_FILE_NAME;
  if (!fs::exists(path, ignored)) return "is missing";
  const std::optional<char> code = read_flag(dir);
  if (!code) return fs::is_regular_file(path, ignored) ? "is empty" : "cannot be read";
  const unsigned char byte = static_cast<unsigned char>(*code);
  if (byte >= 0x20 && byte < 0x7F) return std::string("holds '") + *code + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", byte);
  return std::string("holds the byte ") + hex;
}

std::string how_to_withdraw_a_request(const fs::path& dir) {
  return "writing '0' into " + display_path(dir / FLAG_FILE_NAME) +
         " or starting the server there, which writes '0' first, withdraws it";
}

std::optional<std::string> refuse_unless_ready(const fs::path& dir) {
  std::error_code ignored;
  if (!fs::exists(dir, ignored)) return display_path(dir) + ": no such folder";
  if (!fs::is_directory(dir, ignored)) return display_path(dir) + ": not a folder";
  const std::optional<char> code = read_flag(dir);
  if (code == FLAG_IDLE || code == FLAG_DONE) return std::nullopt;
  const std::string where = display_path(dir / FLAG_FILE_NAME) + " " + describe_flag_state(dir);
  if (code == FLAG_RUN) {
    return where + ": a request is already in flight; if it is one that timed out, " +
           how_to_withdraw_a_request(dir);
  }
  if (code == FLAG_RESET) return where + ": a reset is in flight";
  if (code == FLAG_QUIT) return where + ": the server has been asked to quit";
  return where + ": no server is ready there";
}

std::optional<std::string> place_parameter_file(const fs::path& dir, const fs::path& source) {
  // Renamed over the name itself, whatever is there: a link in DIR is not followed.
  const fs::path target = dir / PARAMETER_FILE_NAME;
  FileBeside beside;
  if (auto error = beside.create(target, display_path(target))) return error;
  return beside.put_in_place(copy_file_into(source, beside.get(), display_path(target)));
}

bool wait_for_flag(const fs::path& dir, char code, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds poll_interval,
                   const std::function<void(std::chrono::milliseconds)>& on_wait) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (read_flag(dir) == code) return true;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (timeout.count() > 0 && waited >= timeout) return false;
    if (on_wait) on_wait(waited);
    std::this_thread::sleep_for(poll_interval);
  }
}

}  // namespace stagesim
