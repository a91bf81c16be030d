// PrepayService's QR code read by another thread while the service is still polling: a reader
// that sees the first byte set sees the whole code.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/operations.h"
#include "services/prepay_service.h"
#include "services/service_test_support.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

// A reader on another thread waits for the QR code's first byte (acquire) while the service
// is still in its polling, whose first query is held until the reader has read the whole text.
TEST(PrepayService, ConcurrentReaderSeesTheWholeQrCode) {
  const std::string value64(64, 'q');
  FakePlatform platform;
  TestGateway gateway;
  std::mutex mutex;
  std::condition_variable read_done;
  bool reader_done = false;
  std::string seen;
  bool query_held_until_read = false;
  ServeBounded(
      gateway, kPrePayPath,
      Reply::Json(R"({"return_code":"01","result_code":"01","out_trade_no":"T9","qr_code":")" +
                  value64 + R"("})"),
      [&](int) {
        std::unique_lock<std::mutex> lock(mutex);
        query_held_until_read =
            read_done.wait_for(lock, std::chrono::seconds(10), [&] { return reader_done; });
        return Reply::Json(kPaid);
      },
      Reply::Json(R"({"return_code":"02","return_msg":"stop"})"));
  char buffer[kQrCodeBufferSize] = {};
  std::thread reader([&] {
    // The clock is read only now and then: a clock read in every turn of the spin hides the
    // service's writes from ThreadSanitizer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool published = false;
    for (long turn = 1; !published; ++turn) {
      published = __atomic_load_n(&buffer[0], __ATOMIC_ACQUIRE) != '\0';
      if (turn % 4096 == 0 && std::chrono::steady_clock::now() > deadline) break;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (published) seen.assign(buffer, strnlen(buffer, sizeof buffer));
    reader_done = true;
    read_done.notify_all();
  });
  const std::string answer = Prepay({.base_address = gateway.base_address()}, buffer);
  reader.join();

  EXPECT_EQ(seen, value64);
  EXPECT_TRUE(query_held_until_read);
  EXPECT_EQ(Utf8(answer), kPaid);
}

}  // namespace
}  // namespace qevopay::testing
