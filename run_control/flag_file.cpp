#include "run_control/flag_file.h"

#include <cerrno>
#include <cstdio>

#include "data_files/file_io.h"
#include "run_control/server_files.h"

namespace stagesim {
namespace {

// A link is never followed: the server's writes would land wherever it points.
constexpr bool FOLLOW_LINKS = false;

// The same line for a read and a write, so that a lasting fault is told once.
std::string unusable_line(const std::filesystem::path& flag, const OpenRefusal& refusal) {
  return "cannot use " + display_path(flag) + ": " + refusal.reason;
}

}  // namespace

std::optional<char> read_flag(const std::filesystem::path& dir, std::string* unusable) {
  const std::filesystem::path flag = dir / FLAG_FILE_NAME;
  FileHandle file;
  if (auto refusal = open_server_file(flag, ServerFileAccess::read, FOLLOW_LINKS, file)) {
    if (unusable && refusal->not_a_regular_file) *unusable = unusable_line(flag, *refusal);
    return std::nullopt;
  }
  const int byte = std::fgetc(file.get());
  if (byte == EOF) return std::nullopt;
  return static_cast<char>(byte);
}

std::optional<std::string> write_flag(const std::filesystem::path& dir, char code) {
  const std::filesystem::path flag = dir / FLAG_FILE_NAME;
  const std::string name = display_path(flag);
  FileHandle file;
  if (auto refusal = open_server_file(flag, ServerFileAccess::write, FOLLOW_LINKS, file)) {
    if (refusal->not_a_regular_file) return unusable_line(flag, *refusal);
    return "cannot write " + name + ": " + refusal->reason;
  }
  errno = 0;
  std::optional<std::string> error;
  if (std::fputc(code, file.get()) == EOF) error = "cannot write " + name + ": " + describe_errno(errno != 0 ? errno : EIO);
  close_written_file(file, name, error);
  return error;
}

}  // namespace stagesim
