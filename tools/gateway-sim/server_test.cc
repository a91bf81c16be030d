// Tests of the HTTP server on port 0: signed requests over HTTP, a prompt stop while an answer
// is held, and a port already in use.
#include "server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "gateway.h"
#include "test_support.h"

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;

// Apart from the trace, the three payments differ only in auth_no, and its value selects the kind
// of answer: the one starting 28 is paid, 24 gets a bare text "OK" and 22 a status 500.
TEST(GatewaySimServer, ServesSignedRequestsOverHttp) {
  RunningServer running({}, TwoMerchants());
  ASSERT_GT(running.port(), 0);
  httplib::Client client("127.0.0.1", running.port());
  client.set_read_timeout(10, 0);
  const char* type = "application/json;charset='UTF-8'";

  auto paid = client.Post(kBarcodePath,
                          Body(SignedBarcode("H1", "20240301101500", "280000000000001234")), type);
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->status, 200);
  EXPECT_EQ(paid->get_header_value("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(Field(paid->body, "result_code"), "01") << paid->body;
  EXPECT_EQ(Field(paid->body, "terminal_trace"), "H1");

  auto plain = client.Post(kBarcodePath,
                           Body(SignedBarcode("H2", "20240301101500", "240000000000001234")), type);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "OK");
  EXPECT_EQ(plain->get_header_value("Content-Type"), "text/plain");

  // A status 500 still counts as an answer for ASSERT_TRUE, which fails only when no response
  // arrived, so the JSON body can be checked too.
  auto failing = client.Post(
      kBarcodePath, Body(SignedBarcode("H3", "20240301101500", "220000000000001234")), type);
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 500);
  EXPECT_EQ(Field(failing->body, "return_code"), "03") << failing->body;

  auto lost = client.Post("/qevo/pay/110/elsewhere", "{}", type);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, 404);
  EXPECT_EQ(Field(lost->body, "return_code"), "02") << lost->body;

  // 200 KiB of blanks is over the 64 KiB body limit, so the refusal is about size and not about
  // content.
  auto huge = client.Post(kQueryPath, std::string(200 * 1024, ' '), type);
  ASSERT_TRUE(huge);
  EXPECT_EQ(Field(huge->body, "return_code"), "02") << huge->body;

  // The order made over HTTP is there for a query by pay_trace and pay_time.
  auto query = client.Post(kQueryPath, Body(QueryByTrace("H4", "H1", "20240301101500")), type);
  ASSERT_TRUE(query);
  EXPECT_EQ(Field(query->body, "out_trade_no"), Field(paid->body, "out_trade_no"));
}

TEST(GatewaySimServer, StopsPromptlyWhileAnAnswerIsHeld) {
  ServerOptions holding;
  // The hold of 60 s and the client's read timeout of 90 s both lie far beyond the 10 s allowed
  // below, so only the stop can end the exchange in time.
  holding.hold = std::chrono::seconds(60);
  RunningServer running(holding, TwoMerchants());
  ASSERT_GT(running.port(), 0);
  std::thread client_thread([port = running.port()] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(90, 0);
    client.Post(kBarcodePath, Body(SignedBarcode("HOLD", "20240301101500", "230000000000001234")),
                "application/json");
  });
  // Without this wait the shutdown could come before the request and the test would show nothing
  // about held answers.
  ASSERT_TRUE(running.server().WaitUntilHolding(1, std::chrono::seconds(10)));
  auto start = std::chrono::steady_clock::now();
  running.Shutdown();
  auto took = std::chrono::steady_clock::now() - start;
  client_thread.join();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(GatewaySimServer, SecondBindOfAPortInUseFails) {
  RunningServer running({}, TwoMerchants());
  ASSERT_GT(running.port(), 0);
  // Declared before the server, which takes it by reference, so that it is destroyed after it.
  Gateway gateway(TwoMerchants());
  Server second(gateway, ServerOptions{});
  EXPECT_EQ(second.Bind("127.0.0.1", running.port()), -1);
  // Port 0 rules out a port conflict, which leaves the host text as the reason for the failure.
  EXPECT_EQ(second.Bind("not an address", 0), -1);
}

}  // namespace
}  // namespace qevopay::gateway_sim
