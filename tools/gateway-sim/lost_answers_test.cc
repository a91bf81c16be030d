// The two scenarios whose payment answer does not come as an answer: 23 sends it only after
// the hold time, 19 closes the connection without one. Both leave an order that queries settle.
#include <gtest/gtest.h>
#include <httplib.h>

#include "test_support.h"

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Sends a signed query for the payment whose trace is pay_trace and returns its two-character
// result code. Without a response it returns "no answer", and without a result code the whole
// body, so a failed comparison shows what came instead.
std::string QueryResult(int port, const std::string& trace, const std::string& pay_trace) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  auto answer = client.Post(kQueryPath, SignedBody(kQueryPath, QueryMembers(trace, pay_trace)),
                            "application/json");
  if (!answer) return "no answer";
  // The searched text is 15 characters long, so at + 15 is where the value starts:
  // "result_code":"03" gives 03.
  std::size_t at = answer->body.find(R"("result_code":")");
  return at == std::string::npos ? answer->body : answer->body.substr(at + 15, 2);
}

TEST(GatewaySimLostAnswers, HeldAnswerComesAsPayingAfterTheHoldTime) {
  ServerOptions options;
  options.hold = milliseconds(1000);
  RunningServer running(std::move(options));
  ASSERT_GT(running.port(), 0);
  RawConnection connection(running.port());
  const std::string body = SignedBody(kBarcodePath, BarcodeMembers("HELD", "230100000000001234"));
  const auto start = steady_clock::now();
  ASSERT_TRUE(connection.Send(
      Head(kBarcodePath, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
  bool closed = false;
  std::string answer = connection.ReceiveAll(seconds(5), &closed);
  const auto took = steady_clock::now() - start;
  EXPECT_TRUE(closed);
  // The clock started before the request was sent. The lower bound leaves 100 ms of slack under
  // the 1000 ms hold.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, seconds(3));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"("result_code":"03")"), std::string::npos) << answer;
  // These two queries must keep their order: the first still finds the order paying, the second
  // finds it settled.
  EXPECT_EQ(QueryResult(running.port(), "HQ1", "HELD"), "03");
  EXPECT_EQ(QueryResult(running.port(), "HQ2", "HELD"), "01");
}

TEST(GatewaySimLostAnswers, DroppedPaymentClosesTheConnectionWithoutAnAnswer) {
  std::vector<std::string> records;
  ServerOptions options;
  // The view is copied into a string of its own. The vector is declared before the server, so it
  // outlives the callback that fills it.
  options.request_record = [&records](std::string_view record) { records.emplace_back(record); };
  RunningServer running(std::move(options));
  ASSERT_GT(running.port(), 0);
  RawConnection connection(running.port());
  const std::string body = SignedBody(kBarcodePath, BarcodeMembers("DROP", "190100000000001234"));
  const auto start = steady_clock::now();
  ASSERT_TRUE(connection.Send(
      Head(kBarcodePath, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
  bool closed = false;
  EXPECT_EQ(connection.ReceiveAll(seconds(5), &closed), "");
  EXPECT_TRUE(closed);
  // Well below the 5 second receive limit, so a connection merely left open cannot pass as a
  // closed one.
  EXPECT_LT(steady_clock::now() - start, seconds(1));
  // The payment was read: its order is there for the queries that settle it.
  EXPECT_EQ(QueryResult(running.port(), "DQ1", "DROP"), "03");
  EXPECT_EQ(QueryResult(running.port(), "DQ2", "DROP"), "01");
  running.Shutdown();
  // One record for the payment and one for each query; the payment came first, so it is
  // records[0].
  ASSERT_EQ(records.size(), 3u);
  // The x delimiter is needed because the text itself contains )" after "dropped", which would end
  // a plain raw string.
  EXPECT_NE(records[0].find(R"x("status":null,"reply":"01/03 用户支付中 (dropped)")x"),
            std::string::npos)
      << records[0];
}

}  // namespace
}  // namespace qevopay::gateway_sim
