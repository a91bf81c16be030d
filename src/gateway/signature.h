// key_sign: the upper-case MD5 of a sign text, a fixed template of key=value pairs closed by
// the merchant's access_token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qevopay {

// The eleven sign templates. Each value stands as "%s" right after its key and "=".
namespace sign_template {
inline constexpr char kBarcodePayWithGoods[] =
    "auth_no=%s&goods_detail=%s&merchant_no=%s&pay_type=000&pay_ver=110&service_id=010&"
    "terminal_id=%s&terminal_time=%s&terminal_trace=%s&total_fee=%s&access_token=%s";
inline constexpr char kBarcodePay[] =
    "auth_no=%s&merchant_no=%s&pay_type=000&pay_ver=110&service_id=010&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&total_fee=%s&access_token=%s";
// Signed over the order of the request's members, not in key order: used exactly as written.
inline constexpr char kPrePay[] =
    "pay_ver=100&pay_type=%s&service_id=011&merchant_no=%s&terminal_id=%s&terminal_trace=%s&"
    "terminal_time=%s&total_fee=%s&access_token=%s";
inline constexpr char kRefund[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&refund_fee=%s&service_id=030&"
    "terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
inline constexpr char kRefundWithPayFields[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "refund_fee=%s&service_id=030&terminal_id=%s&terminal_time=%s&terminal_trace=%s&"
    "access_token=%s";
inline constexpr char kQuery[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=020&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
inline constexpr char kQueryWithPayFields[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=020&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
inline constexpr char kCancel[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=040&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
inline constexpr char kCancelWithPayFields[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=040&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
inline constexpr char kClose[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=041&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
inline constexpr char kCloseWithPayFields[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=041&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
}  // namespace sign_template

// The bytes of a sign template that stay as written: its length without the placeholders.
// A plain loop over the bytes: g++'s null-pointer sanitizer makes string_view::find no
// constant expression, and the services size their areas with this at compile time.
constexpr std::size_t FixedBytesOf(std::string_view sign_template) {
  std::size_t fixed = 0;
  for (std::size_t at = 0; at < sign_template.size(); ++at) {
    if (sign_template[at] == '%' && at + 1 < sign_template.size() && sign_template[at + 1] == 's') {
      ++at;
    } else {
      ++fixed;
    }
  }
  return fixed;
}
static_assert(FixedBytesOf("a=%s&b=%s%&c=%%s") == 10);
static_assert(FixedBytesOf(sign_template::kQuery) == 124);
static_assert(FixedBytesOf(sign_template::kQueryWithPayFields) == 145);

// Fills `sign_template`: each "%s" takes value_of(key) (a std::string_view), the key being the
// text between the previous "&" (or the start) and the "=" before the placeholder. Values go in
// byte for byte. A template, so that every call signs without a call through a std::function
// per key.
template <typename ValueOf>
std::string FillSignTemplate(std::string_view sign_template, const ValueOf& value_of) {
  std::string text;
  text.reserve(sign_template.size() + 256);
  std::size_t copied = 0;
  for (std::size_t placeholder = sign_template.find("%s"); placeholder != std::string_view::npos;
       placeholder = sign_template.find("%s", copied)) {
    const std::string_view before = sign_template.substr(0, placeholder);
    const std::size_t ampersand = before.rfind('&');
    const std::size_t key_start = ampersand == std::string_view::npos ? 0 : ampersand + 1;
    const std::string_view key = before.substr(key_start, placeholder - 1 - key_start);
    text.append(sign_template.substr(copied, placeholder - copied));
    text.append(std::string_view(value_of(key)));
    copied = placeholder + 2;
  }
  text.append(sign_template.substr(copied));
  return text;
}

// The key_sign of a sign text: its MD5 as 32 upper-case hexadecimal digits.
std::string KeySign(std::string_view sign_text);

}  // namespace qevopay
