// Lets a group of threads start together: each arrives and waits until the last has arrived.
//
// Not std::latch: under MinGW-w64 (GCC 12) std::latch waits through libstdc++'s atomic wait,
// which has no futex on Windows and was seen to leave threads waiting for good under load (in a
// test process that ran no lock of the library's: the library's set-up was done already).
// A mutex and a condition variable are the primitives every Windows caller's threads use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qevopay::testing {

class StartGate {
 public:
  explicit StartGate(std::size_t threads) : waiting_for_(threads) {}
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiting_for_ > 0) --waiting_for_;
    if (waiting_for_ == 0) {
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [this] { return waiting_for_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  std::size_t waiting_for_;
};

}  // namespace qevopay::testing
