#include "data_files/file_io.h"

#include <cerrno>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#define stagesim_process_id _getpid
#else
#include <unistd.h>
#define stagesim_process_id getpid
#endif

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

std::string describe_open_failure(int error_number) {
#ifdef _WIN32
  // The C runtime maps these to EACCES, which hides the usual cause: a
  // spreadsheet that holds the file open.
  const DWORD system_error = GetLastError();
  if (system_error == ERROR_SHARING_VIOLATION || system_error == ERROR_LOCK_VIOLATION) {
    return "another program holds it open (sharing violation)";
  }
#endif
  return describe_errno(error_number);
}

std::optional<std::string> copy_file_into(const std::filesystem::path& from, std::FILE* to,
                                          const std::string& to_name) {
  errno = 0;
  const FileHandle in = open_binary_file(from, "rb");
  if (!in) return "cannot read " + display_path(from) + ": " + describe_open_failure(errno);
  char chunk[65536];
  while (true) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, in.get());
    if (std::fwrite(chunk, 1, got, to) != got) {
      return "cannot write " + to_name + ": " + describe_errno(errno != 0 ? errno : EIO);
    }
    if (got < sizeof chunk) break;
  }
  if (std::ferror(in.get())) {
    return "cannot read " + display_path(from) + ": " + describe_errno(errno != 0 ? errno : EIO);
  }
  if (std::fflush(to) != 0) {
    return "cannot write " + to_name + ": " + describe_errno(errno != 0 ? errno : EIO);
  }
  return std::nullopt;
}

void close_written_file(FileHandle& file, const std::string& name, std::optional<std::string>& error) {
  errno = 0;
  if (std::fclose(file.release()) != 0 && !error) {
    error = "cannot write " + name + ": " + describe_errno(errno != 0 ? errno : EIO);
  }
}

namespace {

std::optional<std::string> write_whole(const std::filesystem::path& path, const std::string& name,
                                       const FileWriter& write) {
  errno = 0;
  FileHandle file = open_binary_file(path, "wb");
  if (!file) return "cannot create " + name + ": " + describe_open_failure(errno);
  std::optional<std::string> error = write(file.get(), name);
  close_written_file(file, name, error);
  return error;
}

FileWriter bytes_writer(std::string_view bytes) {
  return [bytes](std::FILE* file, const std::string& name) -> std::optional<std::string> {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
      return "cannot write " + name + ": " + describe_errno(errno != 0 ? errno : EIO);
    }
    return std::nullopt;
  };
}

}  // namespace

std::optional<std::string> write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole(path, display_path(path), bytes_writer(bytes));
}

std::filesystem::path file_behind_links(std::filesystem::path path) {
  std::error_code error;
  // As many links as the system itself follows.
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
       ++hops) {
    const std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

std::optional<std::string> replace_file(const std::filesystem::path& path, const FileWriter& write) {
  // Failures name path: the temporary file's name means nothing to the user.
  const std::string name = display_path(path);
  const std::filesystem::path file = file_behind_links(path);
  std::error_code ignored;
  const std::filesystem::file_status status = std::filesystem::status(file, ignored);
  if (std::filesystem::is_directory(status)) return "cannot create " + name + ": it is a folder";
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return write_whole(file, name, write);
  }
  const std::filesystem::path temporary = temporary_path_beside(file);
  if (auto error = write_whole(temporary, name, write)) {
    std::filesystem::remove(temporary, ignored);
    return error;
  }
  return move_into_place(temporary, file);
}

std::optional<std::string> replace_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  return replace_file(path, bytes_writer(bytes));
}

std::filesystem::path temporary_path_beside(const std::filesystem::path& target) {
  // Most file systems hold names of at most 255 units; a name near that has
  // no room for the marks, and is stood for by its hash.
  constexpr std::size_t LONGEST_NAME = 255;
  const std::string pid_mark = "." + std::to_string(stagesim_process_id()) + ".tmp";
  std::filesystem::path name = std::filesystem::path(".") += target.filename();
  if (name.native().size() + pid_mark.size() > LONGEST_NAME) {
    name = ".stagesim-" + std::to_string(std::filesystem::hash_value(target.filename()));
  }
  std::filesystem::path temporary = target;
  temporary.replace_filename(name += pid_mark);
  return temporary;
}

std::optional<std::string> move_into_place(const std::filesystem::path& temporary,
                                           const std::filesystem::path& target) {
  std::error_code renamed;
  std::filesystem::rename(temporary, target, renamed);
  if (!renamed) return std::nullopt;
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return "cannot replace " + display_path(target) + ": " + renamed.message();
}

std::string display_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace stagesim
