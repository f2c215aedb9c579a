#pragma once

// How the server opens its three files. Anything may land in its folder, so
// it uses only regular files: it never blocks on a FIFO, never reads a device
// for ever, and never writes through a symbolic link it must not follow.

#include <filesystem>
#include <optional>
#include <string>

#include "data_files/file_io.h"

namespace stagesim {

enum class ServerFileAccess {
  read,
  write,  // created when missing, emptied when it is a file
};

// Why a file cannot be opened.
struct OpenRefusal {
  std::string reason;               // "it is a FIFO", or the system's reason
  bool not_a_regular_file = false;  // a folder, FIFO, device, socket or unfollowed link
};

// Opens path in binary mode into file when it is a regular file (or, to be
// written, missing). The open never waits (a FIFO without its other end
// returns at once), and what is refused is judged by the file opened, not by
// a look before the open that could meet another file. With follow_links
// false a symbolic link is refused rather than followed.
std::optional<OpenRefusal> open_server_file(const std::filesystem::path& path, ServerFileAccess access,
                                            bool follow_links, FileHandle& file);

}  // namespace stagesim
