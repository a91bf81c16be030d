// Tests of the program itself, started as a process: serving on a free port, stopping on
// signals, and the messages and exit statuses of bad command lines.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "testing/child_process.h"

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;
using qevopay::testing::ChildProcess;
using qevopay::testing::Finished;

// The program, started with pipes on its standard streams.
ChildProcess StartProgram(const std::vector<std::string>& arguments) {
  return ChildProcess(QEVOPAY_GATEWAY_EXE, arguments);
}

// For each signal a fresh process is started, asked one query over HTTP, signalled, and expected
// to exit with status 0.
TEST(GatewaySimProgram, ServesOnAFreePortAndStopsOnSignals) {
  const std::string path = ::testing::TempDir() + "gateway_sim_program_merchants.txt";
  std::ofstream(path) << kMerchant << " " << kToken << "\n";
  for (int signal_number : {SIGTERM, SIGINT}) {
    ChildProcess program = StartProgram({"--port", "0", "--merchant-file", path});
    ASSERT_TRUE(program.started());
    // Waiting for the address line replaces a sleep: with --port 0 the port is known only from
    // this line.
    std::string line = program.ReadLine();
    const std::string prefix = "listening on http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // stoi reads the digits that follow the prefix.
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
    // Tells a normal exit from death by the signal itself, which is what the default action would
    // give. WEXITSTATUS below has a meaning only after this holds.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Each process is given this file at its start, so it can go only after the loop.
  std::remove(path.c_str());
}

// Starts the program with command lines it cannot serve and checks the exit status and standard
// error: 2 for a bad command line, 1 for an address that cannot be bound.
TEST(GatewaySimProgram, BadCommandLinesExitWithAMessage) {
  // Occupies a port for the last case, which asks the program for the same one, so it has to live
  // until the loop is over.
  RunningServer running({}, TwoMerchants());
  ASSERT_GT(running.port(), 0);
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    // Needs to be only a part of standard error: "no merchant" stands for the longer line that
    // ParseOptions writes.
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
    ChildProcess program = StartProgram(c.arguments);
    ASSERT_TRUE(program.started());
    // The limit keeps the test from hanging if the program starts to serve instead of exiting.
    const Finished finished = program.Finish(std::chrono::seconds(10));
    const std::string& errors = finished.err;
    ASSERT_NE(finished.status, -1) << errors;  // it exited by itself
    EXPECT_EQ(finished.status, c.exit_status) << errors;
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    // The cases that name a merchant use the token "secret", so this would catch a message that
    // repeats it.
    EXPECT_EQ(errors.find("secret"), std::string::npos) << errors;
  }
}

}  // namespace
}  // namespace qevopay::gateway_sim
