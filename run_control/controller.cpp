#include "run_control/controller.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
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

std::optional<std::string> write_request_record(const fs::path& dir) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC\n", &utc);
  return replace_file_bytes(dir / REQUEST_RECORD_FILE_NAME, std::string_view(text, length));
}

std::optional<std::string> read_request_record(const fs::path& dir) {
  const fs::path path = dir / REQUEST_RECORD_FILE_NAME;
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(path, ignored))) return std::nullopt;
  std::string made;
  if (const FileHandle file = open_binary_file(path, "rb")) {
    char line[64] = "";
    if (std::fgets(line, sizeof line, file.get())) made = line;
  }
  while (!made.empty() && (made.back() == '\n' || made.back() == '\r')) made.pop_back();
  return made.empty() ? "an unknown time" : made;
}

void remove_request_record(const fs::path& dir) {
  std::error_code ignored;
  fs::remove(dir / REQUEST_RECORD_FILE_NAME, ignored);
}

// Writing '0' is not among them: the server's '2' at the end of the run
// would overwrite it, and the next request would take that run's table.
std::string how_to_settle_a_pending_request(const fs::path& dir) {
  return "wait for the server's '2' (the next request in " + display_path(dir) +
         " then resets it and goes on); if no server runs there, 'stagesim request --abandon " +
         display_path(dir) + "' forgets it";
}

std::optional<std::string> refuse_unless_ready(const fs::path& dir) {
  std::error_code ignored;
  if (!fs::exists(dir, ignored)) return display_path(dir) + ": no such folder";
  if (!fs::is_directory(dir, ignored)) return display_path(dir) + ": not a folder";
  const std::optional<char> code = read_flag(dir);
  if (code == FLAG_IDLE || code == FLAG_DONE) return std::nullopt;
  const std::string where = display_path(dir / FLAG_FILE_NAME) + " " + describe_flag_state(dir);
  if (code == FLAG_RUN) {
    return where + ": a request is already in flight: wait for the server's '2'; if no server runs "
                   "there, one started there withdraws it (it writes '0' first)";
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
