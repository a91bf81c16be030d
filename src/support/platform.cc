/*
 * Picks the platform for each call from one atomic pointer, null meaning the default.
 */
#include "support/platform.h"

#include <atomic>

namespace qevopay {
namespace {

std::atomic<Platform*> installed_platform{nullptr};

}  // namespace

Platform& CurrentPlatform() {
  // Pairs with the release in SetPlatform, so the installed object's construction is visible.
  Platform* installed = installed_platform.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : DefaultPlatform();
}

void SetPlatform(Platform* platform) {
  installed_platform.store(platform, std::memory_order_release);
}

}  // namespace qevopay
