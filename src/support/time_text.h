// Trace numbers, terminal times and log time texts, read from the platform's clock and GUID
// source. Each call gives a text of its own.
#pragma once

#include <cstddef>
#include <string>

#include "support/platform.h"

namespace qevopay {

// The lengths of a trace number and of a terminal time text.
inline constexpr std::size_t kTraceNoLength = 32;
inline constexpr std::size_t kTerminalTimeLength = 14;

// kTraceNoLength hexadecimal digits of a fresh GUID, "%08X%04X%04x%02X..." (only Data3 in lower
// case). When the platform gives no GUID: the latest trace number made in the process, or "".
std::string NewTraceNo();

// The local time as "yyyymmddhhmmss".
std::string TerminalTimeText();

// The local time as "yyyy-mm-dd hh:mm:ss.mmm".
std::string LogTimeText();

// Writes `value` as exactly `count` decimal digits at `out`, leading zeros kept (no NUL).
void WriteDigits(char* out, int value, int count);

// The length of a log time text, "yyyy-mm-dd hh:mm:ss.mmm".
inline constexpr std::size_t kLogTimeLength = 23;

// Writes `time` as a log time text at `out` (kLogTimeLength bytes, no NUL).
void WriteLogTime(const LocalTime& time, char* out);

std::string FormatTraceNo(const Guid& guid);
std::string FormatTerminalTime(const LocalTime& time);
std::string FormatLogTime(const LocalTime& time);

}  // namespace qevopay
