// Reading a request body the way the gateway does: a JSON object whose members are all strings,
// with the members each operation needs. Pure functions of their input, so they can be fuzzed.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qevopay::gateway_sim {

enum class Operation { kNone, kBarcodePay, kPrePay, kRefund, kQuery, kCancel, kClose };

// The operation served at `path`, or kNone.
Operation OperationForPath(std::string_view path);
// The path of an operation ("" for kNone).
std::string_view PathOf(Operation operation);
// A short name for request log lines: "barcodepay", "prepay", ...
std::string_view NameOf(Operation operation);

// Bodies longer than this are refused without being parsed.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

struct ParsedRequest {
  Operation operation = Operation::kNone;
  // Every member, by its exact (case-sensitive) name. Kept also for a refused request whose
  // body was a JSON object, so that its terminal_trace can be echoed.
  std::map<std::string, std::string, std::less<>> members;
  // The return_msg of a refusal; empty when the request can be served.
  std::string error;

  bool ok() const { return error.empty(); }
  bool Has(std::string_view key) const { return members.find(key) != members.end(); }
  // The member's value, or "" when it is absent.
  std::string_view Get(std::string_view key) const;
};

// Reads the body posted to `path`. Never fails on any bytes: whatever is wrong (unknown path,
// a body that is too long, not JSON, not an object, a member that is not a string, a duplicate,
// a required member missing, a fixed value that is wrong) ends up in `error`. String values are
// taken byte for byte; they need not be valid UTF-8 (a GBK order_body is accepted).
ParsedRequest ReadRequest(std::string_view path, std::string_view body);

}  // namespace qevopay::gateway_sim
