// MD5 (RFC 1321), the digest behind key_sign.
#pragma once

#include <string>
#include <string_view>

namespace qevopay {

// The MD5 digest of `text`, up to its first NUL, as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);

}  // namespace qevopay
