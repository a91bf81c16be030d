// A program that calls exit() while sixteen of its threads are inside calls ends cleanly, at
// every moment of their work, and sets libcurl up only once however its exit meets the calls.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test_gateway.h"

namespace {

using qevopay::testing::ChildProcess;
using qevopay::testing::Finished;
using qevopay::testing::RecordedRequest;
using qevopay::testing::Reply;
using qevopay::testing::TestGateway;

int LinesIn(const std::filesystem::path& path) {
  std::ifstream file(path);
  int lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  return lines;
}

// Runs the program once; it is killed if it has not ended in 20 s.
Finished RunProgram(const std::vector<std::string>& arguments) {
  ChildProcess program(arguments.front(), {arguments.begin() + 1, arguments.end()});
  return program.Finish(std::chrono::seconds(20));
}

std::string Describe(const Finished& result) {
  if (result.wait_status == -1) return "did not end within 20 s";
  if (WIFSIGNALED(result.wait_status))
    return "killed by signal " + std::to_string(WTERMSIG(result.wait_status));
  return "exit status " + std::to_string(WEXITSTATUS(result.wait_status));
}

TEST(LibraryFrame, ExitWhileThreadsAreInsideCalls) {
  TestGateway gateway;
  gateway.SetHandler([](const RecordedRequest&, int) {
    return Reply::Json(
        R"({"return_code":"01","return_msg":"ok","result_code":"01","out_trade_no":"P-1"})");
  });
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qevopay-exit-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);

  // Delays from 0 to about 60 ms: before the first call, around the first curl_global_init,
  // in the middle of transfers and of PayService's pauses.
  constexpr int kRuns = 120;
  int calls_reached = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::filesystem::path record = folder / ("init-" + std::to_string(run));
    const int delay_us = run < 20 ? run * 100 : (run - 20) * 600;
    const Finished result = RunProgram(
        {QEVOPAY_EXIT_PROGRAM, gateway.base_address(), std::to_string(delay_us), record.string()});
    ASSERT_EQ(result.status, 0) << "run " << run << " (exit after " << delay_us
                                << " us): " << Describe(result);
    const int inits = LinesIn(record);
    EXPECT_LE(inits, 1) << "run " << run << ": curl_global_init ran " << inits << " times";
    calls_reached += inits;
  }
  std::filesystem::remove_all(folder);
  // Most runs exit while transfers are under way, not before the first call.
  EXPECT_GT(calls_reached, kRuns / 2);
  EXPECT_GT(gateway.request_count(), kRuns);
}

}  // namespace
