// Memory running out inside a call: whichever allocation of the calling thread fails, the
// exported function still returns an answer text and nothing is thrown past it.
// The replaced operator new below takes its memory from malloc, so free is the matching
// release; g++ cannot see that across the replacement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "qevopay.h"
#include "testing/test_gateway.h"

// A sanitizer brings its own operator new; the test then only runs in the normal build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEVOPAY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEVOPAY_SANITIZED 1
#endif
#endif

namespace {

// The calling thread's allocations are counted once armed; the one numbered fail_at fails.
thread_local bool armed = false;
thread_local int allocations = 0;
thread_local int fail_at = -1;

}  // namespace

#ifndef QEVOPAY_SANITIZED
void* operator new(std::size_t size) {
  if (armed && ++allocations == fail_at) throw std::bad_alloc();
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#endif

namespace {

TEST(AllocationFailure, EveryFailingAllocationStillGivesAnAnswer) {
#ifdef QEVOPAY_SANITIZED
  GTEST_SKIP() << "a sanitizer replaces operator new in this build";
#endif
  const std::string base = qevopay::testing::TestGateway::RefusedAddress();
  const std::string unknown =
      "{\"return_code\":\"03\",\"return_msg\":\"\xB7\xB5\xBB\xD8\xCD\xF8"
      "\xC2\xE7\xD2\xEC\xB3\xA3\"}";  // 返回网络异常
  const std::string failed =
      "{\"return_code\":\"03\",\"return_msg\":\"\xC7\xEB\xC7\xF3\xCD\xF8"
      "\xC2\xE7\xD2\xEC\xB3\xA3\"}";  // 请求网络异常
  int failures_seen = 0;
  // Far more allocations than one call makes, so every one of them fails once.
  for (int n = 1; n <= 400; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    allocations = 0;
    fail_at = n;
    armed = true;
    const char* answer = nullptr;
    try {
      answer = Query("M1", "T1", "trace", "20261222101010", "pay-trace", "20261222101000", "",
                     "token", base.c_str());
    } catch (...) {
      armed = false;
      FAIL() << "an exception left Query";
    }
    const bool reached = allocations >= n;
    armed = false;
    ASSERT_NE(answer, nullptr);
    // A failed allocation answers as an unknown outcome; otherwise the refused port's answer.
    EXPECT_TRUE(answer == unknown || answer == failed) << answer;
    if (reached) ++failures_seen;
  }
  EXPECT_GT(failures_seen, 0);
}

}  // namespace
