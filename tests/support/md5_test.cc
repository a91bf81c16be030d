#include "support/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace qevopay {
namespace {

struct DigestCase {
  std::string input;
  const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
TEST(Md5Hex, Rfc1321Suite) {
  const DigestCase cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const DigestCase& c : cases) EXPECT_EQ(Md5Hex(c.input), c.digest) << '"' << c.input << '"';
}

// Lengths around the padding boundaries: 55 bytes leave room for the length in the last block,
// 56 need a block of their own, 64 fill a block exactly.
TEST(Md5Hex, PaddingBoundaries) {
  const DigestCase cases[] = {
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(63, 'x'), "7dc2ca208106a2f703567bdff99d8981"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
      {std::string(65, 'x'), "1bc932052302d074bdec39795fe00cf6"},
  };
  for (const DigestCase& c : cases) {
    EXPECT_EQ(Md5Hex(c.input), c.digest) << c.input.size() << " bytes";
  }
}

// Bytes above 0x7F (the UTF-8 of goods_detail enters sign texts) over several blocks.
TEST(Md5Hex, HighBytesOverSeveralBlocks) {
  std::string bytes;
  for (int round = 0; round < 5; ++round) {
    for (int value = 1; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  }
  EXPECT_EQ(Md5Hex(bytes), "50bba610968e30ae2d525c87cff3aa25");
  EXPECT_EQ(Md5Hex("\xE4\xB8\xAD\xE6\x96\x87"), "a7bac2239fcdcb3a067903d8077c4a07");
}

// A sign text ends at its NUL.
TEST(Md5Hex, StopsAtNul) {
  EXPECT_EQ(Md5Hex(std::string("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace qevopay
