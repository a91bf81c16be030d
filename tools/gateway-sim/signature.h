// The gateway's check of key_sign: the upper-case MD5 of the operation's sign text, closed by the
// merchant's access_token. The template is picked by the members the request carries.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "request.h"

namespace qevopay::gateway_sim {

using Md5Digest = std::array<unsigned char, 16>;

// MD5 (RFC 1321) of the bytes of `text`, from the platform's cryptography (md5_openssl.cc,
// md5_windows.cc); false when it gives none.
bool Md5(std::string_view text, Md5Digest& digest);

// MD5 (RFC 1321) of the bytes of `text` as 32 upper-case hexadecimal digits.
std::string Md5HexUpper(std::string_view text);

// The sign template that applies to a request ("" when it signs the empty text):
//   barcodepay  goods_detail present or not;
//   refund      pay_trace and pay_time present or not;
//   query, cancel, close: pay_trace and pay_time present, else out_trade_no not empty, else none.
std::string_view SignTemplateFor(const ParsedRequest& request);

// The template filled with the request's values, byte for byte, and `access_token` last.
// Every "%s" takes the value of the key written before its "=".
std::string SignText(const ParsedRequest& request, std::string_view access_token);

// Whether the request's key_sign is exactly the upper-case digest of its sign text.
bool SignatureMatches(const ParsedRequest& request, std::string_view access_token);

}  // namespace qevopay::gateway_sim
