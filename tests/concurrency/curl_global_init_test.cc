// A process of its own: libcurl's global set-up must not have run before the test starts.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/curl_global.h"
#include "testing/fake_platform.h"
#include "testing/start_gate.h"

namespace qevopay {
namespace {

// Takes a while over the set-up, so that threads arriving meanwhile would get past an
// unguarded check, and marks when the set-up has returned.
class SlowInitPlatform : public testing::FakePlatform {
 public:
  void CurlGlobalInit() override {
    FakePlatform::CurlGlobalInit();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    init_returned_.store(true);
  }
  bool init_returned() const { return init_returned_.load(); }

 private:
  std::atomic<bool> init_returned_{false};
};

TEST(CurlGlobalInitTest, RunsOnceAndNoThreadReturnsBeforeIt) {
  SlowInitPlatform platform;
  constexpr int kThreads = 32;
  testing::StartGate start(kThreads);
  std::array<bool, kThreads> saw_init_returned{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.ArriveAndWait();
      EnsureCurlGlobalInit();
      saw_init_returned[i] = platform.init_returned();
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(platform.curl_global_init_calls(), 1);
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(saw_init_returned[i]) << "thread " << i;

  EnsureCurlGlobalInit();
  EXPECT_EQ(platform.curl_global_init_calls(), 1);
}

}  // namespace
}  // namespace qevopay
