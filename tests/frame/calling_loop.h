// What the threads of a cashier program do in the exit tests: call the library in a loop,
// payments, queries, refunds and PayService in turn.
#pragma once

#include "qevopay.h"

namespace qevopay::testing {

inline void CallInALoop(const char* base, int thread_index) {
  // Bounded, though the process ends long before.
  for (int i = 0; i < 100000; ++i) {
    switch ((thread_index + i) % 4) {
      case 0:
        Query("M1", "T1", "trace", "20261224101010", nullptr, nullptr, "order-1", "token", base);
        break;
      case 1:
        BarcodePay("M1", "T1", "trace", "20261224101010", "134567890123456789", "1", "", "token",
                   base);
        break;
      case 2:
        Refund("M1", "T1", "trace", "20261224101010", "1", "order-1", nullptr, nullptr, "token",
               base);
        break;
      default:
        PayService("M1", "T1", "", "", "134567890123456789", "1", "", "token", base);
        break;
    }
  }
}

}  // namespace qevopay::testing
