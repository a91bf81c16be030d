// key_sign as the gateway checks it, for the command line's own check of the log's lines.
#pragma once

#include <string>
#include <string_view>

namespace qevopay_cli {

// The upper-case hexadecimal MD5 digest of `sign_text`'s bytes, from the platform's
// cryptography (key_sign_openssl.cc, key_sign_windows.cc); empty when it gives none.
std::string KeySign(std::string_view sign_text);

}  // namespace qevopay_cli
