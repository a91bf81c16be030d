/*
 * Converts a text through a temporary string, then keeps at most 191 bytes and a NUL inline.
 */
#include "support/gbk_text.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "support/text_conversion.h"

namespace qevopay {

GbkText::GbkText(std::string_view utf8) {
  const std::string gbk = Utf8ToOwnGbk(utf8);
  size_ = std::min(gbk.size(), kCapacity - 1);
  std::memcpy(gbk_, gbk.data(), size_);
  gbk_[size_] = '\0';
}

}  // namespace qevopay
