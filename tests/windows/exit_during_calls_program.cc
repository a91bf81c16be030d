// A Windows cashier program that exits while its other threads are inside calls: sixteen
// threads call the DLL in a loop, and the main thread calls exit() after the delay it is given.
//   exit_during_calls_program <base address> <delay in milliseconds>
#include <windows.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "frame/calling_loop.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* base = argv[1];
  const long delay_ms = std::strtol(argv[2], nullptr, 10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back(qevopay::testing::CallInALoop, base, i);
  Sleep(static_cast<DWORD>(delay_ms));
  // The threads are still inside calls: exit() ends them, then unloads the DLL.
  std::exit(0);
}
