#include "data_files/result_table_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace stagesim {
namespace {

const std::string HEADER = std::string(RESULT_HEADER) + "\r\n";

struct Parsed {
  std::vector<ResultRow> rows;
  std::string error;
};

Parsed parse_in_chunks(const std::string& bytes, std::size_t chunk_size) {
  Parsed parsed;
  ResultTableParser parser("t.xls", [&](const ResultRow& row) { parsed.rows.push_back(row); });
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size(); at += chunk_size) {
    ok = parser.feed(std::string_view(bytes).substr(at, chunk_size));
  }
  if (ok) ok = parser.finish();
  if (!ok) parsed.error = parser.error();
  return parsed;
}

TEST(ResultTableReader, ReadsAGoldenTableWholeOrByteByByte) {
  const std::string table = testing::read_whole_file(std::filesystem::path(STAGESIM_FIXTURES_DIR) /
                                                     "golden" / "base_lf" / "OUT_M.xls");
  const Parsed whole = parse_in_chunks(table, table.size());
  const Parsed bytewise = parse_in_chunks(table, 1);
  ASSERT_EQ(whole.error, "");
  ASSERT_EQ(whole.rows.size(), 1001u);
  ASSERT_EQ(bytewise.rows.size(), 1001u);
  EXPECT_EQ(whole.rows[1].control_current_a, 18.173485);
  EXPECT_EQ(bytewise.rows[1].nut_velocity_mm_s, -488.738931);
}

TEST(ResultTableReader, AcceptsLfEndsAMissingLastEndAndNonFiniteValues) {
  const Parsed parsed = parse_in_chunks(
      std::string(RESULT_HEADER) + "\n1\t2\t3\t4\t5\t6\ninf\t-inf\tnan\t-nan\t-0.000000\t1e3", 7);
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.rows.size(), 2u);
  EXPECT_TRUE(std::isinf(parsed.rows[1].elapsed_time_s));
  EXPECT_TRUE(std::isnan(parsed.rows[1].control_current_a));
  EXPECT_EQ(parsed.rows[1].stage_velocity_mm_s, 1000);
}

TEST(ResultTableReader, RefusesWhatIsNoResultTableNamingTheLine) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"", "t.xls:1: empty file, not a result table"},
      {"time\tnut\tstage\tcurrent\tv\tw\r\n1\t2\t3\t4\t5\t6\r\n",
       "t.xls:1: not a result table: the first line is not its header"},
      {HEADER, "t.xls:2: no rows after the header"},
      {HEADER + "1\t2\t3\t4\t5\t6\r\n1\t2\t3\t4\t5\r\n", "t.xls:3: expected six numbers separated by tabs"},
      {HEADER + "1\t2\t3\t4\t5\t6\t7\r\n", "t.xls:2: expected six numbers separated by tabs"},
      {HEADER + "1\t2\tx\t4\t5\t6\r\n", "t.xls:2: expected six numbers separated by tabs"},
      {HEADER + "1\t2\t3\t4\t5\t6 mm\r\n", "t.xls:2: expected six numbers separated by tabs"},
      {HEADER + "1\t\t3\t4\t5\t6\r\n", "t.xls:2: expected six numbers separated by tabs"},
      {HEADER + "\r\n", "t.xls:2: expected six numbers separated by tabs"},
      {HEADER + std::string(5000, '1'), "t.xls:2: line longer than 4096 characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_in_chunks(c.bytes, 3).error, c.error) << c.bytes.substr(0, 40);
  }
}

}  // namespace
}  // namespace stagesim
