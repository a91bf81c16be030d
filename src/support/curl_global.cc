#include "support/curl_global.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "support/no_destructor.h"
#include "support/platform.h"

namespace qevopay {
namespace {

// Marks that curl_global_init has returned in this process.
struct CurlGlobalMarkerObject {};

// Never destroyed: a process may exit while calls run.
NoDestructor<std::mutex> library_mutex;
// Atomic because every call reads it without the mutex: EnsureCurlGlobalInit's acquire load
// pairs with the release store made once curl_global_init has returned, so a thread that finds
// the marker set also finds libcurl set up, and takes no lock. A plain pointer read beside that
// store would be a data race. It is set once, under the mutex, and never cleared: the unload
// leaves it, so libcurl is not set up a second time.
std::atomic<CurlGlobalMarkerObject*> CurlGlobalMarker{nullptr};

// Transfers under way, and whether the library's unload has released libcurl. A transfer
// counts itself before it looks at the release and the unload releases before it counts, both
// sequentially consistent, so either the transfer sees the release and sends nothing, or the
// unload sees the transfer and leaves libcurl as it is.
std::atomic<int> transfers_running{0};
std::atomic<bool> curl_released{false};

}  // namespace

RunningTransfer::RunningTransfer() {
  transfers_running.fetch_add(1);
  admitted_ = !curl_released.load();
}

RunningTransfer::~RunningTransfer() { transfers_running.fetch_sub(1); }

void EnsureCurlGlobalInit() {
  if (CurlGlobalMarker.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard<std::mutex> lock(*library_mutex);
  if (CurlGlobalMarker.load(std::memory_order_relaxed) != nullptr) return;
  // After the unload nothing sets libcurl up again: the process is ending or the library
  // leaving it, and the transfer that follows fails before sending.
  if (curl_released.load()) return;
  auto marker = std::make_unique<CurlGlobalMarkerObject>();
  CurrentPlatform().CurlGlobalInit();
  CurlGlobalMarker.store(marker.release(), std::memory_order_release);
}

void ReleaseCurlGlobal() {
  std::lock_guard<std::mutex> lock(*library_mutex);
  if (curl_released.exchange(true)) return;
  // The marker stays: libcurl was set up once in this process and is not set up again. While
  // a transfer runs (another thread inside a call when the process exits) libcurl is left as
  // it is; the process's end releases it.
  if (CurlGlobalMarker.load(std::memory_order_relaxed) != nullptr &&
      transfers_running.load() == 0) {
    curl_global_cleanup();
  }
}

}  // namespace qevopay
