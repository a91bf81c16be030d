// One gateway call as data: an OperationDescription holds everything in which the operations
// differ (path, members, templates, transport, log lines, failure answers), and RunOperation
// is the one flow that all of them run.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/daily_log.h"
#include "support/gbk_text.h"
#include "support/transport.h"

namespace qevopay {

// The caller's values of one call, by name. Every pointer holds a NUL-terminated GBK text;
// only pay_trace and pay_time may be null, meaning "not given".
struct OperationValues {
  const char* pay_type = "";
  const char* merchant_no = "";
  const char* terminal_id = "";
  const char* terminal_trace = "";
  const char* terminal_time = "";
  const char* total_fee = "";
  const char* auth_no = "";
  const char* goods_detail = "";
  const char* order_body = "";
  const char* notify_url = "";
  const char* attach = "";
  const char* refund_fee = "";
  const char* out_trade_no = "";
  const char* pay_trace = nullptr;
  const char* pay_time = nullptr;
  const char* access_token = "";
  // The payment code of the call this one serves, for masking only: a service's queries carry
  // its payment's code, which they never send.
  const char* masked_payment_code = "";
  // The base address, to which every operation appends its own path.
  const char* address = "";
};

// When an optional member goes into the request.
enum class Presence {
  kAlways,
  kWhenNotEmpty,
  kWithPayFields,  // together with the sign template that names pay_trace and pay_time
};

// How a value goes into the request and the sign text.
enum class Encoding { kAsGiven, kUtf8 };

// The goods line written when a member is added, and what it shows of the value: all of it, or
// the piece of it that JsonUtf8ToGbk would keep, both as given.
enum class GoodsLine { kNone, kAsGiven, kJsonPiece };

struct MemberSpec {
  const char* key;
  // A fixed protocol value, or nullptr when the value is the caller's `value`.
  const char* fixed_value;
  const char* OperationValues::*value;
  Presence presence = Presence::kAlways;
  Encoding encoding = Encoding::kAsGiven;
  GoodsLine goods_line = GoodsLine::kNone;
  // Shown masked in the request line (the customer's payment code).
  bool masked_in_log = false;
};

// The rows of a member table: a fixed protocol value, a caller's value, and a caller's value
// shown masked in the request line.
namespace members {
constexpr MemberSpec Fixed(const char* key, const char* value) { return {key, value, nullptr}; }
constexpr MemberSpec From(const char* key, const char* OperationValues::*value,
                          Presence presence = Presence::kAlways,
                          Encoding encoding = Encoding::kAsGiven,
                          GoodsLine goods_line = GoodsLine::kNone) {
  return {key, nullptr, value, presence, encoding, goods_line};
}
constexpr MemberSpec Masked(const char* key, const char* OperationValues::*value) {
  return {key, nullptr, value, Presence::kAlways, Encoding::kAsGiven, GoodsLine::kNone, true};
}
}  // namespace members

// When the pay fields (pay_trace, pay_time) are used.
enum class PayFieldsRule {
  kNone,
  kBothNotNull,           // neither pointer is null; empty texts count as given
  kTraceAndTimeNotEmpty,  // pay_trace not null and pay_time not empty
};

enum class SignCondition { kAlways, kGoodsDetailGiven, kOutTradeNoGiven, kPayFieldsUsed };

// One fill of the sign area; a later fill that applies replaces an earlier one.
struct SignFill {
  const char* sign_template = nullptr;  // nullptr: no fill
  SignCondition condition = SignCondition::kAlways;
};

// What an answer is worth once libcurl followed a redirect and posted the request again: the
// gateway may have taken the first post and refused the repeat (a repeated terminal trace).
enum class AnswerAfterRepost {
  kStands,  // a lookup: whatever it answers is about the order as it is
  // An operation that changes an order: only an answer that it was done or is going on
  // stands; any other counts as a transfer whose request may have been received.
  kStandsWhenDoneOrGoingOn,
};

struct OperationDescription {
  // Appended to the base address.
  const char* path;
  std::size_t joined_address_area;
  LineSpec address_line;
  std::span<const MemberSpec> members;
  PayFieldsRule pay_fields;
  SignFill first_sign_fill;
  SignFill second_sign_fill;
  std::size_t sign_area;
  LineSpec goods_line;
  LineSpec request_line;
  // Through JsonUtf8ToGbk (the values sent as given copied as they are), or the request text as
  // posted.
  bool request_line_converted;
  TimeoutDiagnostic timeout_diagnostic;
  AnswerAfterRepost answer_after_repost;
  LineSpec answer_line;
  LineSpec failure_line;
  const GbkText* answer_when_outcome_unknown;  // TransferOutcome::kOutcomeUnknown
  const GbkText* answer_when_not_sent;         // TransferOutcome::kNotSent
};

// The address a call posts to: the base address with the operation's path.
std::string RequestAddress(const OperationDescription& operation, const OperationValues& values);

// Whether that address fits the operation's joined-address area.
bool AddressFits(const OperationDescription& operation, const OperationValues& values);

// Whether the call's address and sign text fit their areas.
bool RequestFits(const OperationDescription& operation, const OperationValues& values);

// The one flow (its steps in operation_steps.h): build and sign the request and write its
// lines, set libcurl up once, post, then answer with the gateway's answer converted to GBK, or
// with the operation's failure answer for the transport's outcome, or with the unknown-outcome
// answer where an answer after a re-post does not stand. A call whose texts do not fit is
// refused before it sends anything or writes any line but its failure line, and answers that
// its parameters are too long.
std::string RunOperation(const OperationDescription& operation, const OperationValues& values);

}  // namespace qevopay
