#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace stagesim {

// The one-byte codes of "flag.txt". Any other first byte is no code.
enum FlagCode : char {
  FLAG_IDLE = '0',
  FLAG_RUN = '1',
  FLAG_DONE = '2',
  FLAG_RESET = '3',
  FLAG_QUIT = 'Z',
};

inline constexpr const char* FLAG_FILE_NAME = "flag.txt";
inline constexpr const char* PARAMETER_FILE_NAME = "IN_FM.txt";
inline constexpr const char* RESULT_FILE_NAME = "OUT_M.xls";

// The first byte of dir/flag.txt. Nothing for an empty, missing or unreadable
// file: the other side may be rewriting it just now. Nothing either for a
// flag.txt that is no regular file (a folder, a FIFO, a device) or that is a
// symbolic link, which is never followed; then unusable, when given, gets one
// line saying so, the line write_flag gives for it.
std::optional<char> read_flag(const std::filesystem::path& dir, std::string* unusable = nullptr);

// Replaces the contents of dir/flag.txt with exactly one byte, never through
// a symbolic link and never into anything but a regular file. On failure, one
// line naming the file and the reason.
std::optional<std::string> write_flag(const std::filesystem::path& dir, char code);

}  // namespace stagesim
