/*
 * Turns a sign template and a lookup of values into the finished sign text, and that text into its
 * key_sign.
 */
#include "gateway/signature.h"

#include "support/md5.h"

namespace qevopay {

std::string FillSignTemplate(std::string_view sign_template,
                             const std::function<std::string_view(std::string_view)>& value_of) {
  std::string text;
  text.reserve(sign_template.size() + 256);
  size_t copied = 0;
  for (size_t placeholder = sign_template.find("%s"); placeholder != std::string_view::npos;
       placeholder = sign_template.find("%s", copied)) {
    const std::string_view before = sign_template.substr(0, placeholder);
    const size_t key_start =
        before.rfind('&') == std::string_view::npos ? 0 : before.rfind('&') + 1;
    // In "auth_no=%s" the placeholder is at 8 and key_start at 0, so the 7 characters auth_no are
    // taken.
    const std::string_view key = before.substr(key_start, placeholder - 1 - key_start);
    text.append(sign_template.substr(copied, placeholder - copied));
    text.append(value_of(key));
    // The search goes on in the template, so a %s inside a value is not filled.
    copied = placeholder + 2;
  }
  text.append(sign_template.substr(copied));
  return text;
}

std::string KeySign(std::string_view sign_text) {
  std::string digest = Md5Hex(sign_text);
  for (char& c : digest) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return digest;
}

}  // namespace qevopay
