// What the tests of PayService, its pollings and PrepayService share: the answers every
// service gives alike, PayService's call values, query answers as they go over the wire, the
// runs of a polling and the rows of the polling by out_trade_no that both services run, the
// log with the gateway calls' lines as markers, a bounded gateway script, and readers of the
// queries the gateway received.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gateway/operations.h"
#include "services/prepay_service.h"
#include "services/service_requests.h"
#include "support/md5.h"
#include "support/platform.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {

using Lines = std::vector<std::string>;

inline const std::string kStillPaying =
    R"({"return_code":"01","return_msg":"支付中","result_code":"03"})";
inline const std::string kPaid =
    R"({"return_code":"01","return_msg":"支付成功","result_code":"01"})";
inline const std::string kNoReply = R"({"return_code":"03","return_msg":"返回网络异常"})";
inline const std::string kRequestFailed = R"({"return_code":"04","return_msg":"请求网络异常"})";
inline const std::string kOversize = R"({"return_code":"04","return_msg":"请求参数超长"})";
inline const std::string kBlank(4095, ' ');

// A query answer as it goes over the wire.
struct Answer {
  enum Wire { kJson, kText, kClosed } wire;
  std::string body;
};

inline Reply ReplyFor(const Answer& answer) {
  switch (answer.wire) {
    case Answer::kJson:
      return Reply::Json(answer.body);
    case Answer::kText:
      return Reply::Text(answer.body);
    case Answer::kClosed:
      return Reply::CloseAfterRequest();
  }
  return {};
}

// The answer DoQuery makes of it, in UTF-8.
inline std::string Received(const Answer& answer) {
  switch (answer.wire) {
    case Answer::kJson:
      return answer.body;
    case Answer::kText:
      return answer.body.substr(0, 1);
    case Answer::kClosed:
      return kNoReply;
  }
  return {};
}

// The cost of a row that ends the polling.
inline constexpr int kStop = -1;

// One row of a polling: the first query's answer, the lines it gives, and its cost.
struct RowCase {
  const char* name;
  Answer answer;
  Lines lines;
  int cost;  // or kStop
};

// The lines of one polling cycle: the query, its answer (none when the transfer failed), then
// the row's lines.
inline void AddCycle(Lines& cycles, const Answer& answer, const Lines& row_lines) {
  cycles.push_back("<query>");
  if (answer.wire != Answer::kClosed) cycles.push_back("<query answer>");
  cycles.insert(cycles.end(), row_lines.begin(), row_lines.end());
}

inline Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What a polling's run comes to: its queries, the lines of its cycles, its pauses, whether it
// ended by its budget, and the service's answer (UTF-8).
struct PollingRun {
  int queries = 0;
  Lines cycles;
  std::vector<int> pauses;
  bool timed_out = false;
  std::string answer;
};

// The gateway's script for a row: the first query meets the row's answer, every later one
// finds the payment still in progress.
inline std::function<Reply(int)> FirstQueryMeets(const RowCase& row) {
  return [answer = row.answer](int query) {
    return query == 1 ? ReplyFor(answer) : Reply::Json(kStillPaying);
  };
}

// The run of a polling of `budget` queries under FirstQueryMeets(row): a row that goes on and
// costs c leads to 1 + (budget - c) queries, the later ones each costing 1. `still_paying`
// are the lines of a still-paying answer; a pause comes before and after every query but
// after the one that stops the polling.
inline PollingRun RowRun(const RowCase& row, int budget, const Lines& still_paying,
                         int pause_before, int pause_after) {
  PollingRun run;
  const bool stops = row.cost == kStop;
  run.queries = stops ? 1 : 1 + (budget - row.cost);
  AddCycle(run.cycles, row.answer, row.lines);
  run.pauses = {pause_before};
  for (int i = 1; i < run.queries; ++i) {
    AddCycle(run.cycles, {Answer::kJson, kStillPaying}, still_paying);
    run.pauses.insert(run.pauses.end(), {pause_after, pause_before});
  }
  if (!stops) run.pauses.push_back(pause_after);
  run.timed_out = !stops;
  run.answer = stops ? Received(row.answer) : kStillPaying;
  return run;
}

