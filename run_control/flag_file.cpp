#include "run_control/flag_file.h"

#include <cerrno>
#include <cstdio>

#include "data_files/file_io.h"

namespace stagesim {

std::optional<char> read_flag(const std::filesystem::path& dir) {
  const FileHandle file = open_binary_file(dir / FLAG_FILE_NAME, "rb");
  if (!file) return std::nullopt;
  const int byte = std::fgetc(file.get());
  if (byte == EOF) return std::nullopt;
  return static_cast<char>(byte);
}

std::optional<std::string> write_flag(const std::filesystem::path& dir, char code) {
  const std::filesystem::path path = dir / FLAG_FILE_NAME;
  auto fail = [&](int error_number) {
    return "cannot write " + display_path(path) + ": " +
           describe_errno(error_number != 0 ? error_number : EIO);
  };
  errno = 0;
  FileHandle file = open_binary_file(path, "wb");
  if (!file) return "cannot write " + display_path(path) + ": " + describe_open_failure(errno);
  const bool written = std::fputc(static_cast<unsigned char>(code), file.get()) != EOF;
  const int write_errno = errno;
  const bool closed = std::fclose(file.release()) == 0;
  if (!written) return fail(write_errno);
  if (!closed) return fail(errno);
  return std::nullopt;
}

}  // namespace stagesim
