/*
 * Runs the steps of one gateway call around a ready-made answer, and offers signing and printing a
 * request as separate steps. MembersOf turns a request text back into the members that
 * BuildAndSign and PrintRequest take, and the signature from the first is an input of the second.
 */
#include "library_work.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "gateway/answers.h"
#include "gateway/operation_steps.h"
#include "gateway/signature.h"
#include "support/curl_global.h"
#include "support/transport.h"

namespace qevopay::bench {
namespace {

// cJSON_Delete frees the whole tree, so items added to an object need no release of their own.
struct JsonCleanup {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonObject = std::unique_ptr<cJSON, JsonCleanup>;

}  // namespace

ComposedCall RunWithoutTransfer(const OperationDescription& operation,
                                const OperationValues& values, const ReceivedAnswer& received,
                                const std::function<void()>& in_place_of_post) {
  // The C frame: the call runs through a std::function and its answer is copied into a heap
  // block of its own.
  ComposedCall call;
  const std::function<std::string()> frame = [&] {
    const OutgoingRequest request = StartCall(operation, values);
    call.url = request.url;
    // Such a request ends here: `call.body` stays empty and `in_place_of_post` does not run.
    if (!request.fits) return std::string(kAnswerTooLong.str());
    EnsureCurlGlobalInit();
    call.body = request.body.get();
    // Here RunOperation posts; the transfer is taken to have completed with `received`.
    if (in_place_of_post) in_place_of_post();
    return FinishCall(operation, values, TransferOutcome::kCompleted, received);
  };
  call.answer = frame();
  char* block = static_cast<char*>(std::malloc(call.answer.size() + 1));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, call.answer.c_str(), call.answer.size() + 1);
  std::free(block);
  return call;
}

// The second value is the body's offset: in "HTTP/1.1 200 OK\r\n\r\n{}" the match is at 15 and the
// body at 19. Without an empty line it is 0.
ReceivedAnswer AsReceived(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return {response, end == std::string::npos ? 0 : end + 4};
}

// Members that are not strings are left out, and a text that does not parse gives an empty list.
RequestMembers MembersOf(const std::string& request_text) {
  RequestMembers members;
  const JsonObject object(cJSON_Parse(request_text.c_str()));
  const cJSON* member = nullptr;
  cJSON_ArrayForEach(member, object.get()) {
    if (std::strcmp(member->string, "key_sign") == 0 || !cJSON_IsString(member)) continue;
    members.emplace_back(member->string, member->valuestring);
  }
  return members;
}

std::string BuildAndSign(const char* sign_template, const RequestMembers& members,
                         std::string_view access_token) {
  return KeySign(FillSignTemplate(sign_template, [&](std::string_view key) {
    if (key == "access_token") return access_token;
    for (const auto& [name, value] : members) {
      if (key == name) return std::string_view(value);
    }
    // A template key that no member has is filled with empty text.
    return std::string_view();
  }));
}

std::string PrintRequest(const RequestMembers& members, const std::string& key_sign) {
  JsonObject object(cJSON_CreateObject());
  if (!object) throw std::bad_alloc();
  for (const auto& [key, value] : members) {
    cJSON_AddItemToObject(object.get(), key.c_str(), cJSON_CreateString(value.c_str()));
  }
  // Added after the members, so key_sign is printed last.
  cJSON_AddItemToObject(object.get(), "key_sign", cJSON_CreateString(key_sign.c_str()));
  char* printed = cJSON_PrintUnformatted(object.get());
  if (printed == nullptr) throw std::bad_alloc();
  std::string text = printed;
  cJSON_free(printed);
  return text;
}

}  // namespace qevopay::bench