// The run of a polling whose every query meets `every`, giving `lines`, until its budget is
// spent after `queries` queries; the last query answer is the answer.
inline PollingRun BudgetRun(const Answer& every, const Lines& lines, int queries, int pause_before,
                            int pause_after) {
  PollingRun run;
  run.queries = queries;
  for (int i = 0; i < queries; ++i) {
    AddCycle(run.cycles, every, lines);
    run.pauses.insert(run.pauses.end(), {pause_before, pause_after});
  }
  run.timed_out = true;
  run.answer = Received(every);
  return run;
}

// The polling by out_trade_no that follows a payment still in progress (PayService's) and a
// prepayment (PrepayService's): the row lines of a still-paying answer, and its time-out line.
inline const Lines kPayingStillPaying = {"03支付中query查询返回：result_code=03支付中,继续查询"};
inline const std::string kPayingTimeout = "03支付中query查询超时";

// The rows the two pollings by out_trade_no read alike. An answer "03", from the gateway or
// for a query that had no answer, costs `cost_of_03`.
inline std::vector<RowCase> PayingPollingRows(int cost_of_03) {
  const std::string answer04 = R"({"return_code":"04","return_msg":"x"})";
  const std::string answer03 = R"({"return_code":"03","return_msg":"x"})";
  // The two network lines are formed in 256 bytes: room for 191 bytes of the answer.
  const std::string long04 =
      R"({"return_code":"04","return_msg":")" + std::string(300, 'm') + R"("})";
  const std::string long03 =
      R"({"return_code":"03","return_msg":")" + std::string(300, 'm') + R"("})";
  return {
      {"04", {Answer::kJson, answer04}, {"03支付中query查询请求网络异常:" + answer04}, 5},
      {"03 from the gateway",
       {Answer::kJson, answer03},
       {"03支付中query查询返回网络异常:" + answer03},
       cost_of_03},
      {"03 of a query closed after the request",
       {Answer::kClosed, ""},
       {"03支付中query查询返回网络异常:" + kNoReply},
       cost_of_03},
      {"long 04",
       {Answer::kJson, long04},
       {"03支付中query查询请求网络异常:" + long04.substr(0, 191)},
       5},
      {"long 03",
       {Answer::kJson, long03},
       {"03支付中query查询返回网络异常:" + long03.substr(0, 191)},
       cost_of_03},
      {"01 with 03", {Answer::kJson, kStillPaying}, kPayingStillPaying, 1},
      {"01 with 02",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"02"})"},
       {"03支付中query查询返回：result_code=02"},
       kStop},
      {"01 with 99",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"99"})"},
       {"03支付中query查询返回：result_code=99"},
       kStop},
      {"01 with 01", {Answer::kJson, kPaid}, {"03支付中query查询01返回结果:result_code=01"}, kStop},
      {"01 with another result_code costs 1",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"88"})"},
       {},
       1},
  };
}

// The opening of a log line, and the marker that stands for the whole line.
using LineMarker = std::pair<std::string, std::string>;

// The request and answer lines of PayService's payment and queries.
inline const LineMarker kPayServiceMarkers[] = {
    {"PayService支付请求报文:", "<payment>"},
    {"PayService查询请求报文:", "<query>"},
    {"PayService查询返回报文:", "<query answer>"},
};

// The log in readable UTF-8; a line that opens as one of `markers` becomes its marker, the
// gateway calls' contents being the gateway operations' concern.
inline Lines MarkedLines(const FakePlatform& platform, std::span<const LineMarker> markers) {
  Lines lines;
  for (const std::string& message : platform.LogMessages()) {
    std::string line = Utf8(message);
    for (const auto& [opening, marker] : markers) {
      if (line.starts_with(opening)) line = marker;
    }
    lines.push_back(line);
  }
  return lines;
}

// Answers the request to `path` (the call's first) with `first` and the n-th query (from 1)
// with query(n); every query after the 40th with `stop`, an answer that ends the polling, so
// a polling that never ends fails instead of hanging.
inline void ServeBounded(TestGateway& gateway, std::string path, Reply first,
                         std::function<Reply(int)> query, Reply stop) {
  gateway.SetHandler([=](const RecordedRequest& request, int index) {
    if (request.target.ends_with(path)) return first;
    return index <= 40 ? query(index) : stop;
  });
}

// A PayService call as its tests vary it.
struct ServiceCall {
  std::string merchant_no = "M001";
  std::string terminal_id = "T001";
  std::string terminal_trace = "PAYTRACE0001";
  std::string terminal_time = "20240102030405";
  std::string access_token = "token";
  std::string base_address;
};

