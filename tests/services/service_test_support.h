// What the tests of PayService, its pollings and PrepayService share: the answers every
// service gives alike, PayService's call values, query answers as they go over the wire, the
// log with the gateway calls' lines as markers, a bounded gateway script, and readers of the
// queries the gateway received.
#pragma once

#include <cjson/cJSON.h>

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
#include "support/md5.h"
#include "support/platform.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {

using Lines = std::vector<std::string>;

inline const std::string kStillPaying =
    R"({"return_code":"01","return_msg":"支付中","result_code":"03"})";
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

// A clock reading `second` seconds after 2024-05-06 07:08:10.
inline LocalTime ClockAt(int second) { return {2024, 5, 6, 7, 8, 10 + second, 0}; }

}  // namespace qevopay::testing
