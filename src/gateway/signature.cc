/*
 * Hashes a sign text with MD5 and raises only a to f, leaving digits.
 */
#include "gateway/signature.h"

#include "support/md5.h"

namespace qevopay {

std::string KeySign(std::string_view sign_text) {
  std::string digest = Md5Hex(sign_text);
  for (char& c : digest) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return digest;
}

}  // namespace qevopay
