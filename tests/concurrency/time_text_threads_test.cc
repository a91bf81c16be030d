// The time texts and trace numbers of many threads at once: each text a thread is given stays
// whole while the other threads make theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/time_text.h"
#include "testing/fake_platform.h"

namespace qevopay {
namespace {

using testing::FakePlatform;

bool IsLogTime(const std::string& text) {
  static const std::regex kLogTime(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}$)");
  return std::regex_match(text, kLogTime);
}

// A platform whose generator fails every other call and otherwise gives a GUID of one
// repeated digit, so that a text mixed from two trace numbers would show.
class AlternatingPlatform : public FakePlatform {
 public:
  bool NewGuid(Guid* guid) override {
    const int call = calls_.fetch_add(1);
    if (call % 2 == 1) return false;
    const auto digit = static_cast<std::uint8_t>((call / 2) % 10);
    const std::uint8_t byte = static_cast<std::uint8_t>(digit * 0x11);
    guid->data1 = byte * 0x01010101u;
    guid->data2 = static_cast<std::uint16_t>(byte * 0x0101);
    guid->data3 = static_cast<std::uint16_t>(byte * 0x0101);
    for (std::uint8_t& b : guid->data4) b = byte;
    return true;
  }

 private:
  std::atomic<int> calls_{0};
};

TEST(TimeTexts, DeliveredTextsStayWholeUnderOtherThreads) {
  AlternatingPlatform platform;
  ASSERT_EQ(NewTraceNo(), std::string(32, '0'));  // the latest trace number is set

  constexpr int kThreads = 8;
  constexpr int kCalls = 500;
  std::vector<std::vector<std::string>> traces(kThreads);
  std::vector<std::vector<std::string>> times(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        traces[t].push_back(NewTraceNo());
        times[t].push_back(LogTimeText());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& trace : traces[t]) {
      ASSERT_EQ(trace.size(), 32u);
      ASSERT_EQ(trace, std::string(32, trace[0])) << "mixed trace number " << trace;
    }
    for (const std::string& time : times[t]) ASSERT_TRUE(IsLogTime(time)) << time;
  }
}

}  // namespace
}  // namespace qevopay
