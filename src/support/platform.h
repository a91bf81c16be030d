// The one seam between the library and its platform: clock, pause, GUID source, log root,
// standard-error lines and libcurl's trace, the transfer's time limit and libcurl's global
// initialisation.
// The real implementation is the default: platform_posix.cc (Linux) and platform_windows.cc
// (Windows), what the two share in system_platform.h. Tests install a fake through SetPlatform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qevopay {

// Local calendar time with its millisecond part (month 1-12, millisecond 0-999).
struct LocalTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// A GUID in the field layout of its standard text form.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
};

class Platform {
 public:
  virtual ~Platform() = default;

  // One reading of the local clock.
  virtual LocalTime Now() = 0;
  // Suspends the calling thread.
  virtual void Pause(int milliseconds) = 0;
  // A new random GUID; false when the generator gives none.
  virtual bool NewGuid(Guid* guid) = 0;
  // The folder below which month folders and day files lie, without a trailing "/".
  virtual const std::string& LogRoot() = 0;
  // One diagnostic line of the library's own (GBK bytes, line feed included).
  virtual void WriteStandardError(std::string_view line) = 0;
  // One piece of libcurl's verbose trace, prefixed and with its secrets masked, as libcurl
  // hands it over (one text line, or a block of header lines).
  virtual void WriteTrace(std::string_view piece) = 0;
  // The whole-transfer limit given to CURLOPT_TIMEOUT.
  virtual long TransferTimeoutSeconds() = 0;
  // curl_global_init(CURL_GLOBAL_ALL); its result is not looked at.
  virtual void CurlGlobalInit() = 0;
};

// The real platform.
Platform& DefaultPlatform();

// The platform every call of the library uses.
Platform& CurrentPlatform();

// Installs a platform for tests; nullptr restores the default. The caller keeps ownership
// and must not install a new one while calls are running.
void SetPlatform(Platform* platform);

// A platform that forwards every call to the default one, so a test double overrides only
// what it needs.
class ForwardingPlatform : public Platform {
 public:
  LocalTime Now() override { return DefaultPlatform().Now(); }
  void Pause(int milliseconds) override { DefaultPlatform().Pause(milliseconds); }
  bool NewGuid(Guid* guid) override { return DefaultPlatform().NewGuid(guid); }
  const std::string& LogRoot() override { return DefaultPlatform().LogRoot(); }
  void WriteStandardError(std::string_view line) override {
    DefaultPlatform().WriteStandardError(line);
  }
  void WriteTrace(std::string_view piece) override { DefaultPlatform().WriteTrace(piece); }
  long TransferTimeoutSeconds() override { return DefaultPlatform().TransferTimeoutSeconds(); }
  void CurlGlobalInit() override { DefaultPlatform().CurlGlobalInit(); }
};

}  // namespace qevopay
