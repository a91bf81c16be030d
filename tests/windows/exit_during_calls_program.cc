// A Windows cashier program that exits while its other threads are inside calls: sixteen
// threads call the DLL in a loop, and the main thread calls exit() after the delay it is given.
//   exit_during_calls_program <base address> <delay in milliseconds>
#include <windows.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "qevopay.h"

namespace {

void RunCalls(const char* base, int thread_index) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* base = argv[1];
  const long delay_ms = std::strtol(argv[2], nullptr, 10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back(RunCalls, base, i);
  Sleep(static_cast<DWORD>(delay_ms));
  // The threads are still inside calls: exit() ends them, then unloads the DLL.
  std::exit(0);
}
