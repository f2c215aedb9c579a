#include "data_files/result_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "data_files/file_io.h"
#include "tests/support/child_process.h"

namespace stagesim {
namespace {

using testing::TemporaryFolder;

TEST(ResultHeader, IsTheSeventyFiveShiftJisBytes) {
  const unsigned char expected[] = {
      0x8E, 0x9E, 0x8A, 0xD4, 0x28, 0x73, 0x29, 0x09, 0xC5, 0xAF, 0xC4, 0x95, 0xCF, 0x88, 0xCA,
      0x28, 0x6D, 0x6D, 0x29, 0x09, 0xBD, 0xC3, 0xB0, 0xBC, 0xDE, 0x95, 0xCF, 0x88, 0xCA, 0x28,
      0x6D, 0x6D, 0x29, 0x09, 0x90, 0xA7, 0x8C, 0xE4, 0x93, 0x64, 0x97, 0xAC, 0x28, 0x41, 0x29,
      0x09, 0xC5, 0xAF, 0xC4, 0x91, 0xAC, 0x93, 0x78, 0x28, 0x6D, 0x6D, 0x2F, 0x73, 0x29, 0x09,
      0xBD, 0xC3, 0xB0, 0xBC, 0xDE, 0x91, 0xAC, 0x93, 0x78, 0x28, 0x6D, 0x6D, 0x2F, 0x73, 0x29};
  ASSERT_EQ(RESULT_HEADER.size(), sizeof expected);
  EXPECT_EQ(RESULT_HEADER, std::string_view(reinterpret_cast<const char*>(expected), 75));
}

std::string row_text(const ResultRow& row) {
  char buffer[RESULT_ROW_MAX_CHARS];
  return std::string(buffer, format_result_row(buffer, row));
}

TEST(ResultRowText, SixFixedValuesSeparatedByTabsEndingInCrLf) {
  EXPECT_EQ(row_text({0.0001, 0.952897, 0.9998605, 18.173485, -488.738931, -0.0}),
            "0.000100\t0.952897\t0.999861\t18.173485\t-488.738931\t-0.000000\r\n");
}

TEST(ResultRowText, AHugeRowIsWrittenWhole) {
  const double huge = -std::numeric_limits<double>::max();
  const std::string text = row_text({huge, huge, huge, huge, huge, huge});
  EXPECT_GT(text.size(), 255u);
  EXPECT_EQ(text.size(), 6 * 317 + 5 + 2u);
  EXPECT_EQ(text.substr(text.size() - 9), ".000000\r\n");
}

TEST(ResultTableWriter, WritesTheHeaderAndRowsExactly) {
  TemporaryFolder folder;
  const auto path = folder.path() / "OUT_M.xls";
  {
    FileHandle file = open_binary_file(path, "w");  // text mode asked for, binary given
    ASSERT_TRUE(file);
    ResultTableWriter writer(file.get(), "OUT_M.xls");
    ASSERT_TRUE(writer.write_header());
    // Enough rows to pass through the block buffer several times.
    for (int i = 0; i < 40000; ++i) ASSERT_TRUE(writer.write_row({i * 0.5, 1, 2, 3, 4, -5}));
    ASSERT_TRUE(writer.finish());
  }
  std::string expected = std::string(RESULT_HEADER) + "\r\n";
  for (int i = 0; i < 40000; ++i) expected += row_text({i * 0.5, 1, 2, 3, 4, -5});
  EXPECT_EQ(testing::read_whole_file(path), expected);
}

TEST(ResultTableWriter, ReportsAFullDeviceAndStaysFailed) {
#ifdef _WIN32
  GTEST_SKIP() << "no full device on Windows";
#else
  FileHandle file = open_binary_file("/dev/full", "wb");
  if (!file) GTEST_SKIP() << "no /dev/full here";
  ResultTableWriter writer(file.get(), "OUT_M.xls");
  ASSERT_TRUE(writer.write_header());
  EXPECT_FALSE(writer.finish());
  EXPECT_EQ(writer.error().rfind("cannot write OUT_M.xls: ", 0), 0u) << writer.error();
  EXPECT_FALSE(writer.write_row({1, 2, 3, 4, 5, 6}));
#endif
}

}  // namespace
}  // namespace stagesim
