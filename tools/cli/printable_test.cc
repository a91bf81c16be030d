// What the command line prints of texts from outside: every control and every format character
// of Unicode 15 (general category Cf) as its JSON escape, everything else as it came.
#include "printable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

std::string Hex(char32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
  return text;
}

// Unicode 15's Cf, range by range (as ICU 72 lists it), with the code points on either side,
// which are no format characters.
struct Range {
  char32_t first;
  char32_t last;
  const char* escaped_first;
};
const Range kCf[] = {
    {0x00AD, 0x00AD, "\\u00ad"},          {0x0600, 0x0605, "\\u0600"},
    {0x061C, 0x061C, "\\u061c"},          {0x06DD, 0x06DD, "\\u06dd"},
    {0x070F, 0x070F, "\\u070f"},          {0x0890, 0x0891, "\\u0890"},
    {0x08E2, 0x08E2, "\\u08e2"},          {0x180E, 0x180E, "\\u180e"},
    {0x200B, 0x200F, "\\u200b"},          {0x202A, 0x202E, "\\u202a"},
    {0x2060, 0x2064, "\\u2060"},          {0x2066, 0x206F, "\\u2066"},
    {0xFEFF, 0xFEFF, "\\ufeff"},          {0xFFF9, 0xFFFB, "\\ufff9"},
    {0x110BD, 0x110BD, "\\ud804\\udcbd"}, {0x110CD, 0x110CD, "\\ud804\\udccd"},
    {0x13430, 0x1343F, "\\ud80d\\udc30"}, {0x1BCA0, 0x1BCA3, "\\ud82f\\udca0"},
    {0x1D173, 0x1D17A, "\\ud834\\udd73"}, {0xE0001, 0xE0001, "\\udb40\\udc01"},
    {0xE0020, 0xE007F, "\\udb40\\udc20"},
};

TEST(Printable, EveryFormatCharacterIsEscapedAndItsNeighboursAreNot) {
  for (const Range& range : kCf) {
    SCOPED_TRACE(Hex(range.first));
    EXPECT_EQ(Printable(Utf8(range.first)), range.escaped_first);
    for (char32_t code = range.first; code <= range.last; ++code) {
      const std::string shown = Printable("a" + Utf8(code) + "b");
      EXPECT_EQ(shown.find(Utf8(code)), std::string::npos) << Hex(code);
      EXPECT_EQ(shown.rfind("a\\u", 0), 0u) << Hex(code);
    }
    for (const char32_t neighbour : {range.first - 1, range.last + 1}) {
      EXPECT_EQ(Printable(Utf8(neighbour)), Utf8(neighbour)) << Hex(neighbour);
    }
  }
}

TEST(Printable, ControlsFormatCharactersAndTheRest) {
  struct Case {
    std::string text;
    std::string shown;
    std::string laid_out;  // by PrintableLayout
  };
  const std::vector<Case> cases = {
      {"\x1b[2J\x07\x7f", "\\u001b[2J\\u0007\\u007f", "\\u001b[2J\\u0007\\u007f"},
      {"\xc2\x9b"
       "2J\xc2\x85",
       "\\u009b2J\\u0085", "\\u009b2J\\u0085"},
      {"\t\"a\":\n", "\\u0009\"a\":\\u000a", "\t\"a\":\n"},
      // A right-to-left override that would show "paid" reversed, an isolate, a zero-width
      // space in an amount, a BOM, a tag character.
      {"\xe2\x80\xae"
       "diap",
       "\\u202ediap", "\\u202ediap"},
      {"\xe2\x81\xa7x\xe2\x81\xa9", "\\u2067x\\u2069", "\\u2067x\\u2069"},
      {"1\xe2\x80\x8b"
       "00",
       "1\\u200b00", "1\\u200b00"},
      {"\xef\xbb\xbf{}", "\\ufeff{}", "\\ufeff{}"},
      {"\xf3\xa0\x81\x81", "\\udb40\\udc41", "\\udb40\\udc41"},
      // Printable text, line and paragraph separators (no format characters) included.
      {"支付成功 é \xc2\xa0\xe2\x80\xa8", "支付成功 é \xc2\xa0\xe2\x80\xa8",
       "支付成功 é \xc2\xa0\xe2\x80\xa8"},
      // Bytes that are no UTF-8 stay as they are: an overlong form of U+202E, a surrogate, a
      // cut sequence, a lone lead byte.
      {"\xf0\x82\x80\xae", "\xf0\x82\x80\xae", "\xf0\x82\x80\xae"},
      {"\xed\xa0\x80", "\xed\xa0\x80", "\xed\xa0\x80"},
      {"\xe2\x80", "\xe2\x80", "\xe2\x80"},
      {"\xc2", "\xc2", "\xc2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Printable(c.text), c.shown) << c.shown;
    EXPECT_EQ(PrintableLayout(c.text), c.laid_out) << c.laid_out;
  }
}

}  // namespace
