// GbkToUtf8 over any bytes: the result is well-formed UTF-8 without NUL, at most three bytes
// for each byte read, ASCII kept as it is; converting it back never grows it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "support/text_conversion.h"

namespace {

// Whether `text` is well-formed UTF-8 (Unicode, table 3-7).
bool WellFormedUtf8(std::string_view text) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text fails instead of
  // reading past it.
  const auto in = [&](std::size_t k, unsigned low, unsigned high) {
    return k < text.size() && at(k) >= low && at(k) <= high;
  };
  while (i < text.size()) {
    const unsigned lead = at(i);
    // Stays 0 for a byte that cannot lead (0x80 to 0xC1, 0xF5 and up) and for a wrong continuation
    // byte.
    std::size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = in(i + 1, 0x80, 0xBF) ? 2 : 0;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      // Two leads narrow the second byte: E0 80 80 would be an overlong form, and ED A0 80 would
      // be the surrogate U+D800.
      const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned high = lead == 0xED ? 0x9F : 0xBF;
      length = in(i + 1, low, high) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      // F0 needs 0x90 or more to reach U+10000; F4 stops at 0x8F, since F4 90 80 80 would pass
      // U+10FFFF.
      const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
      length = in(i + 1, low, high) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qevopay::fuzzing::InstallFuzzPlatform();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = input.substr(0, input.find('\0'));

  // Gets the whole input, bytes after a NUL included, while the checks measure against text: the
  // conversion itself has to stop at the NUL.
  const std::string utf8 = qevopay::GbkToUtf8(input);
  QEVOPAY_FUZZ_CHECK(utf8.size() <= 3 * text.size());
  QEVOPAY_FUZZ_CHECK(utf8.find('\0') == std::string::npos);
  QEVOPAY_FUZZ_CHECK(WellFormedUtf8(utf8));

  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Empty text counts as ASCII, so its result must be empty too.
  if (ascii) QEVOPAY_FUZZ_CHECK(utf8 == text);

  const std::string gbk = qevopay::Utf8ToGbk(utf8);
  QEVOPAY_FUZZ_CHECK(gbk.size() <= utf8.size());
  return 0;
}
