#include "data_files/file_io.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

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
}
#endif

}  // namespace
}  // namespace stagesim
