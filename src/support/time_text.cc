#include "support/time_text.h"

#include <cstdio>
#include <mutex>

namespace qevopay {
namespace {

// The latest trace number, shared by all threads; read and replaced whole under its lock.
std::mutex latest_trace_mutex;
char latest_trace[33] = "";

}  // namespace

std::string FormatTraceNo(const Guid& guid) {
  char text[33];
  std::snprintf(text, sizeof text, "%08X%04X%04x%02X%02X%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(guid.data1), static_cast<unsigned>(guid.data2),
                static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2],
                guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return text;
}

std::string FormatTerminalTime(const LocalTime& time) {
  char text[32];
  std::snprintf(text, sizeof text, "%4d%02d%02d%02d%02d%02d", time.year, time.month, time.day,
                time.hour, time.minute, time.second);
  return text;
}

std::string FormatLogTime(const LocalTime& time) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", time.year, time.month,
                time.day, time.hour, time.minute, time.second, time.millisecond);
  return text;
}

std::string NewTraceNo() {
  Guid guid;
  const bool made = CurrentPlatform().NewGuid(&guid);
  std::lock_guard<std::mutex> lock(latest_trace_mutex);
  if (!made) return latest_trace;
  std::string trace = FormatTraceNo(guid);
  trace.copy(latest_trace, 32);
  latest_trace[32] = '\0';
  return trace;
}

std::string TerminalTimeText() { return FormatTerminalTime(CurrentPlatform().Now()); }

std::string LogTimeText() { return FormatLogTime(CurrentPlatform().Now()); }

}  // namespace qevopay
