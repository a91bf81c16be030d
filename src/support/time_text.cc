#include "support/time_text.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "support/no_destructor.h"

namespace qevopay {
namespace {

// The latest trace number, shared by all threads; read and replaced whole under its lock,
// which is never destroyed: a process may exit while calls run.
NoDestructor<std::mutex> latest_trace_mutex;
char latest_trace[kTraceNoLength + 1] = "";

}  // namespace

std::string FormatTraceNo(const Guid& guid) {
  char text[kTraceNoLength + 1];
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

void WriteDigits(char* out, int value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void WriteLogTime(const LocalTime& time, char* out) {
  // Every line carries one, so it is written digit by digit rather than through snprintf.
  static constexpr char kPattern[] = "0000-00-00 00:00:00.000";
  static_assert(sizeof kPattern - 1 == kLogTimeLength);
  std::memcpy(out, kPattern, kLogTimeLength);
  WriteDigits(out, time.year, 4);
  WriteDigits(out + 5, time.month, 2);
  WriteDigits(out + 8, time.day, 2);
  WriteDigits(out + 11, time.hour, 2);
  WriteDigits(out + 14, time.minute, 2);
  WriteDigits(out + 17, time.second, 2);
  WriteDigits(out + 20, time.millisecond, 3);
}

std::string FormatLogTime(const LocalTime& time) {
  std::string text(kLogTimeLength, '0');
  WriteLogTime(time, text.data());
  return text;
}

std::string NewTraceNo() {
  Guid guid;
  const bool made = CurrentPlatform().NewGuid(&guid);
  std::lock_guard<std::mutex> lock(*latest_trace_mutex);
  if (!made) return latest_trace;
  std::string trace = FormatTraceNo(guid);
  trace.copy(latest_trace, kTraceNoLength);
  latest_trace[kTraceNoLength] = '\0';
  return trace;
}

std::string TerminalTimeText() { return FormatTerminalTime(CurrentPlatform().Now()); }

std::string LogTimeText() { return FormatLogTime(CurrentPlatform().Now()); }

}  // namespace qevopay
