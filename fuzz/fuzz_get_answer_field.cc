// GetAnswerField over any key and answer (the input split at its first NUL or line feed):
// the value is at most 64 bytes of whole GBK characters, and a field it cannot read writes
// exactly one log line, which fits its area and ends in its line feed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "support/answer_field.h"
#include "support/text_conversion.h"

namespace {

// The missing-field line's area, its NUL included.
constexpr std::size_t kMissingFieldLineArea = 512;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qevopay::fuzzing::InstallFuzzPlatform();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find_first_of(std::string_view("\0\n", 2));
  const std::string_view key = input.substr(0, split);
  const std::string_view answer =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const std::string value = qevopay::GetAnswerField(key, answer);
  const std::string log = qevopay::fuzzing::TakeLogText();

  QEVOPAY_FUZZ_CHECK(value.size() <= qevopay::kAnswerFieldLimit);
  QEVOPAY_FUZZ_CHECK(value.find('\0') == std::string::npos);
  // The value is whole GBK characters (or "?"), so it reads back without a replacement.
  QEVOPAY_FUZZ_CHECK(qevopay::GbkToUtf8(value).find("\xEF\xBF\xBD") == std::string::npos);
  if (!log.empty()) {
    QEVOPAY_FUZZ_CHECK(value == qevopay::kMissingFieldValue);
    QEVOPAY_FUZZ_CHECK(log.size() < kMissingFieldLineArea);
    QEVOPAY_FUZZ_CHECK(log.find('\n') == log.size() - 1);
  }
  return 0;
}
