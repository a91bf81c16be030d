// Many threads calling every operation and service at once against one gateway: every answer
// belongs to its own call, every log line stands whole on a line of its own, and libcurl's
// global set-up runs once.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/operations.h"
#include "services/pay_service.h"
#include "services/prepay_service.h"
#include "testing/fake_platform.h"
#include "testing/operation_values.h"
#include "testing/start_gate.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

struct JsonCleanup {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonCleanup>;

std::string Member(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : "";
}

// A member of an answer or request text; "" when it is not there.
std::string MemberOf(const std::string& text, const char* key) {
  const Json root(cJSON_Parse(text.c_str()));
  return root ? Member(root.get(), key) : "";
}

// Echoes the request's terminal_trace (and out_trade_no) in every answer. A payment is still
// in progress with the payment's trace as its order number, so PayService polls; a prepayment
// succeeds, so PrepayService polls; every query finds the order paid.
Reply Answer(const RecordedRequest& request) {
  const Json body(cJSON_Parse(request.body.c_str()));
  const std::string trace = body ? Member(body.get(), "terminal_trace") : "";
  const std::string echo = R"("terminal_trace":")" + trace + "\"";
  if (request.target == kBarcodePayPath) {
    return Reply::Json(R"({"return_code":"01","result_code":"03","out_trade_no":")" + trace +
                       "\"," + echo + "}");
  }
  if (request.target == kPrePayPath) {
    return Reply::Json(R"({"return_code":"01","result_code":"01","qr_code":"QR)" + trace +
                       R"(","out_trade_no":")" + trace + "\"," + echo + "}");
  }
  if (request.target == kQueryPath) {
    const std::string order = body ? Member(body.get(), "out_trade_no") : "";
    return Reply::Json(
        R"({"return_code":"01","return_msg":"ok","result_code":"01","out_trade_no":")" + order +
        "\"," + echo + "}");
  }
  return Reply::Json(R"({"return_code":"01","return_msg":"ok",)" + echo + "}");
}

enum class Kind {
  kBarcodePay,
  kPrePay,
  kRefund,
  kQuery,
  kCancelPay,
  kClosePay,
  kPayService,
  kPrepayService,
};
constexpr int kKinds = 8;

// Lines each call writes: the plain operations their address, request and answer lines;
// PayService its address line, the payment's request line, the line of its row, the query's
// request and answer lines, the polling's line and its answer line; PrepayService the
// prepayment's address, request and answer lines, the QR-code line, the query's request and
// answer lines and the polling's line.
constexpr int kLinesPerCall[kKinds] = {3, 3, 3, 3, 3, 3, 7, 7};
// Requests each call sends: the services one query each after the first request.
constexpr int kRequestsPerCall[kKinds] = {1, 1, 1, 1, 1, 1, 2, 2};

struct CallResult {
  Kind kind;
  std::string trace;  // the call's own terminal_trace
  std::string answer;
  std::string qr_code;
};

CallResult Call(Kind kind, const std::string& trace, const std::string& address) {
  const std::string order = "O" + trace;
  OperationValues values = testing::EveryOperationValues(trace.c_str(), address.c_str());
  values.out_trade_no = order.c_str();
  CallResult result{kind, trace, "", ""};
  switch (kind) {
    case Kind::kBarcodePay:
      result.answer = BarcodePay(values);
      break;
    case Kind::kPrePay:
      result.answer = PrePay(values);
      break;
    case Kind::kRefund:
      result.answer = Refund(values);
      break;
    case Kind::kQuery:
      result.answer = Query(values);
      break;
    case Kind::kCancelPay:
      result.answer = CancelPay(values);
      break;
    case Kind::kClosePay:
      result.answer = ClosePay(values);
      break;
    case Kind::kPayService:
      result.answer = PayService(values);
      break;
    case Kind::kPrepayService: {
      char qr_code[kQrCodeBufferSize] = {};
      result.answer = PrepayService(values, qr_code);
      result.qr_code = qr_code;
      break;
    }
  }
  return result;
}

