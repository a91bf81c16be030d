#include "support/md5.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace qevopay {
namespace {

constexpr std::array<std::uint32_t, 64> kSines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr std::array<int, 64> kShifts = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

std::uint32_t RotateLeft(std::uint32_t value, int count) {
  return (value << count) | (value >> (32 - count));
}

void ProcessBlock(const unsigned char* block, std::array<std::uint32_t, 4>& state) {
  // The block's sixteen little-endian words: on a little-endian machine (every one the library
  // is built for) its bytes as they stand, read in one copy, which the compiler otherwise
  // assembles byte by byte through vector shuffles.
  std::uint32_t words[16];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(words, block, sizeof words);
  } else {
    for (int i = 0; i < 16; ++i) {
      words[i] = std::uint32_t{block[i * 4]} | (std::uint32_t{block[i * 4 + 1]} << 8) |
                 (std::uint32_t{block[i * 4 + 2]} << 16) | (std::uint32_t{block[i * 4 + 3]} << 24);
    }
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // One step of round `i`: the four words move on by one, b taking the new value.
  const auto step = [&](int i, std::uint32_t mixed, int word) {
    const std::uint32_t next = d;
    d = c;
    c = b;
    b += RotateLeft(a + mixed + kSines[i] + words[word], kShifts[i]);
    a = next;
  };
  // The four rounds each in a loop of its own, so that no step chooses its round.
  for (int i = 0; i < 16; ++i) step(i, (b & c) | (~b & d), i);
  for (int i = 16; i < 32; ++i) step(i, (d & b) | (~d & c), (5 * i + 1) % 16);
  for (int i = 32; i < 48; ++i) step(i, b ^ c ^ d, (3 * i + 5) % 16);
  for (int i = 48; i < 64; ++i) step(i, c ^ (b | ~d), (7 * i) % 16);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

std::string Md5Hex(std::string_view text) {
  // The sign texts are C texts: the digest covers the bytes before the NUL.
  text = text.substr(0, text.find('\0'));
  std::array<std::uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t whole = text.size() / 64 * 64;
  for (size_t offset = 0; offset < whole; offset += 64) ProcessBlock(bytes + offset, state);

  // Padding: 0x80, zeros up to 56 mod 64, then the length in bits, little-endian.
  unsigned char tail[128] = {};
  const size_t rest = text.size() - whole;
  std::memcpy(tail, bytes + whole, rest);
  tail[rest] = 0x80;
  const size_t tail_size = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t offset = 0; offset < tail_size; offset += 64) ProcessBlock(tail + offset, state);

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (int i = 0; i < 16; ++i) {
    const auto byte = static_cast<unsigned char>(state[i / 4] >> (8 * (i % 4)));
    hex[i * 2] = kDigits[byte >> 4];
    hex[i * 2 + 1] = kDigits[byte & 0x0F];
  }
  return hex;
}

}  // namespace qevopay
