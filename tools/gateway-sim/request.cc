/*
 * Turns a path and a body into a ParsedRequest, driven by the table kShapes. ReadRequest finds the
 * operation by its path, refuses bodies that are too long or hold a NUL before parsing, collects
 * the string members, and lets CheckShape compare them with the operation's row. The first fault
 * found becomes the error, while the members read are kept beside it. Of key_sign only the
 * presence is checked here, not the value.
 */
#include "request.h"

#include <cjson/cJSON.h>

#include <array>
#include <memory>

#include "json_holder.h"

namespace qevopay::gateway_sim {
namespace {

struct FixedValue {
  std::string_view key;
  std::string_view value;  // "" when any value is accepted (PrePay's pay_type)
};

// One row per operation. `required` has six slots, and a row that needs fewer fills up with "",
// which CheckShape skips.
struct OperationShape {
  Operation operation;
  std::string_view path;
  std::string_view name;
  std::array<FixedValue, 3> fixed;
  // Members that every request of the operation carries, besides the fixed ones and key_sign.
  std::array<std::string_view, 6> required;
  // Whether pay_trace and pay_time may come, always together.
  bool pay_fields;
};

// No row may carry kNone: a null from ShapeOf(kNone) is how ReadRequest recognises an unknown
// path. A new operation needs its row here and a larger array size.
constexpr std::array<OperationShape, 6> kShapes = {{
    {Operation::kBarcodePay,
     "/qevo/pay/110/barcodepay",
     "barcodepay",
     {{{"pay_ver", "110"}, {"pay_type", "000"}, {"service_id", "010"}}},
     {"merchant_no", "terminal_id", "terminal_trace", "terminal_time", "total_fee", "auth_no"},
     false},
    {Operation::kPrePay,
     "/qevo/pay/100/prepay",
     "prepay",
     {{{"pay_ver", "100"}, {"pay_type", ""}, {"service_id", "011"}}},
     {"merchant_no", "terminal_id", "terminal_trace", "terminal_time", "total_fee", ""},
     false},
    {Operation::kRefund,
     "/qevo/pay/110/refund",
     "refund",
     {{{"pay_ver", "110"}, {"pay_type", "000"}, {"service_id", "030"}}},
     {"merchant_no", "terminal_id", "terminal_trace", "terminal_time", "refund_fee",
      "out_trade_no"},
     true},
    {Operation::kQuery,
     "/qevo/pay/110/query",
     "query",
     {{{"pay_ver", "110"}, {"pay_type", "000"}, {"service_id", "020"}}},
     {"merchant_no", "terminal_id", "terminal_trace", "terminal_time", "out_trade_no", ""},
     true},
    {Operation::kCancel,
     "/qevo/pay/110/cancel",
     "cancel",
     {{{"pay_ver", "110"}, {"pay_type", "000"}, {"service_id", "040"}}},
     {"merchant_no", "terminal_id", "terminal_trace", "terminal_time", "out_trade_no", ""},
     true},
    {Operation::kClose,
     "/qevo/pay/110/close",
     "close",
     {{{"pay_ver", "110"}, {"pay_type", "000"}, {"service_id", "041"}}},
     {"merchant_no", "terminal_id", "terminal_trace", "terminal_time", "out_trade_no", ""},
     true},
}};

// The pointer leads into the constant table, so it stays valid for the whole run. It is null when
// no row has the operation, as for kNone.
const OperationShape* ShapeOf(Operation operation) {
  for (const auto& shape : kShapes) {
    if (shape.operation == operation) return &shape;
  }
  return nullptr;
}

std::string Missing(std::string_view key) { return "缺少参数:" + std::string(key); }

// Checks the members of a parsed object against the operation's shape; "" when they fit.
std::string CheckShape(const OperationShape& shape, const ParsedRequest& request) {
  // The order of the checks decides which fault is named when there are several: fixed members,
  // required ones, the pay pair, then key_sign. An empty object is therefore answered with pay_ver
  // missing.
  for (const auto& fixed : shape.fixed) {
    if (!request.Has(fixed.key)) return Missing(fixed.key);
    if (!fixed.value.empty() && request.Get(fixed.key) != fixed.value) {
      return "参数错误:" + std::string(fixed.key);
    }
  }
  for (std::string_view key : shape.required) {
    // Asks for presence only: a required member whose value is "" passes.
    if (!key.empty() && !request.Has(key)) return Missing(key);
  }
  // True when exactly one of the two came, and the absent one is named: pay_trace alone reports
  // pay_time. For operations without pay_fields the two are not looked at.
  if (shape.pay_fields && request.Has("pay_trace") != request.Has("pay_time")) {
    return Missing(request.Has("pay_trace") ? "pay_time" : "pay_trace");
  }
  if (!request.Has("key_sign")) return Missing("key_sign");
  return {};
}

}  // namespace

Operation OperationForPath(std::string_view path) {
  for (const auto& shape : kShapes) {
    if (shape.path == path) return shape.operation;
  }
  return Operation::kNone;
}

std::string_view PathOf(Operation operation) {
  const OperationShape* shape = ShapeOf(operation);
  return shape ? shape->path : std::string_view();
}

std::string_view NameOf(Operation operation) {
  const OperationShape* shape = ShapeOf(operation);
  return shape ? shape->name : std::string_view("unknown");
}

// The view points into `members`, so it must not outlive the request or a change of that entry. An
// absent member and an empty one look the same here; Has tells them apart.
std::string_view ParsedRequest::Get(std::string_view key) const {
  auto found = members.find(key);
  return found == members.end() ? std::string_view() : std::string_view(found->second);
}

ParsedRequest ReadRequest(std::string_view path, std::string_view body) {
  ParsedRequest request;
  request.operation = OperationForPath(path);
  const OperationShape* shape = ShapeOf(request.operation);
  if (shape == nullptr) {
    request.error = "接口不存在";
    return request;
  }
  // A body of exactly kMaxBodyBytes, 65536 bytes, still passes.
  if (body.size() > kMaxBodyBytes) {
    request.error = "请求报文过长";
    return request;
  }
  // cJSON stops at a NUL; a body holding one is not a JSON text anyway.
  if (body.find('\0') != std::string_view::npos) {
    request.error = "请求报文不是合法的JSON";
    return request;
  }
  const char* end = nullptr;
  // Without required termination cJSON accepts text after the first value and reports in `end`
  // where it stopped, so the rest is scanned below. In {"a":"b"} x the scan passes the blank and
  // the "x" marks the body as bad.
  JsonTree root(
      cJSON_ParseWithLengthOpts(body.data(), body.size(), &end, /*require_null_terminated=*/0));
  // Only blanks may follow the object.
  bool trailing = false;
  if (root && end != nullptr) {
    for (const char* p = end; p < body.data() + body.size(); ++p) {
      if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') trailing = true;
    }
  }
  if (!root || trailing) {
    request.error = "请求报文不是合法的JSON";
    return request;
  }
  if (!cJSON_IsObject(root.get())) {
    request.error = "请求报文不是JSON对象";
    return request;
  }
  // Goes on after a fault so that later members are still collected:
  // {"total_fee":100,"terminal_trace":"T1"} is refused for total_fee, yet T1 is there for the
  // answer.
  for (const cJSON* item = root->child; item != nullptr; item = item->next) {
    std::string key = item->string != nullptr ? item->string : "";
    if (!cJSON_IsString(item) || item->valuestring == nullptr) {
      if (request.error.empty()) request.error = "参数类型错误:" + key;
      continue;
    }
    // emplace keeps the first value of a repeated name. It copies the text into the map, so the
    // members do not depend on the cJSON tree.
    bool inserted = request.members.emplace(key, item->valuestring).second;
    if (!inserted && request.error.empty()) request.error = "参数重复:" + key;
  }
  // Skipped after an earlier fault: a member that was not a string is absent from the map and
  // would be reported as missing.
  if (request.error.empty()) request.error = CheckShape(*shape, request);
  return request;
}

}  // namespace qevopay::gateway_sim
