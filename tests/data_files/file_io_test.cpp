#include "data_files/file_io.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace stagesim {
namespace {

namespace fs = std::filesystem;

TEST(FileIo, Utf8TextNamesTheSamePathOnEveryPlatform) {
  const std::string text = reinterpret_cast<const char*>(u8"試験データ/IN_FM.txt");
  const fs::path path = path_from_utf8(text);
  EXPECT_EQ(path, fs::path(u8"試験データ") / "IN_FM.txt");
  EXPECT_EQ(path.filename(), "IN_FM.txt");
  EXPECT_EQ(display_path(path), text);
  testing::TemporaryFolder folder;
  const fs::path file = folder.path() / path_from_utf8(reinterpret_cast<const char*>(u8"結果.txt"));
  ASSERT_EQ(write_file_bytes(file, "\x82\xa0\r\n"), std::nullopt);
  EXPECT_EQ(testing::read_whole_file(file), "\x82\xa0\r\n");
}

TEST(FileIo, AWriteThatFailsOnlyAtTheCloseIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // Too short to leave the buffer before the close.
  const auto error = write_file_bytes("/dev/full", "0");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("cannot write /dev/full: ", 0), 0u) << *error;
  const auto missing = write_file_bytes("no such folder/flag.txt", "0");
  ASSERT_TRUE(missing.has_value());
  EXPECT_NE(missing->find("no such folder/flag.txt"), std::string::npos) << *missing;
}


// Each file beside a target has a name of its own, so that two writers (two
// Saves of one process) never share one; it is the user's alone until in place.
TEST(FileIo, FilesBesideOneTargetHaveNamesOfTheirOwn) {
  testing::TemporaryFolder folder;
  const fs::path target = folder.path() / "sweep.csv";
  FileBeside first, second;
  ASSERT_EQ(first.create(target, "sweep.csv"), std::nullopt);
  ASSERT_EQ(second.create(target, "sweep.csv"), std::nullopt);
  EXPECT_NE(first.path(), second.path());
  for (const FileBeside* beside : {&first, &second}) {
    const std::string name = beside->path().filename().string();
    EXPECT_EQ(beside->path().parent_path(), folder.path());
    EXPECT_EQ(name.rfind(".sweep.csv.", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string(".sweep.csv.").size() + 16 + 4) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
#ifndef _WIN32
    struct stat status {};
    ASSERT_EQ(stat(beside->path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
#endif
  }
  std::fputs("first", first.get());
  std::fputs("second", second.get());
  const fs::path second_path = second.path();
  ASSERT_EQ(first.put_in_place(), std::nullopt);
  EXPECT_EQ(testing::read_whole_file(target), "first");
  second.discard();
  EXPECT_FALSE(fs::exists(second_path));
  {
    FileBeside failed;
    ASSERT_EQ(failed.create(target, "sweep.csv"), std::nullopt);
    const auto error = failed.put_in_place("cannot write sweep.csv: a reason");
    EXPECT_EQ(error, "cannot write sweep.csv: a reason");
    FileBeside left;
    ASSERT_EQ(left.create(target, "sweep.csv"), std::nullopt);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1)
      << "a file beside that was not put in place is removed";
  EXPECT_EQ(testing::read_whole_file(target), "first");
}

#ifndef _WIN32  // where a path may be at most 260 units long unless the system is told otherwise
TEST(FileIo, AFileWhoseNameIsNearTheLongestIsReplacedWholeToo) {
  testing::TemporaryFolder folder;
  for (const std::size_t length : {240u, 255u}) {
    const fs::path file = folder.path() / (std::string(length - 4, 'r') + ".csv");
    ASSERT_EQ(replace_file_bytes(file, "old"), std::nullopt) << length;
    ASSERT_EQ(replace_file_bytes(file, "new"), std::nullopt) << length;
    EXPECT_EQ(testing::read_whole_file(file), "new");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2)
      << "no temporary file is left";
}

TEST(FileIo, AReplacementGoesThroughSymbolicLinksAndNeverReplacesADevice) {
  testing::TemporaryFolder folder;
  const fs::path file = folder.path() / "results" / "sweep.csv";
  fs::create_directories(file.parent_path());
  ASSERT_EQ(write_file_bytes(file, "old"), std::nullopt);
  const fs::path link = folder.path() / "latest.csv";
  fs::create_symlink(fs::path("results") / "sweep.csv", link);
  ASSERT_EQ(replace_file_bytes(link, "new"), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_whole_file(file), "new");

  // Renamed over, a device would be gone for every program on the machine.
  ASSERT_EQ(replace_file_bytes("/dev/null", "new"), std::nullopt);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  const auto folder_error = replace_file_bytes(folder.path() / "results", "new");
  ASSERT_TRUE(folder_error.has_value());
  EXPECT_NE(folder_error->find("it is a folder"), std::string::npos) << *folder_error;

  // Links that never end in a file are refused, not replaced by one.
  fs::create_symlink("loop", folder.path() / "loop");
  const auto loop_error = replace_file_bytes(folder.path() / "loop", "new");
  ASSERT_TRUE(loop_error.has_value());
  EXPECT_EQ(*loop_error, "cannot create " + (folder.path() / "loop").string() +
                             ": Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(folder.path() / "loop"));
}
#endif

}  // namespace
}  // namespace stagesim
