/*
 * Decides whether a request's key_sign fits its contents. SignatureMatches has SignText build the
 * text to be signed, hashes it with Md5HexUpper and compares the result with what the request
 * carries. SignText gets its pattern from SignTemplateFor, which chooses by operation and by the
 * members present, and fills it from the request and the merchant's access_token. Nothing is kept
 * between calls: the patterns are constants, so the views handed out stay valid for the whole run.
 */
#include "signature.h"

namespace qevopay::gateway_sim {
namespace {

// Members written out here, such as pay_type=000, enter the digest as they stand, whatever the
// request holds. Every "%s" must directly follow its "key=", because SignText reads the key's name
// from the pattern itself.
constexpr std::string_view kBarcodePayGoods =
    "auth_no=%s&goods_detail=%s&merchant_no=%s&pay_type=000&pay_ver=110&service_id=010&"
    "terminal_id=%s&terminal_time=%s&terminal_trace=%s&total_fee=%s&access_token=%s";
constexpr std::string_view kBarcodePay =
    "auth_no=%s&merchant_no=%s&pay_type=000&pay_ver=110&service_id=010&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&total_fee=%s&access_token=%s";
// Signed in the order of its request members, not in key order.
constexpr std::string_view kPrePay =
    "pay_ver=100&pay_type=%s&service_id=011&merchant_no=%s&terminal_id=%s&terminal_trace=%s&"
    "terminal_time=%s&total_fee=%s&access_token=%s";
constexpr std::string_view kRefund =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&refund_fee=%s&service_id=030&"
    "terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
constexpr std::string_view kRefundPay =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "refund_fee=%s&service_id=030&terminal_id=%s&terminal_time=%s&terminal_trace=%s&"
    "access_token=%s";
constexpr std::string_view kQuery =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=020&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
constexpr std::string_view kQueryPay =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=020&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
constexpr std::string_view kCancel =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=040&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
constexpr std::string_view kCancelPay =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=040&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
constexpr std::string_view kClose =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=041&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
constexpr std::string_view kClosePay =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=041&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";

// Both members are needed: a request with only pay_trace is treated as if it had neither.
bool CarriesPayFields(const ParsedRequest& request) {
  return request.Has("pay_trace") && request.Has("pay_time");
}

// The pay fields win even when out_trade_no is given as well; that number is then still signed,
// since the longer patterns contain it too. With neither, the empty view makes SignText return an
// empty text.
std::string_view OrderTemplate(const ParsedRequest& request, std::string_view by_order,
                               std::string_view by_pay_fields) {
  if (CarriesPayFields(request)) return by_pay_fields;
  if (!request.Get("out_trade_no").empty()) return by_order;
  return {};
}

}  // namespace

std::string Md5HexUpper(std::string_view text) {
  Md5Digest digest;
  if (!Md5(text, digest)) return {};  // no digest matches nothing
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // High half first: the byte 0xD4 gives index 13, "D", then index 4, "4". The unsigned type keeps
  // the shifted index within 0 to 15.
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

std::string_view SignTemplateFor(const ParsedRequest& request) {
  switch (request.operation) {
    case Operation::kBarcodePay:
      return request.Has("goods_detail") ? kBarcodePayGoods : kBarcodePay;
    case Operation::kPrePay:
      return kPrePay;
    case Operation::kRefund:
      // Unlike the three operations below, a refund without pay fields uses kRefund even if
      // out_trade_no is empty.
      return CarriesPayFields(request) ? kRefundPay : kRefund;
    case Operation::kQuery:
      return OrderTemplate(request, kQuery, kQueryPay);
    case Operation::kCancel:
      return OrderTemplate(request, kCancel, kCancelPay);
    case Operation::kClose:
      return OrderTemplate(request, kClose, kClosePay);
    case Operation::kNone:
      break;
  }
  return {};
}

std::string SignText(const ParsedRequest& request, std::string_view access_token) {
  std::string_view pattern = SignTemplateFor(request);
  std::string text;
  std::size_t from = 0;
  // The search runs over the pattern and never over the text built so far, so a "%s" or "&" inside
  // a value is copied as it is.
  for (std::size_t at = pattern.find("%s"); at != std::string_view::npos;
       at = pattern.find("%s", from)) {
    text.append(pattern.substr(from, at - from));
    // The key is what stands between the last "&" (or the start) and the "=" before "%s".
    std::size_t key_start = pattern.rfind('&', at);
    key_start = key_start == std::string_view::npos ? 0 : key_start + 1;
    // In "merchant_no=%s&out_trade_no=%s" the first "%s" is at 12 with no "&" before it, so the
    // key is the 11 characters from 0. The second is at 28 with the "&" at 14, so the key is the
    // 12 characters from 15.
    std::string_view key = pattern.substr(key_start, at - 1 - key_start);
    text.append(key == "access_token" ? access_token : request.Get(key));
    from = at + 2;
  }
  // The patterns end in "%s", so this adds nothing for them; taking a substring at exactly the end
  // is allowed and yields an empty view.
  text.append(pattern.substr(from));
  return text;
}

bool SignatureMatches(const ParsedRequest& request, std::string_view access_token) {
  std::string expected = Md5HexUpper(SignText(request, access_token));
  // The comparison is case-sensitive, so the right digest in lower case is refused. Without the
  // emptiness test, a failed hash would equal an empty key_sign.
  return !expected.empty() && request.Get("key_sign") == expected;
}

}  // namespace qevopay::gateway_sim
