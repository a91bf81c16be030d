#include "printable.h"

#include <cstdio>

#include "qevopay.hpp"

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Unicode 15's format characters (general category Cf): invisible, and among them the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which
// reorder what a terminal shows around them, so that a gateway's text could make the lines
// around it read otherwise than they are.
constexpr Range kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsFormatCharacter(char32_t code) {
  for (const Range& range : kFormatCharacters) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

// The length of the valid UTF-8 sequence of two to four bytes at text[at] (the C++ header's
// reading: shortest form, no surrogate, at most U+10FFFF) with its code point in `code`, or 0.
std::size_t DecodeSequence(std::string_view text, std::size_t at, char32_t* code) {
  const std::size_t length = qevopay::detail::Utf8SequenceLength(text.substr(at));
  if (length < 2) return 0;
  char32_t value = static_cast<unsigned char>(text[at]) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  *code = value;
  return length;
}

std::string Escaped(std::string_view utf8, bool keep_layout) {
  std::string out;
  out.reserve(utf8.size());
  const auto escape = [&out](char32_t code) {
    char text[16];
    if (code > 0xFFFF) {
      // As JSON writes a character beyond the first plane: its UTF-16 surrogate pair.
      const char32_t offset = code - 0x10000;
      std::snprintf(text, sizeof text, "\\u%04x\\u%04x",
                    static_cast<unsigned>(0xD800 + (offset >> 10)),
                    static_cast<unsigned>(0xDC00 + (offset & 0x3FF)));
    } else {
      std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(code));
    }
    out += text;
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80) {
      const bool layout = keep_layout && (byte == '\n' || byte == '\t');
      if ((byte < 0x20 && !layout) || byte == 0x7f) {
        escape(byte);
      } else {
        out += utf8[i];
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    const std::size_t length = DecodeSequence(utf8, i, &code);
    if (length == 0) {
      // Not UTF-8: kept as it is; a UTF-8 terminal shows it as no control.
      out += utf8[i];
      ++i;
    } else if ((code >= 0x80 && code <= 0x9F) || IsFormatCharacter(code)) {
      escape(code);
      i += length;
    } else {
      out.append(utf8, i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace

std::string Printable(std::string_view utf8) { return Escaped(utf8, false); }

std::string PrintableLayout(std::string_view utf8) { return Escaped(utf8, true); }
