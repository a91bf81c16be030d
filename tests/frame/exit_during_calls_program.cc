// A cashier program that exits while its other threads are inside calls: sixteen threads call
// the library in a loop, and the main thread calls exit() after the delay it is given.
//   exit_during_calls_program <base address> <delay in microseconds> <init record file>
// Every curl_global_init of the process is appended to the record file as one line: the
// program's own curl_global_init stands before libcurl's for the library, and forwards to it.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "calling_loop.h"

namespace {

const char* record_path = nullptr;

}  // namespace

extern "C" CURLcode curl_global_init(long flags) {
  if (record_path != nullptr) {
    const int file = open(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file >= 0) {
      [[maybe_unused]] const ssize_t written = write(file, "init\n", 5);
      close(file);
    }
  }
  using Init = CURLcode (*)(long);
  const auto next = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "curl_global_init"));
  return next != nullptr ? next(flags) : CURLE_FAILED_INIT;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* base = argv[1];
  const long delay_us = std::strtol(argv[2], nullptr, 10);
  record_path = argv[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back(qevopay::testing::CallInALoop, base, i);
  usleep(static_cast<useconds_t>(delay_us));
  // The threads are still inside calls; exit() runs the library's unload under them.
  std::exit(0);
}
