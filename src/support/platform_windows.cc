// The real platform on Windows.
// libcurl's header brings winsock2.h, which must come before windows.h.
#include <curl/curl.h>
#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "support/no_destructor.h"
#include "support/system_platform.h"

namespace qevopay {
namespace {

// The build gives the root (QEVOPAY_LOG_ROOT, set in cmake/windows.cmake) with "/", which a C
// string takes without escapes; the day files' paths are joined, and their folders made level
// by level, with backslashes, so the root takes backslashes too.
std::string LogRootWithBackslashes() {
  std::string root = QEVOPAY_LOG_ROOT;
  std::replace(root.begin(), root.end(), '/', '\\');
  return root;
}

class WindowsPlatform final : public SystemPlatform {
 public:
  LocalTime Now() override {
    SYSTEMTIME local;
    GetLocalTime(&local);
    LocalTime now;
    now.year = local.wYear;
    now.month = local.wMonth;
    now.day = local.wDay;
    now.hour = local.wHour;
    now.minute = local.wMinute;
    now.second = local.wSecond;
    now.millisecond = local.wMilliseconds;
    return now;
  }

  void Pause(int milliseconds) override { Sleep(static_cast<DWORD>(milliseconds)); }

  bool NewGuid(Guid* guid) override {
    GUID made;
    if (CoCreateGuid(&made) != S_OK) return false;
    guid->data1 = made.Data1;
    guid->data2 = made.Data2;
    guid->data3 = made.Data3;
    for (int i = 0; i < 8; ++i) guid->data4[i] = made.Data4[i];
    return true;
  }

  const std::string& LogRoot() override { return log_root_; }

  void CurlGlobalInit() override { curl_global_init(CURL_GLOBAL_ALL); }

 private:
  const std::string log_root_ = LogRootWithBackslashes();
};

}  // namespace

Platform& DefaultPlatform() {
  static NoDestructor<WindowsPlatform> platform;
  return *platform;
}

}  // namespace qevopay
