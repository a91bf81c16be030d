// The gateway simulator's request reader over any body: its first byte picks the path (one
// of the six operations, an unknown one, or the text up to the first line feed), the rest is
// the body. A request is served only when its operation is known and it carries key_sign;
// whatever it carries, signing it again with the simulator's own template verifies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "request.h"
#include "signature.h"

namespace sim = qevopay::gateway_sim;

namespace {

constexpr sim::Operation kOperations[] = {
    sim::Operation::kBarcodePay, sim::Operation::kPrePay, sim::Operation::kRefund,
    sim::Operation::kQuery,      sim::Operation::kCancel, sim::Operation::kClose,
};
constexpr std::string_view kAccessToken = "fuzz-access-token";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qevopay::fuzzing::InstallFuzzPlatform();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view path;
  const unsigned choice = data[0] % 8;
  if (choice < 6) {
    path = sim::PathOf(kOperations[choice]);
  } else if (choice == 6) {
    path = "/qevo/pay/110/unknown";
  } else {
    const std::size_t line_end = body.find('\n');
    path = body.substr(0, line_end);
    body = line_end == std::string_view::npos ? std::string_view() : body.substr(line_end + 1);
  }

  sim::ParsedRequest request = sim::ReadRequest(path, body);
  QEVOPAY_FUZZ_CHECK(request.operation == sim::OperationForPath(path));
  if (request.operation == sim::Operation::kNone) QEVOPAY_FUZZ_CHECK(!request.ok());
  if (!request.ok()) return 0;
  QEVOPAY_FUZZ_CHECK(request.Has("key_sign"));

  const std::string text = sim::SignText(request, kAccessToken);
  sim::SignatureMatches(request, kAccessToken);
  request.members["key_sign"] = sim::Md5HexUpper(text);
  QEVOPAY_FUZZ_CHECK(request.Get("key_sign").size() == 32);
  QEVOPAY_FUZZ_CHECK(sim::SignatureMatches(request, kAccessToken));
  return 0;
}
