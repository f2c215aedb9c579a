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

// A file written beside target and renamed over it once whole, so that a
// writer stopped midway (a full disk, Ctrl-C, a kill) leaves an earlier
// target as it was and never half a file under its name. It lies in target's
// folder (a rename never crosses file systems) as ".NAME.RANDOM.tmp", or
// ".stagesim-HASH.RANDOM.tmp" for a name too long for the marks, and is
// created exclusively: a file or link already at a name (planted there to
// be written through) is never opened, another name is drawn instead. Only
// the user may read or write it until put_in_place gives it the permissions
// of any new file. Removed when the object ends, unless put in place.
class FileBeside {
 public:
  FileBeside() = default;
  ~FileBeside() { discard(); }
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  // Creates the file for target; name is target's for messages. On failure,
  // one line naming it and the reason.
  std::optional<std::string> create(const std::filesystem::path& target, const std::string& name);
  std::FILE* get() const { return file_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Closes the file (its close checked as a write) and renames it over
  // target, unless error already names a failure: then, as on any failure of
  // its own, the file is removed. Returns the first failure.
  std::optional<std::string> put_in_place(std::optional<std::string> error = std::nullopt);
  // Closes and removes the file.
  void discard();

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  std::string name_;
  FileHandle file_;
};

// Creates or replaces the file at path with exactly bytes, its close
// checked. On failure, one line naming the file and the reason.
std::optional<std::string> write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// The file that path names once its symbolic links are followed, so that a
// file put in place by a rename replaces the file and not the link.
std::filesystem::path file_behind_links(std::filesystem::path path);

// The file a replacement of path writes: the one its links name. A folder
// there, or links that never end in a file (a loop), are refused with one
// line ("cannot create NAME: ..."), so that nothing is written.
std::optional<std::string> file_to_replace(const std::filesystem::path& path, std::filesystem::path& file);

// Writes what goes into an open file; name is the file's for messages.
using FileWriter = std::function<std::optional<std::string>(std::FILE* file, const std::string& name)>;

// The file at path being replaced: written beside it and renamed over it
// (through a symbolic link, over the file it names), so a failure (a full
// disk, a kill) leaves the earlier file as it was. A path that exists and is
// no regular file (a device, a pipe) is written directly: it cannot be
// replaced, and must not be. Nothing is left when the object ends unfinished.
class FileReplacement {
 public:
  // On failure, one line naming path and the reason.
  std::optional<std::string> open(const std::filesystem::path& path);
  std::FILE* get() const { return beside_.get() ? beside_.get() : in_place_.get(); }
  const std::string& name() const { return name_; }
  // Puts what was written in place, or, when error names a failure, removes
  // it. Returns the first failure.
  std::optional<std::string> finish(std::optional<std::string> error = std::nullopt);

 private:
  std::string name_;
  FileBeside beside_;
  FileHandle in_place_;
};

// Replaces the file at path with what write writes, through a
// FileReplacement. On failure, one line naming path and the reason.
std::optional<std::string> replace_file(const std::filesystem::path& path, const FileWriter& write);
// The same with exactly bytes.
std::optional<std::string> replace_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// A path as the user wrote it, for messages: UTF-8 on every platform.
std::string display_path(const std::filesystem::path& path);

// The path that UTF-8 text names. On Windows a std::string would be taken in
// the system's code page, so every path from an argument goes through here.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace stagesim
