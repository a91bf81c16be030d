// Repeated failing transfers leave no descriptor and no heap behind, counted through
// /proc/self/fd and glibc's mallinfo2.
#include <gtest/gtest.h>
#include <malloc.h>

#include <filesystem>
#include <string>

#include "support/curl_global.h"
#include "support/transport.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

constexpr char kPath[] = "/qevo/pay/110/query";

// A platform that counts standard-error lines without keeping them, so that the heap in use
// shows only what the transfers leave behind.
class CountingPlatform : public FakePlatform {
 public:
  void WriteStandardError(std::string_view) override { ++lines_; }
  int lines() const { return lines_; }

 private:
  int lines_ = 0;
};

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(TransportLeakTest, RepeatedFailuresLeaveNothingBehind) {
  CountingPlatform platform;
  EnsureCurlGlobalInit();
  TestGateway gateway;
  gateway.SetHandler([](const auto&, int index) {
    return index % 2 == 0 ? Reply::CloseAfterRequest() : Reply::ResetAfterRequest();
  });
  const std::string refused = TestGateway::RefusedAddress() + kPath;
  const std::string closing = gateway.base_address() + kPath;
  const auto fail = [](const std::string& url, int times) {
    for (int i = 0; i < times; ++i) {
      ReceivedAnswer answer;
      EXPECT_NE(PostJson(url.c_str(), "{}", TimeoutDiagnostic::kNone, &answer),
                TransferOutcome::kCompleted);
      EXPECT_NE(PostJson(url.c_str(), "{}", TimeoutDiagnostic::kReturnValue, &answer),
                TransferOutcome::kCompleted);
    }
  };
  fail(refused, 5);
  fail(closing, 5);

  // The gateway closes its side before the client can see the end of the connection, so
  // every descriptor still open afterwards would be the transfers'.
  const int descriptors = OpenDescriptors();
  fail(closing, 20);
  fail(refused, 20);
  EXPECT_EQ(OpenDescriptors(), descriptors);

  // Refused transfers touch nothing but the transport, so the heap in use must not grow with
  // them: a handle or header list kept per transfer would add far more than this margin.
  const std::size_t in_use = mallinfo2().uordblks;
  fail(refused, 200);
  EXPECT_LT(mallinfo2().uordblks, in_use + 16 * 1024);

  EXPECT_EQ(platform.lines(), 2 * (5 + 5 + 20 + 20 + 200));
}

}  // namespace
}  // namespace qevopay::testing
