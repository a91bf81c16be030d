// Tests of the program itself, started as a process: serving on a free port, stopping on
// signals, and the messages and exit statuses of bad command lines.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;

// The program, started with pipes on its standard output and error.
class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv = {const_cast<char*>(QEVOPAY_GATEWAY_EXE)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, QEVOPAY_GATEWAY_EXE, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // The first line on standard output, waiting at most 10 s.
  std::string FirstLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }
  // Everything on standard error up to its end, waiting at most 10 s.
  std::string Errors() {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{err_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t got = read(err_, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
  // The wait status once the program has ended, waiting at most 10 s; -1 if it has not.
  int Wait() {
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void Signal(int signal_number) { kill(pid_, signal_number); }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
};

TEST(GatewaySimProgram, ServesOnAFreePortAndStopsOnSignals) {
  const std::string path = ::testing::TempDir() + "gateway_sim_program_merchants.txt";
  std::ofstream(path) << kMerchant << " " << kToken << "\n";
  for (int signal_number : {SIGTERM, SIGINT}) {
    Program program({"--port", "0", "--merchant-file", path});
    ASSERT_TRUE(program.started());
    std::string line = program.FirstLine();
    const std::string prefix = "listening on http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    int port = std::stoi(line.substr(prefix.size()));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    // Neither out_trade_no nor pay fields: signed over the empty text.
    Members members = OrderMembers("020", "E1", "");
    members.emplace_back("key_sign", "D41D8CD98F00B204E9800998ECF8427E");
    auto answer = client.Post(kQueryPath, Body(members), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body,
              R"({"return_code":"02","return_msg":"订单信息不存在！","terminal_trace":"E1"})");
    program.Signal(signal_number);
    int status = program.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::remove(path.c_str());
}

TEST(GatewaySimProgram, BadCommandLinesExitWithAMessage) {
  RunningServer running({}, TwoMerchants());
  ASSERT_GT(running.port(), 0);
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--merchant", "M1:secret", "--bogus"}, 2, "unknown option --bogus"},
      {{"--merchant", "M1:secret", "--port"}, 2, "option --port needs a value"},
      {{}, 2, "no merchant"},
      {{"--merchant", "M1:secret", "--port", std::to_string(running.port())},
       1,
       "cannot listen on 127.0.0.1:" + std::to_string(running.port())},
  };
  for (const Case& c : cases) {
    Program program(c.arguments);
    ASSERT_TRUE(program.started());
    std::string errors = program.Errors();
    int status = program.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << errors;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << errors;
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    EXPECT_EQ(errors.find("secret"), std::string::npos) << errors;
  }
}

}  // namespace
}  // namespace qevopay::gateway_sim
