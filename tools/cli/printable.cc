/*
 * Walks the text once, byte by byte, replacing control characters with their escapes and copying
 * the other bytes unchanged. The two public functions differ only in whether line feeds and tabs
 * survive.
 */
#include "printable.h"

#include <cstdio>

namespace {

std::string Escaped(std::string_view utf8, bool keep_layout) {
  std::string out;
  out.reserve(utf8.size());
  const auto escape = [&out](unsigned code) {
    // The escape takes six characters plus the null, so eight bytes suffice.
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", code);
    out += text;
  };
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    const bool layout = keep_layout && (byte == '\n' || byte == '\t');
    if ((byte < 0x20 && !layout) || byte == 0x7f) {
      escape(byte);
    } else if (byte == 0xc2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9f &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80) {
      // U+0080 to U+009F are written as 0xC2 followed by 0x80 to 0x9F.
      escape(static_cast<unsigned char>(utf8[++i]));
    } else {
      // A 0xC2 that ends the text is copied here too.
      out += utf8[i];
    }
  }
  return out;
}

}  // namespace

std::string Printable(std::string_view utf8) { return Escaped(utf8, false); }

std::string PrintableLayout(std::string_view utf8) { return Escaped(utf8, true); }
