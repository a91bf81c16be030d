#include "support/answer_field.h"

#include "support/daily_log.h"
#include "support/gbk_text.h"
#include "support/json_holder.h"
#include "support/text_conversion.h"

namespace qevopay {
namespace {

const GbkText kMissingFieldFormat("[%s] ------ 字段缺失:%s\n");
const LineSpec kMissingFieldLine{&kMissingFieldFormat, 512};

std::string MissingField(std::string_view key) {
  WriteLine(kMissingFieldLine, key);
  return kMissingFieldValue;
}

}  // namespace

std::optional<std::string> ReadAnswerField(std::string_view key, std::string_view answer) {
  const std::string key_text(key.substr(0, key.find('\0')));
  answer = answer.substr(0, answer.find('\0'));
  if (answer.find(key_text) == std::string_view::npos) return std::nullopt;

  const std::string utf8 = GbkToUtf8(answer);
  const JsonTree root(cJSON_Parse(utf8.c_str()));
  const cJSON* member =
      cJSON_IsObject(root.get()) ? cJSON_GetObjectItem(root.get(), key_text.c_str()) : nullptr;
  if (!cJSON_IsString(member) || member->valuestring == nullptr) return std::nullopt;
  const std::string value = Utf8ToGbk(member->valuestring);
  return std::string(CutGbk(value, kAnswerFieldLimit));
}

std::string GetAnswerField(std::string_view key, std::string_view answer) {
  std::optional<std::string> value = ReadAnswerField(key, answer);
  if (value) return *std::move(value);
  return MissingField(key.substr(0, key.find('\0')));
}

}  // namespace qevopay
