#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace stagesim {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens in binary mode whatever the caller asks: no platform may touch the
// bytes. Null on failure, with errno set.
FileHandle open_binary_file(const std::filesystem::path& path, const char* mode);

// The system's own text for an errno value.
std::string describe_errno(int error_number);

// Why open_binary_file just failed; call it right after the failure. On
// Windows it names a file held open by another program as such.
std::string describe_open_failure(int error_number);

// Copies the whole file at from into the open stream to, then flushes it.
// On failure, one line naming the file (or to_name) and the reason.
std::optional<std::string> copy_file_into(const std::filesystem::path& from, std::FILE* to,
                                          const std::string& to_name);

// Closes a file that was written to. The close writes what is still buffered,
// so its failure is the write's failure: it becomes error unless error
// already names an earlier one.
void close_written_file(FileHandle& file, const std::string& name, std::optional<std::string>& error);

// Where to write target whole before move_into_place puts it there:
// ".NAME.PID.tmp" in target's folder (a rename never crosses file systems),
// so a writer killed midway leaves nothing under target's name; for a name
// too long for that, ".stagesim-HASH.PID.tmp".
std::filesystem::path temporary_path_beside(const std::filesystem::path& target);

// Renames temporary over target in one step; on failure removes temporary and
// says why in one line naming target.
std::optional<std::string> move_into_place(const std::filesystem::path& temporary,
                                           const std::filesystem::path& target);

// Creates or replaces the file at path with exactly bytes, its close
// checked. On failure, one line naming the file and the reason.
std::optional<std::string> write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// The file that path names once its symbolic links are followed, so that a
// file put in place by a rename replaces the file and not the link.
std::filesystem::path file_behind_links(std::filesystem::path path);

// Writes what goes into an open file; name is the file's for messages.
using FileWriter = std::function<std::optional<std::string>(std::FILE* file, const std::string& name)>;

// Replaces the file at path with what write writes, in one step: written
// beside it and renamed over, so a failure (a full disk, a kill) leaves the
// earlier file as it was. A path that exists and is no regular file (a
// device, a pipe) is written directly: it cannot be replaced, and must not
// be. On failure, one line naming path and the reason.
std::optional<std::string> replace_file(const std::filesystem::path& path, const FileWriter& write);
// The same with exactly bytes.
std::optional<std::string> replace_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// A path as the user wrote it, for messages: UTF-8 on every platform.
std::string display_path(const std::filesystem::path& path);

// The path that UTF-8 text names. On Windows a std::string would be taken in
// the system's code page, so every path from an argument goes through here.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace stagesim
