#include "data_files/file_io.h"

#include <string>
#include <system_error>

namespace stagesim {

FileHandle open_binary_file(const std::filesystem::path& path, const char* mode) {
  std::string binary_mode = mode;
  if (binary_mode.find('b') == std::string::npos) binary_mode += 'b';
#ifdef _WIN32
  const std::wstring wide_mode(binary_mode.begin(), binary_mode.end());
  return FileHandle(_wfopen(path.c_str(), wide_mode.c_str()));
#else
  return FileHandle(std::fopen(path.c_str(), binary_mode.c_str()));
#endif
}

std::string describe_errno(int error_number) {
  return std::generic_category().message(error_number);
}

std::string display_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace stagesim
