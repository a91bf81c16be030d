/*
 * Fills the text through Utf8ToOwnGbk, so no system code page alters it.
 */
#include "support/local_text.h"

#include "support/text_conversion.h"

namespace qevopay {

LocalText::LocalText(std::string_view utf8) : gbk_(Utf8ToOwnGbk(utf8)) {}

}  // namespace qevopay