// PayService's values for `call`, which they point into: a payment of 1 fen by the code
// 281234567890123456.
inline OperationValues PayServiceValues(const ServiceCall& call) {
  OperationValues values;
  values.merchant_no = call.merchant_no.c_str();
  values.terminal_id = call.terminal_id.c_str();
  values.terminal_trace = call.terminal_trace.c_str();
  values.terminal_time = call.terminal_time.c_str();
  values.auth_no = "281234567890123456";
  values.total_fee = "1";
  values.access_token = call.access_token.c_str();
  values.address = call.base_address.c_str();
  return values;
}

// A PrepayService call as its tests vary it.
struct PrepayCall {
  std::string merchant_no = "M001";
  std::string terminal_id = "T001";
  std::string access_token = "token";
  std::string base_address;
};

// PrepayService's call for `call`: a prepayment of 1 fen for "goods", its QR code written into
// `qr_code`.
inline std::string Prepay(const PrepayCall& call, char* qr_code) {
  OperationValues values;
  values.pay_type = "010";
  values.merchant_no = call.merchant_no.c_str();
  values.terminal_id = call.terminal_id.c_str();
  values.terminal_trace = "PRETRACE0001";
  values.terminal_time = "20240102030405";
  values.total_fee = "1";
  values.order_body = "goods";
  values.access_token = call.access_token.c_str();
  values.address = call.base_address.c_str();
  return PrepayService(values, qr_code);
}

// The string members of a request or answer text.
inline std::map<std::string, std::string> Members(const std::string& body) {
  std::map<std::string, std::string> members;
  cJSON* object = cJSON_Parse(body.c_str());
  for (const cJSON* item = object != nullptr ? object->child : nullptr; item != nullptr;
       item = item->next) {
    if (cJSON_IsString(item)) members[item->string] = item->valuestring;
  }
  cJSON_Delete(object);
  return members;
}

// The queries the gateway received, in order.
inline std::vector<RecordedRequest> QueryRequests(const TestGateway& gateway) {
  std::vector<RecordedRequest> queries;
  for (const RecordedRequest& request : gateway.requests()) {
    if (request.target.ends_with(kQueryPath)) queries.push_back(request);
  }
  return queries;
}

// The key_sign of a sign text: its MD5 in upper-case hex.
inline std::string KeySignOf(const std::string& sign_text) {
  std::string digest = Md5Hex(sign_text);
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return digest;
}

// A query of a polling by out_trade_no, by its members: its own terminal_trace and
// terminal_time, the order number alone, signed without the pay fields.
inline void ExpectQueryByOrderNumber(const std::map<std::string, std::string>& query,
                                     const std::string& trace, const std::string& time,
                                     const std::string& out_trade_no) {
  EXPECT_EQ(query.at("terminal_trace"), trace);
  EXPECT_EQ(query.at("terminal_time"), time);
  EXPECT_EQ(query.at("out_trade_no"), out_trade_no);
  EXPECT_EQ(query.count("pay_trace"), 0u);
  EXPECT_EQ(query.count("pay_time"), 0u);
  EXPECT_EQ(query.at("key_sign"),
            KeySignOf("merchant_no=M001&out_trade_no=" + out_trade_no +
                      "&pay_type=000&pay_ver=110&service_id=020&terminal_id=T001&"
                      "terminal_time=" +
                      time + "&terminal_trace=" + trace + "&access_token=token"));
}

// The answer of a query that never went out.
inline const std::string kQueryNotSent = R"({"return_code":"03","return_msg":"请求网络异常"})";

// A platform whose network goes down when the service first pauses: from then on every
// request goes to a proxy that refuses connections, so no query reaches the gateway.
class NetworkDownAfterFirstPause : public FakePlatform {
 public:
  ~NetworkDownAfterFirstPause() override { SetEnvironment("http_proxy", ""); }
  void Pause(int milliseconds) override {
    FakePlatform::Pause(milliseconds);
    SetEnvironment("http_proxy", TestGateway::RefusedAddress());
    SetEnvironment("no_proxy", "");
    SetEnvironment("NO_PROXY", "");
  }
};

inline int CountOf(const Lines& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// A clock reading `second` seconds after 2024-05-06 07:08:10.
inline LocalTime ClockAt(int second) { return {2024, 5, 6, 7, 8, 10 + second, 0}; }

}  // namespace qevopay::testing
