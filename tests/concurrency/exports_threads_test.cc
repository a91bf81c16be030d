// The exported functions called on many threads at once, through the shared library alone:
// each thread gets its own answer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qevopay.h"
#include "testing/start_gate.h"
#include "testing/test_gateway.h"

namespace {

using qevopay::testing::RecordedRequest;
using qevopay::testing::Reply;
using qevopay::testing::TestGateway;

// The gateway echoes each request's terminal_trace, so an answer that reached the wrong thread
// would carry another thread's number, as when thread 3 reads "trace-5".
TEST(ExportsTest, SixteenThreadsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 16;
  TestGateway gateway;
  gateway.SetHandler([](const RecordedRequest& request, int) {
    return Reply::Json(R"({"return_code":"01","result_code":"01","terminal_trace":")" +
                       request.BodyMember("terminal_trace") + R"("})");
  });
  const std::string address = gateway.base_address();

  // Sized before the threads start: each writes only its own element, so no lock is needed and
  // nothing reallocates.
  std::vector<std::string> answers(kThreads);
  qevopay::testing::StartGate start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      const std::string trace = "trace-" + std::to_string(i);
      start.ArriveAndWait();
      const char* answer = Query("m1", "t1", trace.c_str(), "20240101120000", nullptr, nullptr,
                                 "order", "token", address.c_str());
      // A null answer becomes text, since a std::string can't be built from null; the comparison
      // below then fails for that thread.
      answers[i] = answer != nullptr ? answer : "(null)";
    });
  }
  // Joining first makes every write to answers visible to the checks.
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(answers[i], R"({"return_code":"01","result_code":"01","terminal_trace":"trace-)" +
                              std::to_string(i) + R"("})");
  }
  EXPECT_EQ(gateway.request_count(), kThreads);
}

}  // namespace
