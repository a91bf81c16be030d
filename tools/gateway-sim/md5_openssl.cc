// The simulator's MD5 from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "signature.h"

namespace qevopay::gateway_sim {

bool Md5(std::string_view text, Md5Digest& digest) {
  unsigned int length = 0;
  return EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr) == 1 &&
         length == digest.size();
}

}  // namespace qevopay::gateway_sim