TEST(ConcurrentCallsTest, ConcurrentCallsKeepAnswersAndLinesApart) {
  constexpr int kThreads = 64;
  constexpr int kCallsPerThread = 20;
  FakePlatform platform;
  platform.SetTransferTimeoutSeconds(20);
  TestGateway gateway;
  gateway.SetHandler([](const RecordedRequest& request, int) { return Answer(request); });
  const std::string address = gateway.base_address();

  std::vector<std::vector<CallResult>> results(kThreads);
  StartGate start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.ArriveAndWait();
      for (int i = 0; i < kCallsPerThread; ++i) {
        const auto kind = static_cast<Kind>((t + i) % kKinds);
        const std::string trace = "C" + std::to_string(t) + "-" + std::to_string(i);
        results[t].push_back(Call(kind, trace, address));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(platform.curl_global_init_calls(), 1);

  // Every request the gateway read, by its terminal_trace; no trace twice.
  std::map<std::string, RecordedRequest> by_trace;
  for (const RecordedRequest& request : gateway.requests()) {
    const std::string trace = MemberOf(request.body, "terminal_trace");
    EXPECT_TRUE(by_trace.emplace(trace, request).second) << "trace sent twice: " << trace;
  }

  int expected_lines = 0;
  int expected_requests = 0;
  int pay_services = 0;
  int prepay_services = 0;
  int settled = 0;
  for (const auto& thread_results : results) {
    for (const CallResult& call : thread_results) {
      const int kind = static_cast<int>(call.kind);
      expected_lines += kLinesPerCall[kind];
      expected_requests += kRequestsPerCall[kind];
      const std::string echoed = MemberOf(call.answer, "terminal_trace");
      if (call.kind == Kind::kPayService || call.kind == Kind::kPrepayService) {
        ++(call.kind == Kind::kPayService ? pay_services : prepay_services);
        // The answer is that of the call's own query: the one that asked for the order the
        // call's first request made.
        const auto query = by_trace.find(echoed);
        ASSERT_NE(query, by_trace.end()) << call.trace << ": " << call.answer;
        EXPECT_EQ(query->second.target, kQueryPath);
        EXPECT_EQ(MemberOf(query->second.body, "out_trade_no"), call.trace);
        EXPECT_EQ(MemberOf(call.answer, "out_trade_no"), call.trace);
        if (call.kind == Kind::kPrepayService) {
          EXPECT_EQ(call.qr_code, "QR" + call.trace);
        }
        if (query->second.target == kQueryPath &&
            MemberOf(query->second.body, "out_trade_no") == call.trace) {
          ++settled;
        }
      } else {
        EXPECT_EQ(echoed, call.trace) << call.answer;
        if (call.kind == Kind::kQuery) {
          EXPECT_EQ(MemberOf(call.answer, "out_trade_no"), "O" + call.trace);
        }
        if (echoed == call.trace) ++settled;
      }
    }
  }
  constexpr int kCalls = kThreads * kCallsPerThread;
  EXPECT_EQ(settled, kCalls) << "answers lost or mixed up";
  EXPECT_EQ(static_cast<int>(by_trace.size()), expected_requests);
  std::printf("%d concurrent calls on %d threads, %zu requests, all answers their own: %s\n",
              kCalls, kThreads, by_trace.size(), settled == kCalls ? "yes" : "no");

  // The pauses of the pollings, one each, recorded by the fake platform.
  const std::vector<int> pauses = platform.pauses();
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 500), pay_services);
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 300), prepay_services);
  EXPECT_EQ(static_cast<int>(pauses.size()), pay_services + prepay_services);

  // Every line stands whole on a line of its own: one opening each, none lost.
  // The line's opening by a regular expression, the rest (".*$") by hand: long lines would
  // take the regex engine deep into recursion.
  static const std::regex kOpening(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] ------ )");
  const std::vector<std::string> lines = platform.LogLines();
  int mixed = 0;
  for (const std::string& line : lines) {
    const bool whole = std::regex_search(line, kOpening, std::regex_constants::match_continuous) &&
                       line.find('\r') == std::string::npos &&
                       line.find(" ------ ") == line.rfind(" ------ ");
    if (!whole) {
      ++mixed;
      ADD_FAILURE() << "mixed line: " << line.substr(0, 200);
    }
  }
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(static_cast<int>(lines.size()), expected_lines);
  EXPECT_TRUE(platform.standard_error_lines().empty());
}

}  // namespace
}  // namespace qevopay::testing
