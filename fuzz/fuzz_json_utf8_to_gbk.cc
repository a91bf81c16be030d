// JsonUtf8ToGbk over any bytes: the piece stays within its limit, starts at the first "{",
// and, for a text whose every character GBK holds, reads back as the text from that "{" on,
// cut on a character boundary. Utf8ToGbk of the whole input never grows it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "support/text_conversion.h"

using qevopay::GbkToUtf8;
using qevopay::JsonUtf8ToGbk;
using qevopay::kJsonPieceLimit;
using qevopay::Utf8ToGbk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qevopay::fuzzing::InstallFuzzPlatform();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = input.substr(0, input.find('\0'));

  const std::string piece = JsonUtf8ToGbk(input);
  QEVOPAY_FUZZ_CHECK(piece.size() <= kJsonPieceLimit);
  QEVOPAY_FUZZ_CHECK(piece.find('\0') == std::string::npos);

  const std::string whole = Utf8ToGbk(input);
  QEVOPAY_FUZZ_CHECK(whole.size() <= text.size());
  QEVOPAY_FUZZ_CHECK(whole.find('\0') == std::string::npos);

  const std::size_t open = text.find('{');
  if (text.empty()) {
    QEVOPAY_FUZZ_CHECK(piece.empty());
    return 0;
  }
  if (open == std::string_view::npos) {
    QEVOPAY_FUZZ_CHECK(piece.size() == 1);
    return 0;
  }
  QEVOPAY_FUZZ_CHECK(piece[0] == '{');

  // Every character survives the round trip: the piece is then exactly a prefix of the text
  // from its "{" on, at most kJsonPieceLimit bytes of UTF-8, and either the whole rest, or
  // ended by a closing brace, or cut within one character of the limit.
  if (GbkToUtf8(whole) != text) return 0;
  const std::string back = GbkToUtf8(piece);
  const std::string_view rest = text.substr(open);
  QEVOPAY_FUZZ_CHECK(back.size() <= kJsonPieceLimit);
  QEVOPAY_FUZZ_CHECK(rest.substr(0, back.size()) == back);
  QEVOPAY_FUZZ_CHECK(back.size() == rest.size() || back.back() == '}' ||
                     back.size() + 3 >= kJsonPieceLimit);
  return 0;
}
