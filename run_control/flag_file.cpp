#include "run_control/flag_file.h"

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
  return write_file_bytes(dir / FLAG_FILE_NAME, std::string_view(&code, 1));
}

}  // namespace stagesim
