// The real platform on POSIX systems.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/time.h>
#include <uuid/uuid.h>

#include <ctime>
#include <thread>

#include "support/no_destructor.h"
#include "support/system_platform.h"

#ifndef QEVOPAY_LOG_ROOT
#define QEVOPAY_LOG_ROOT "/var/log/qevoPay"
#endif

namespace qevopay {
namespace {

class PosixPlatform final : public SystemPlatform {
 public:
  LocalTime Now() override {
    timeval reading{};
    gettimeofday(&reading, nullptr);
    const time_t seconds = reading.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    LocalTime now;
    now.year = local.tm_year + 1900;
    now.month = local.tm_mon + 1;
    now.day = local.tm_mday;
    now.hour = local.tm_hour;
    now.minute = local.tm_min;
    now.second = local.tm_sec;
    now.millisecond = static_cast<int>(reading.tv_usec / 1000);
    return now;
  }

  void Pause(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }

  bool NewGuid(Guid* guid) override {
    uuid_t bytes;
    uuid_generate_random(bytes);
    // The standard text form reads the bytes in order, so the fields are big-endian.
    guid->data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                  (std::uint32_t{bytes[2]} << 8) | bytes[3];
    guid->data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    guid->data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) guid->data4[i] = bytes[8 + i];
    return true;
  }

  const std::string& LogRoot() override { return log_root_; }

  void CurlGlobalInit() override {
    // libcurl's TLS here is OpenSSL's, which would otherwise tear itself down in an exit
    // handler, under the threads of an exiting program that are still inside libcurl or even
    // setting it up. Without that handler its state lasts until the process is gone.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
  }

 private:
  const std::string log_root_ = QEVOPAY_LOG_ROOT;
};

}  // namespace

Platform& DefaultPlatform() {
  static NoDestructor<PosixPlatform> platform;
  return *platform;
}

}  // namespace qevopay
