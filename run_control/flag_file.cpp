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
  const std::string name = display_path(path);
  errno = 0;
  FileHandle file = open_binary_file(path, "wb");
  if (!file) return "cannot write " + name + ": " + describe_open_failure(errno);
  std::optional<std::string> error;
  if (std::fputc(static_cast<unsigned char>(code), file.get()) == EOF) {
    error = "cannot write " + name + ": " + describe_errno(errno != 0 ? errno : EIO);
  }
  close_written_file(file, name, error);
  return error;
}

}  // namespace stagesim
