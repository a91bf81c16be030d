#include "gateway/operation_flow.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "gateway/answers.h"
#include "gateway/operation_steps.h"
#include "gateway/signature.h"
#include "support/answer_field.h"
#include "support/curl_global.h"
#include "support/daily_log.h"
#include "support/json_holder.h"
#include "support/text_conversion.h"
#include "support/transport.h"

namespace qevopay {
namespace {

const char* Text(const char* value) { return value != nullptr ? value : ""; }

bool PayFieldsUsed(PayFieldsRule rule, const OperationValues& values) {
  switch (rule) {
    case PayFieldsRule::kNone:
      return false;
    case PayFieldsRule::kBothNotNull:
      return values.pay_trace != nullptr && values.pay_time != nullptr;
    case PayFieldsRule::kTraceAndTimeNotEmpty:
      // The two fields are tested differently: an empty pay_trace with pay_time "1" counts as
      // used, while pay_trace "1" with an empty pay_time does not, though kBothNotNull would
      // accept both.
      return values.pay_trace != nullptr && *Text(values.pay_time) != '\0';
  }
  return false;
}

bool Applies(const SignFill& fill, const OperationValues& values, bool pay_fields_used) {
  if (fill.sign_template == nullptr) return false;
  switch (fill.condition) {
    case SignCondition::kAlways:
      return true;
    case SignCondition::kGoodsDetailGiven:
      return *Text(values.goods_detail) != '\0';
    case SignCondition::kOutTradeNoGiven:
      return *Text(values.out_trade_no) != '\0';
    case SignCondition::kPayFieldsUsed:
      return pay_fields_used;
  }
  return false;
}

struct Member {
  const MemberSpec* spec;
  const char* value;
  const char* goods_line_value;  // nullptr: no goods line
};

// Everything a call sends, made before anything is logged or sent, so that its areas can be
// checked first.
struct BuiltRequest {
  std::string url;
  std::vector<Member> members;
  std::vector<std::string> converted;  // storage of converted values; reserved, never moves
  std::string sign_text;
  bool fits = true;
};

// The joined address with its NUL fits the operation's area.
bool FitsAddressArea(std::string_view address, const OperationDescription& operation) {
  return address.size() + 1 <= operation.joined_address_area;
}

// Whether the member named `name` is `key`, compared without measuring `name` first: the sign
// text looks each of its keys up among the members.
bool IsKey(const char* name, std::string_view key) {
  // Most members differ from the key in their first byte, which is looked at before strncmp.
  return (key.empty() || name[0] == key[0]) && std::strncmp(name, key.data(), key.size()) == 0 &&
         name[key.size()] == '\0';
}

BuiltRequest Build(const OperationDescription& operation, const OperationValues& values) {
  BuiltRequest request;
  request.url = RequestAddress(operation, values);
  request.fits = FitsAddressArea(request.url, operation);

  const bool pay_fields_used = PayFieldsUsed(operation.pay_fields, values);
  request.members.reserve(operation.members.size());
  // Room for every value that is converted, so that none moves; most operations convert none.
  std::size_t conversions = 0;
  for (const MemberSpec& spec : operation.members) {
    conversions += (spec.encoding == Encoding::kUtf8 ? 1 : 0) +
                   (spec.goods_line == GoodsLine::kJsonPiece ? 1 : 0);
  }
  if (conversions > 0) request.converted.reserve(conversions);
  for (const MemberSpec& spec : operation.members) {
    if (spec.fixed_value != nullptr) {
      request.members.push_back({&spec, spec.fixed_value, nullptr});
      continue;
    }
    const char* given = Text(values.*spec.value);
    if (spec.presence == Presence::kWhenNotEmpty && *given == '\0') continue;
    if (spec.presence == Presence::kWithPayFields && !pay_fields_used) continue;
    const char* value = given;
    if (spec.encoding == Encoding::kUtf8)
      value = request.converted.emplace_back(GbkToUtf8(given)).c_str();
    const char* goods_line_value = nullptr;
    if (spec.goods_line == GoodsLine::kAsGiven) goods_line_value = given;
    if (spec.goods_line == GoodsLine::kJsonPiece) {
      goods_line_value = request.converted.emplace_back(JsonPiece(given)).c_str();
    }
    request.members.push_back({&spec, value, goods_line_value});
  }

  const char* sign_template = nullptr;
  if (Applies(operation.first_sign_fill, values, pay_fields_used)) {
    sign_template = operation.first_sign_fill.sign_template;
  }
  if (Applies(operation.second_sign_fill, values, pay_fields_used)) {
    sign_template = operation.second_sign_fill.sign_template;
  }
  if (sign_template != nullptr) {
    request.sign_text = FillSignTemplate(sign_template, [&](std::string_view key) {
      if (key == "access_token") return std::string_view(Text(values.access_token));
      for (const Member& member : request.members) {
        if (IsKey(member.spec->key, key)) return std::string_view(member.value);
      }
      return std::string_view();
    });
  }
  request.fits = request.fits && request.sign_text.size() + 1 <= operation.sign_area;
  return request;
}

// Adds the member `key` with the text `value` without copying either: the keys are the
// descriptions' own and the values the call's, which outlive the object.
void AddString(cJSON* object, const char* key, const char* value) {
  cJSON* item = cJSON_CreateStringReference(value);
  if (item == nullptr || !cJSON_AddItemToObjectCS(object, key, item)) {
    cJSON_Delete(item);
    throw std::bad_alloc();
  }
}

// Room for a printed request, a few hundred bytes: printed into it at once rather than into
// cJSON's first 256 bytes, grown and shrunk again. A longer one still grows as it must.
constexpr int kPrintedRequestRoom = 1024;

JsonText Print(const cJSON* object) {
  JsonText printed(cJSON_PrintBuffered(object, kPrintedRequestRoom, false));
  if (!printed) throw std::bad_alloc();
  return printed;
}

// The payment code that stands masked in every line of the call.
std::string_view PaymentCodeOf(const OperationValues& values) {
  return *Text(values.auth_no) != '\0' ? Text(values.auth_no) : Text(values.masked_payment_code);
}

// The index of the quote that ends the JSON string whose text starts at `begin`, or npos.
std::size_t EndOfString(std::string_view json, std::size_t begin) {
  for (std::size_t at = begin; at < json.size(); ++at) {
    if (json[at] == '\\') {
      ++at;
    } else if (json[at] == '"') {
      return at;
    }
  }
  return std::string_view::npos;
}

// The request line's text: the request as printed, its piece converted from UTF-8 as
// JsonUtf8ToGbk converts it, except the values of the members sent as given (GBK, or whatever
// the caller gave), which stand as they are instead of one "?" per byte that is no UTF-8. The
// printed request is a flat object of strings ({"key":"value",...}), so each value lies between
// two ASCII quotes and the rest converts alike piece by piece.
std::string RequestLineText(std::string_view printed, const BuiltRequest& request) {
  const std::string_view piece = JsonPiece(printed);
  std::string line;
  std::size_t converted_from = 0;
  std::size_t at = 1;
  while (at < piece.size() && piece[at] == '"') {
    const std::size_t key_end = EndOfString(piece, at + 1);
    if (key_end == std::string_view::npos || key_end + 2 >= piece.size() ||
        piece.substr(key_end + 1, 2) != ":\"") {
      break;
    }
    const std::string_view key = piece.substr(at + 1, key_end - at - 1);
    const std::size_t value_begin = key_end + 3;
    const std::size_t value_end = std::min(EndOfString(piece, value_begin), piece.size());
    const bool as_given =
        std::any_of(request.members.begin(), request.members.end(), [&](const Member& member) {
          return member.spec->fixed_value == nullptr &&
                 member.spec->encoding == Encoding::kAsGiven && key == member.spec->key;
        });
    if (as_given) {
      line += Utf8ToGbk(piece.substr(converted_from, value_begin - converted_from));
      line += piece.substr(value_begin, value_end - value_begin);
      converted_from = value_end;
    }
    at = value_end + 1;
    if (at >= piece.size() || piece[at] != ',') break;
    ++at;
  }
  line += Utf8ToGbk(piece.substr(std::min(converted_from, piece.size())));
  return line;
}

// The gateway did what was asked (return_code "01", result_code "01") or is still doing it
// (result_code "03").
bool SaysDoneOrGoingOn(std::string_view answer) {
  const std::optional<std::string> result_code = ReadAnswerField("result_code", answer);
  if (result_code == "03") return true;
  return result_code == "01" && ReadAnswerField("return_code", answer) == "01";
}

// After a re-post the gateway may hold the first post done and refuse the repeat: for an
// operation that changes an order, only an answer of its doing stands.
bool StandsAfterRedirects(const OperationDescription& operation, const ReceivedAnswer& received,
                          std::string_view answer) {
  return !received.followed_redirect ||
         operation.answer_after_repost == AnswerAfterRepost::kStands || SaysDoneOrGoingOn(answer);
}

}  // namespace

std::string RequestAddress(const OperationDescription& operation, const OperationValues& values) {
  const std::string_view address = Text(values.address);
  const std::string_view path = operation.path;
  // Made in one allocation: the address alone would be grown again for the path.
  std::string url;
  url.reserve(address.size() + path.size());
  url.append(address).append(path);
  return url;
}

bool AddressFits(const OperationDescription& operation, const OperationValues& values) {
  return FitsAddressArea(RequestAddress(operation, values), operation);
}

bool RequestFits(const OperationDescription& operation, const OperationValues& values) {
  // Does the whole build and throws it away, so asking costs as much as building the request.
  return Build(operation, values).fits;
}

OutgoingRequest StartCall(const OperationDescription& operation, const OperationValues& values) {
  const std::string_view payment_code = PaymentCodeOf(values);
  OutgoingRequest outgoing;
  BuiltRequest request = Build(operation, values);
  if (!request.fits) {
    WriteLine(operation.failure_line, kAnswerTooLong.str(), payment_code);
    return outgoing;
  }

  WriteLine(operation.address_line, request.url, payment_code);

  JsonTree object(cJSON_CreateObject());
  if (!object) throw std::bad_alloc();
  bool has_masked_member = false;
  for (const Member& member : request.members) {
    if (member.goods_line_value != nullptr) {
      WriteLine(operation.goods_line, member.goods_line_value, payment_code);
    }
    AddString(object.get(), member.spec->key, member.value);
    has_masked_member = has_masked_member || member.spec->masked_in_log;
  }
  const std::string key_sign = KeySign(request.sign_text);
  AddString(object.get(), "key_sign", key_sign.c_str());
  JsonText body = Print(object.get());

  // The request line shows the payment code masked; the request posted carries it whole.
  JsonText masked_body;
  if (has_masked_member) {
    for (const Member& member : request.members) {
      if (!member.spec->masked_in_log) continue;
      cJSON* masked = cJSON_CreateString(MaskPaymentCode(member.value).c_str());
      if (masked == nullptr ||
          !cJSON_ReplaceItemInObjectCaseSensitive(object.get(), member.spec->key, masked)) {
        cJSON_Delete(masked);
        throw std::bad_alloc();
      }
    }
    masked_body = Print(object.get());
  }
  object.reset();

  const char* logged = masked_body ? masked_body.get() : body.get();
  if (operation.request_line_converted) {
    WriteLine(operation.request_line, RequestLineText(logged, request), payment_code);
  } else {
    WriteLine(operation.request_line, logged, payment_code);
  }

  outgoing.fits = true;
  outgoing.url = std::move(request.url);
  outgoing.body.reset(body.release());
  return outgoing;
}

std::string FinishCall(const OperationDescription& operation, const OperationValues& values,
                       TransferOutcome outcome, const ReceivedAnswer& received) {
  const std::string_view payment_code = PaymentCodeOf(values);
  const GbkText* failure_answer = nullptr;
  if (outcome == TransferOutcome::kNotSent) failure_answer = operation.answer_when_not_sent;
  if (outcome == TransferOutcome::kOutcomeUnknown) {
    failure_answer = operation.answer_when_outcome_unknown;
  }
  if (failure_answer != nullptr) {
    WriteLine(operation.failure_line, failure_answer->str(), payment_code);
    return std::string(failure_answer->str());
  }
  std::string answer = JsonUtf8ToGbk(received.text, received.body_offset);
  WriteLine(operation.answer_line, answer, payment_code);
  if (StandsAfterRedirects(operation, received, answer)) return answer;
  WriteLine(operation.failure_line, operation.answer_when_outcome_unknown->str(), payment_code);
  return std::string(operation.answer_when_outcome_unknown->str());
}

std::string RunOperation(const OperationDescription& operation, const OperationValues& values) {
  const OutgoingRequest request = StartCall(operation, values);
  if (!request.fits) return std::string(kAnswerTooLong.str());

  EnsureCurlGlobalInit();
  ReceivedAnswer raw_answer;
  const TransferOutcome outcome =
      PostJson(request.url.c_str(), request.body.get(), operation.timeout_diagnostic, &raw_answer);
  return FinishCall(operation, values, outcome, raw_answer);
}

}  // namespace qevopay
