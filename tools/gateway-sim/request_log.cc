/*
 * Builds the text written about a request. LineValue prepares single values, RequestRecord builds
 * a JSON object with cJSON, and both pass their result through EscapeControls.
 */
#include "request_log.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>

#include "gateway.h"
#include "json_holder.h"

namespace qevopay::gateway_sim {
namespace {

void AppendEscape(std::string& out, unsigned code) {
  // An escape of a one-byte code is six characters and the NUL, which fits.
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", code);
  out += text;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and count as below
    // 0x20.
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      AppendEscape(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      AppendEscape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

// The cut comes before the escaping, so 64 control bytes grow to 384 characters, and a multi-byte
// character may be split at the end.
std::string LineValue(std::string_view value) { return EscapeControls(value.substr(0, 64)); }

std::string RequestRecord(std::string_view path,
                          const std::map<std::string, std::string, std::less<>>& members,
                          std::optional<int> status, std::string_view reply) {
  JsonTree root(cJSON_CreateObject());
  cJSON* object = root.get();
  cJSON* listed = cJSON_CreateObject();
  if (object == nullptr || listed == nullptr) {
    // Not yet attached to root, so it has to be freed by hand here; once added below, it belongs
    // to the tree.
    cJSON_Delete(listed);
    return "{}";
  }
  cJSON_AddItemToObject(object, "path", cJSON_CreateString(std::string(path).c_str()));
  cJSON_AddItemToObject(object, "members", listed);
  for (const auto& [key, value] : members) {
    if (key == "access_token") continue;
    const std::string shown = key == "auth_no" ? MaskAuthNo(value) : value;
    cJSON_AddItemToObject(listed, key.c_str(), cJSON_CreateString(shown.c_str()));
  }
  cJSON_AddItemToObject(object, "status",
                        status ? cJSON_CreateNumber(*status) : cJSON_CreateNull());
  cJSON_AddItemToObject(object, "reply", cJSON_CreateString(std::string(reply).c_str()));
  JsonText printed(cJSON_PrintUnformatted(object));
  // cJSON escapes the C0 controls itself; DEL and C1 it leaves raw.
  return printed ? EscapeControls(printed.get()) : "{}";
}

}  // namespace qevopay::gateway_sim
