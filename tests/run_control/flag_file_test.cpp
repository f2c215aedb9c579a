#include "run_control/flag_file.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace stagesim {
namespace {

using testing::read_whole_file;
using testing::TemporaryFolder;
using testing::write_whole_file;

TEST(ReadFlag, OnlyTheFirstByteCounts) {
  TemporaryFolder folder;
  struct Case {
    std::string bytes;
    std::optional<char> expected;
  };
  const Case cases[] = {{"1", '1'}, {"1\r\n", '1'}, {"Z", 'Z'}, {"z", 'z'},
                        {"", std::nullopt}, {std::string("\0", 1), '\0'}};
  for (const Case& c : cases) {
    write_whole_file(folder.path() / "flag.txt", c.bytes);
    EXPECT_EQ(read_flag(folder.path()), c.expected) << '"' << c.bytes << '"';
  }
}

TEST(ReadFlag, MissingOrUnreadableFileIsNoCode) {
  TemporaryFolder folder;
  EXPECT_EQ(read_flag(folder.path()), std::nullopt);
  std::filesystem::create_directory(folder.path() / "flag.txt");
  EXPECT_EQ(read_flag(folder.path()), std::nullopt);
}

TEST(WriteFlag, LeavesExactlyOneByte) {
  TemporaryFolder folder;
  write_whole_file(folder.path() / "flag.txt", "1\r\nleft over");
  EXPECT_EQ(write_flag(folder.path(), FLAG_DONE), std::nullopt);
  EXPECT_EQ(read_whole_file(folder.path() / "flag.txt"), "2");
}

TEST(WriteFlag, ReportsAFolderThatCannotHoldIt) {
  TemporaryFolder folder;
  const auto error = write_flag(folder.path() / "no such folder", FLAG_IDLE);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("flag.txt"), std::string::npos) << *error;
}

}  // namespace
}  // namespace stagesim
