// A program that calls exit() while sixteen of its threads are inside calls ends cleanly, at
// every moment of their work, and sets libcurl up only once however its exit meets the calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_gateway.h"

extern char** environ;

namespace {

using qevopay::testing::RecordedRequest;
using qevopay::testing::Reply;
using qevopay::testing::TestGateway;

int LinesIn(const std::filesystem::path& path) {
  std::ifstream file(path);
  int lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  return lines;
}

struct RunResult {
  bool finished = false;
  int status = 0;
};

// Runs the program once, its output discarded; it is killed if it has not ended in 20 s.
RunResult RunProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (spawned != 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &result.status, WNOHANG) == pid) {
      result.finished = true;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &result.status, 0);
  return result;
}

std::string Describe(const RunResult& result) {
  if (!result.finished) return "did not end within 20 s";
  if (WIFSIGNALED(result.status))
    return "killed by signal " + std::to_string(WTERMSIG(result.status));
  return "exit status " + std::to_string(WEXITSTATUS(result.status));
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
    const RunResult result = RunProgram(
        {QEVOPAY_EXIT_PROGRAM, gateway.base_address(), std::to_string(delay_us), record.string()});
    ASSERT_TRUE(result.finished && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0)
        << "run " << run << " (exit after " << delay_us << " us): " << Describe(result);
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
