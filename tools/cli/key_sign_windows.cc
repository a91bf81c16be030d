/*
 * Runs the text through a CNG hash object and spells the digest in hexadecimal. Each step runs
 * only when those before it succeeded, and a failure at any of them gives an empty string.
 */
#include <windows.h>
// bcrypt.h needs windows.h before it.
#include <bcrypt.h>

#include <array>
#include <cstdio>

#include "key_sign.h"

namespace qevopay_cli {

// MD5 from Windows' own cryptography (CNG, bcrypt.dll). Sign texts are short: one piece.
std::string KeySign(std::string_view sign_text) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
    return std::string();
  }
  std::array<unsigned char, 16> digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The bound keeps the size within the 32-bit ULONG it is cast to below.
  bool done = sign_text.size() < 0x10000000 &&
              BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  done = done && BCRYPT_SUCCESS(BCryptHashData(
                     hash, reinterpret_cast<PUCHAR>(const_cast<char*>(sign_text.data())),
                     static_cast<ULONG>(sign_text.size()), 0));
  done = done && BCRYPT_SUCCESS(
                     BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  // Still null when the text was too long or no hash was created; otherwise it is released before
  // its provider, on failure too.
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!done) return std::string();
  std::string hex;
  for (const unsigned char byte : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", byte);
    hex += two;
  }
  return hex;
}

}  // namespace qevopay_cli
