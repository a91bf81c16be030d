// What the two real platforms, platform_posix.cc (Linux) and platform_windows.cc (Windows),
// do alike: the library's lines and libcurl's trace go to standard error as given, and a
// transfer is given 20 seconds. Defined once here, so the two systems cannot drift apart.
#pragma once

#include <cstdio>
#include <string_view>

#include "support/platform.h"

namespace qevopay {

class SystemPlatform : public Platform {
 public:
  void WriteStandardError(std::string_view line) final {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  void WriteTrace(std::string_view piece) final { WriteStandardError(piece); }

  long TransferTimeoutSeconds() final { return 20; }
};

}  // namespace qevopay
