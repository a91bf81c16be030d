// The tests' main in the Windows build, which runs under Wine.
//
// GoogleTest keeps SCOPED_TRACE's stack and its other per-thread values in a registry that, on
// Windows, starts a watcher thread for each thread that first uses one. A case that uses
// SCOPED_TRACE and ends a moment later makes the process exit while that watcher may still be
// starting, and 32-bit Wine then ends the process on SIGSEGV after every case has passed (the
// starting thread takes the signal that ends it before it knows its own thread block): about
// 1 run in 150 of a 1 ms case with every core busy. So the main thread's watcher is started
// before the first case and the cases begin only once it runs. An image's TLS callbacks run
// on each new thread after its start-up, before its start routine: there it says so.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

namespace {

HANDLE thread_started = nullptr;

void NTAPI OnThreadEvent(PVOID /*image*/, DWORD reason, PVOID /*reserved*/) {
  if (reason == DLL_THREAD_ATTACH && thread_started != nullptr) SetEvent(thread_started);
}

}  // namespace

// The linker gathers the .CRT$XL* pointers, in name order, into the image's TLS callbacks.
extern "C" __attribute__((section(".CRT$XLB"), used))
const PIMAGE_TLS_CALLBACK qevopay_test_thread_callback = OnThreadEvent;

int main(int argc, char** argv) {
  // Made first: the watcher may already start while the flags are read.
  thread_started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  testing::InitGoogleTest(&argc, argv);
  { SCOPED_TRACE("the main thread's first per-thread value"); }
  if (thread_started == nullptr || WaitForSingleObject(thread_started, 60'000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "GoogleTest's watcher thread did not start within 60 s\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
