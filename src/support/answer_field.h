// Reads one top-level string member of a GBK answer text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qevopay {

// What GetAnswerField delivers for a field it cannot read: one blank, unlike every code.
inline constexpr char kMissingFieldValue[] = " ";
inline constexpr std::size_t kAnswerFieldLimit = 64;

// The value of member `key` of `answer`, in GBK, at most 64 bytes (cut on a character
// boundary). The key must occur in the answer (a plain, case-sensitive search); the answer is
// then read as JSON in UTF-8 and the key looked up among the top-level members without regard
// to ASCII case. Where there is no such string member, it writes the missing-field line and
// delivers kMissingFieldValue.
std::string GetAnswerField(std::string_view key, std::string_view answer);

// The same reading without a line in the log: nullopt where GetAnswerField would deliver the
// missing-field value.
std::optional<std::string> ReadAnswerField(std::string_view key, std::string_view answer);

}  // namespace qevopay
