// A table held in memory is the table written to a file, byte for byte.

#include <gtest/gtest.h>

#include "data_files/parameter_file.h"
#include "run_control/run_request.h"
#include "tests/support/child_process.h"

namespace stagesim {
namespace {

namespace fs = std::filesystem;

TEST(RunRequest, TableTextIsTheWrittenTableOfEveryGoldenFile) {
  testing::TemporaryFolder folder;
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(STAGESIM_FIXTURES_DIR) / "golden")) {
    const fs::path params_file = entry.path() / "IN_FM.txt";
    if (!fs::exists(params_file)) continue;
    ParameterSet params;
    RunContext context;
    const fs::path written = folder.path() / "OUT_M.xls";
    ASSERT_EQ(run_parameter_file(params_file, written, params, context), std::nullopt);
    EXPECT_EQ(result_table_text(params), testing::read_whole_file(written)) << entry.path();
    ++cases;
  }
  EXPECT_GE(cases, 5);
}

}  // namespace
}  // namespace stagesim
