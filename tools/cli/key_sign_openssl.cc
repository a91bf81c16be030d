/*
 * Hashes the text with OpenSSL's one-shot EVP_Digest and spells the digest in hexadecimal.
 */
#include <openssl/evp.h>

#include <cstdio>

#include "key_sign.h"

namespace qevopay_cli {

std::string KeySign(std::string_view sign_text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(sign_text.data(), sign_text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    return std::string();
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits and the closing NUL: byte 0x0A gives "0A", its leading zero kept.
    char two[3];
    std::snprintf(two, sizeof two, "%02X", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace qevopay_cli
