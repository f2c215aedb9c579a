#include "data_files/file_io.h"

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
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

namespace {

// Most file systems hold names of at most 255 units.
constexpr std::size_t LONGEST_NAME = 255;
constexpr int NAME_DRAWS = 100;

// Sixteen hex digits no other process can foresee.
std::string random_mark(std::random_device& device) {
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

std::filesystem::path name_beside(const std::filesystem::path& target, const std::string& mark) {
  const std::string marks = "." + mark + ".tmp";
  std::filesystem::path name = std::filesystem::path(".") += target.filename();
  // A name near the longest has no room for the marks, and is stood for by its hash.
  if (name.native().size() + marks.size() > LONGEST_NAME) {
    name = ".stagesim-" + std::to_string(std::filesystem::hash_value(target.filename()));
  }
  std::filesystem::path temporary = target;
  temporary.replace_filename(name += marks);
  return temporary;
}

// Opens path for writing only if no file or link is there yet, for the user alone.
FileHandle create_exclusively(const std::filesystem::path& path) {
#ifdef _WIN32
  // CREATE_NEW: fails on anything at the name, a link included.
  const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  FileHandle file(_fdopen(fd, "wb"));
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  FileHandle file(fdopen(fd, "wb"));
#endif
  if (!file) {
    const int error = errno;
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
    errno = error;
  }
  return file;
}

// Renames temporary over target in one step; on failure removes temporary and
// says why in one line naming target.
std::optional<std::string> move_into_place(const std::filesystem::path& temporary,
                                           const std::filesystem::path& target) {
  std::error_code renamed;
  std::filesystem::rename(temporary, target, renamed);
  if (!renamed) return std::nullopt;
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return "cannot replace " + display_path(target) + ": " + renamed.message();
}

#ifndef _WIN32
// What fopen would have made: read and write for all, less the umask. Linux
// tells the umask; elsewhere it is read by setting it for an instant, to a
// mask strict enough that a file made by another thread meanwhile is safe.
mode_t new_file_mode() {
  if (const FileHandle status = open_binary_file("/proc/self/status", "rb")) {
    char line[256];
    while (std::fgets(line, sizeof line, status.get())) {
      unsigned mask = 0;
      if (std::sscanf(line, "Umask: %o", &mask) == 1) return 0666 & ~static_cast<mode_t>(mask);
    }
  }
  const mode_t mask = umask(077);
  umask(mask);
  return 0666 & ~mask;
}
#endif

}  // namespace

std::optional<std::string> FileBeside::create(const std::filesystem::path& target, const std::string& name) {
  discard();
  target_ = target;
  name_ = name;
  std::random_device device;
  for (int draw = 0; draw < NAME_DRAWS; ++draw) {
    const std::filesystem::path candidate = name_beside(target, random_mark(device));
    errno = 0;
    file_ = create_exclusively(candidate);
    if (file_) {
      path_ = candidate;
      return std::nullopt;
    }
    if (errno != EEXIST) return "cannot create " + name + ": " + describe_open_failure(errno);
  }
  return "cannot create " + name + ": every name drawn for its temporary file was taken";
}

std::optional<std::string> FileBeside::put_in_place(std::optional<std::string> error) {
  if (!file_) return error ? error : "cannot write " + name_ + ": the file was not created";
#ifndef _WIN32
  if (!error) fchmod(fileno(file_.get()), new_file_mode());
#endif
  close_written_file(file_, name_, error);
  if (error) {
    discard();
    return error;
  }
  const std::filesystem::path written = std::move(path_);
  path_.clear();
  return move_into_place(written, target_);
}

void FileBeside::discard() {
  file_.reset();
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

std::optional<std::string> file_to_replace(const std::filesystem::path& path, std::filesystem::path& file) {
  const std::string name = display_path(path);
  file = file_behind_links(path);
  std::error_code ignored;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ignored))) {
    return "cannot create " + name + ": " +
           std::make_error_code(std::errc::too_many_symbolic_link_levels).message();
  }
  if (std::filesystem::is_directory(file, ignored)) return "cannot create " + name + ": it is a folder";
  return std::nullopt;
}

std::optional<std::string> FileReplacement::open(const std::filesystem::path& path) {
  // Failures name path: the temporary file's name means nothing to the user.
  name_ = display_path(path);
  std::filesystem::path file;
  if (auto refusal = file_to_replace(path, file)) return refusal;
  std::error_code ignored;
  const std::filesystem::file_status status = std::filesystem::status(file, ignored);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    errno = 0;
    in_place_ = open_binary_file(file, "wb");
    if (!in_place_) return "cannot create " + name_ + ": " + describe_open_failure(errno);
    return std::nullopt;
  }
  return beside_.create(file, name_);
}

std::optional<std::string> FileReplacement::finish(std::optional<std::string> error) {
  if (in_place_) {
    close_written_file(in_place_, name_, error);
    return error;
  }
  return beside_.put_in_place(std::move(error));
}

std::optional<std::string> replace_file(const std::filesystem::path& path, const FileWriter& write) {
  FileReplacement replacement;
  if (auto error = replacement.open(path)) return error;
  return replacement.finish(write(replacement.get(), replacement.name()));
}

std::optional<std::string> replace_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  return replace_file(path, bytes_writer(bytes));
}

std::string display_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace stagesim
