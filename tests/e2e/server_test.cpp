// The flag protocol against the real server process. Each case waits for
// real one-second polls, so each is its own test for ctest to run in parallel.

#include <gtest/gtest.h>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tests/e2e/server_harness.h"

namespace stagesim::testing {
namespace {

namespace fs = std::filesystem;

const fs::path PARAMS = GOLDEN_DIR / "ten_by_three" / "IN_FM.txt";
const fs::path TABLE = GOLDEN_DIR / "ten_by_three" / "OUT_M.xls";


TEST(Server, AStaleQuitIsResetToIdleAndTheServerKeepsRunning) {
  TemporaryFolder folder;
  write_whole_file(folder.path() / "flag.txt", "Z");
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  // A quit would end the loop after the first poll's pause; two answered
  // resets are two polls, so the loop went on. Between them lies at least the
  // pause, however loaded the machine; far more would be a stalled loop.
  const auto first_reset = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.answers_reset());
  ASSERT_TRUE(server.answers_reset());
  const auto two_polls = std::chrono::steady_clock::now() - first_reset;
  EXPECT_GE(two_polls, POLL_PAUSE);
  EXPECT_LT(two_polls, 10 * POLL_PAUSE);
  EXPECT_EQ(server.quit(), 0);
}

TEST(Server, ARunRequestWithALineEndGivesExactlyOneRun) {
  TemporaryFolder folder;
  copy_contents(PARAMS, folder.path() / "IN_FM.txt");
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  server.set_flag("1\r\n");
  ASSERT_TRUE(server.flag_becomes("2"));
  EXPECT_EQ(read_whole_file(folder.path() / "OUT_M.xls"), read_whole_file(TABLE));
  fs::remove(folder.path() / "OUT_M.xls");
  let_polls_pass();
  EXPECT_EQ(server.flag(), "2");
  ASSERT_TRUE(server.answers_reset());
  EXPECT_FALSE(fs::exists(folder.path() / "OUT_M.xls")) << "the polls after '2' ran nothing";
  EXPECT_EQ(server.quit(), 0);
  EXPECT_EQ(server.standard_output() + server.standard_error(), "");
}

TEST(Server, BytesThatAreNoCodeDoNothing) {
  TemporaryFolder folder;
  copy_contents(PARAMS, folder.path() / "IN_FM.txt");
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  for (const std::string bytes : {"z", " ", "4"}) {
    server.set_flag(bytes);
    let_polls_pass();
    EXPECT_EQ(server.flag(), bytes);
    ASSERT_TRUE(server.answers_reset()) << "after " << bytes;
  }
  EXPECT_FALSE(fs::exists(folder.path() / "OUT_M.xls"));
  EXPECT_EQ(server.quit(), 0);
}

TEST(Server, QuitEndsTheProcessWithStatusZeroAndLeavesTheCode) {
  TemporaryFolder folder;
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  EXPECT_EQ(server.quit(), 0);
  EXPECT_EQ(server.flag(), "Z");
}

TEST(Server, MissingParametersKeepTheRequestPendingUntilTheyArrive) {
  TemporaryFolder folder;
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  server.set_flag("1");
  expect_request_pending(server, "IN_FM.txt");
  copy_contents(PARAMS, folder.path() / "IN_FM.txt");
  ASSERT_TRUE(server.flag_becomes("2"));
  EXPECT_EQ(read_whole_file(folder.path() / "OUT_M.xls"), read_whole_file(TABLE));
  EXPECT_EQ(line_count(server.standard_error()), 2u) << "the run prints nothing: "
                                                     << server.standard_error();
  EXPECT_EQ(server.quit(), 0);
}

TEST(Server, AFolderNamedLikeTheResultKeepsTheRequestPendingUntilItGoes) {
  TemporaryFolder folder;
  copy_contents(PARAMS, folder.path() / "IN_FM.txt");
  fs::create_directory(folder.path() / "OUT_M.xls");
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  server.set_flag("1");
  expect_request_pending(server, "OUT_M.xls");
  fs::remove(folder.path() / "OUT_M.xls");
  ASSERT_TRUE(server.flag_becomes("2"));
  EXPECT_EQ(read_whole_file(folder.path() / "OUT_M.xls"), read_whole_file(TABLE));
  EXPECT_EQ(server.quit(), 0);
}

#ifdef _WIN32
// A spreadsheet that has the table open holds it without sharing.
TEST(Server, ATableHeldOpenByAnotherProgramKeepsTheRequestPending) {
  TemporaryFolder folder;
  copy_contents(PARAMS, folder.path() / "IN_FM.txt");
  write_whole_file(folder.path() / "OUT_M.xls", "an earlier table");
  HANDLE held = CreateFileW((folder.path() / "OUT_M.xls").wstring().c_str(), GENERIC_READ, 0,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  RunningServer server(folder.path());
  ASSERT_TRUE(server.flag_becomes("0"));
  server.set_flag("1");
  expect_request_pending(server, "OUT_M.xls", "another program holds it open");
  CloseHandle(held);
  ASSERT_TRUE(server.flag_becomes("2"));
  EXPECT_EQ(read_whole_file(folder.path() / "OUT_M.xls"), read_whole_file(TABLE));
  EXPECT_EQ(server.quit(), 0);
}
#endif

TEST(Server, HelpIsTheOnlyArgumentItKnows) {
  TemporaryFolder folder;
  const CommandResult run = run_command(SERVER_EXE, {"--help"}, folder.path());
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.standard_output.find("flag.txt"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder.path() / "flag.txt")) << "help starts no server";
}

}  // namespace
}  // namespace stagesim::testing
