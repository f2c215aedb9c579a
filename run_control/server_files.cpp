#include "run_control/server_files.h"

#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace stagesim {
namespace {

constexpr const char* FOLDER = "it is a folder";
constexpr const char* DEVICE = "it is a device";
constexpr const char* LINK = "it is a symbolic link, which is never written through";

OpenRefusal not_regular(const char* kind) { return {kind, true}; }

#ifdef _WIN32

std::string describe_windows_error(DWORD error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      // The usual cause: a spreadsheet holds the file open.
      return "another program holds it open (sharing violation)";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return describe_errno(ENOENT);
    case ERROR_ACCESS_DENIED:
      return describe_errno(EACCES);
    default:
      return "Windows error " + std::to_string(error);
  }
}

std::optional<OpenRefusal> refusal_of_open_file(HANDLE handle, bool follow_links) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return not_regular(DEVICE);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) return OpenRefusal{describe_windows_error(GetLastError())};
  if (!follow_links && (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return not_regular(LINK);
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return not_regular(FOLDER);
  return std::nullopt;
}

std::optional<OpenRefusal> open_handle(const std::filesystem::path& path, ServerFileAccess access,
                                       bool follow_links, FileHandle& file) {
  const bool reading = access == ServerFileAccess::read;
  // The sharing fopen gives, so that the controlling program may go on as before.
  const HANDLE handle = CreateFileW(path.c_str(), reading ? GENERIC_READ : GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    reading ? OPEN_EXISTING : OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                    nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder cannot be opened without backup semantics; say what it is.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return not_regular(FOLDER);
    }
    return OpenRefusal{describe_windows_error(error)};
  }
  if (auto refusal = refusal_of_open_file(handle, follow_links)) {
    CloseHandle(handle);
    return refusal;
  }
  if (!reading && !SetEndOfFile(handle)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    return OpenRefusal{describe_windows_error(error)};
  }
  const int descriptor =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle), (reading ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
  if (descriptor == -1) {
    CloseHandle(handle);
    return OpenRefusal{describe_errno(EMFILE)};
  }
  file.reset(_fdopen(descriptor, reading ? "rb" : "wb"));
  if (!file) {
    const int error = errno;
    _close(descriptor);
    return OpenRefusal{describe_errno(error != 0 ? error : EMFILE)};
  }
  return std::nullopt;
}

#else

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return FOLDER;
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return DEVICE;
  if (S_ISSOCK(mode)) return "it is a socket";
  if (S_ISLNK(mode)) return LINK;
  return "it is no regular file";
}

// Why an open failed. The file is looked at again only to word the reason:
// the decision, not to open it, is made.
OpenRefusal refusal_of_failed_open(const std::filesystem::path& path, bool follow_links, int error) {
  struct stat status {};
  const int looked = follow_links ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
  if (looked == 0 && !S_ISREG(status.st_mode)) return not_regular(kind_of(status.st_mode));
  return OpenRefusal{describe_errno(error)};
}

std::optional<OpenRefusal> open_descriptor(const std::filesystem::path& path, ServerFileAccess access,
                                           bool follow_links, FileHandle& file) {
  const bool reading = access == ServerFileAccess::read;
  // Non-blocking: a FIFO opened for reading returns at once, and one opened
  // for writing without a reader fails at once (ENXIO). No O_TRUNC: what is
  // opened is emptied only once it is known to be a file.
  const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW) |
                    (reading ? O_RDONLY : O_WRONLY | O_CREAT);
  const int descriptor = open(path.c_str(), flags, 0666);
  if (descriptor < 0) return refusal_of_failed_open(path, follow_links, errno);
  auto refuse = [&](OpenRefusal refusal) {
    close(descriptor);
    return refusal;
  };
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return refuse({describe_errno(errno)});
  if (!S_ISREG(status.st_mode)) return refuse(not_regular(kind_of(status.st_mode)));
  if (!reading && ftruncate(descriptor, 0) != 0) return refuse({describe_errno(errno)});
  // A regular file never waits anyway; the stream must not see EAGAIN.
  if (fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
    return refuse({describe_errno(errno)});
  }
  file.reset(fdopen(descriptor, reading ? "rb" : "wb"));
  if (!file) return refuse({describe_errno(errno)});
  return std::nullopt;
}

#endif

}  // namespace

std::optional<OpenRefusal> open_server_file(const std::filesystem::path& path, ServerFileAccess access,
                                            bool follow_links, FileHandle& file) {
  file.reset();
#ifdef _WIN32
  return open_handle(path, access, follow_links, file);
#else
  return open_descriptor(path, access, follow_links, file);
#endif
}

}  // namespace stagesim
