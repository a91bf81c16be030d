// The simulator's MD5 from Windows' own cryptography (CNG, bcrypt.dll).
#include <windows.h>
// bcrypt.h needs windows.h before it.
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "signature.h"

namespace qevopay::gateway_sim {

bool Md5(std::string_view text, Md5Digest& digest) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
    return false;
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool done = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes at most a ULONG's worth of bytes at a time.
  while (done && !text.empty()) {
    const ULONG piece = static_cast<ULONG>(std::min<size_t>(text.size(), ULONG_MAX));
    done = BCRYPT_SUCCESS(
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())), piece, 0));
    text.remove_prefix(piece);
  }
  done = done && BCRYPT_SUCCESS(
                     BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return done;
}

}  // namespace qevopay::gateway_sim
