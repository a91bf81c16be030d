#include "support/daily_log.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "support/log_file.h"
#include "support/platform.h"
#include "support/text_conversion.h"
#include "support/time_text.h"

namespace qevopay {
namespace {

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Whether any of the eight bytes of `word` is below 0x20 or is 0x7F. A byte below n sets its
// high bit in (word - n * kEach) & ~word, and no byte does unless one below n lies at or under
// it, so the test is exact; 0x7F is the zero byte of word ^ 0x7F...7F.
bool HoldsControl(std::uint64_t word) {
  constexpr std::uint64_t kEach = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const std::uint64_t below_space = (word - kEach * 0x20) & ~word & kHigh;
  const std::uint64_t del = word ^ (kEach * 0x7F);
  const std::uint64_t is_del = (del - kEach) & ~del & kHigh;
  return (below_space | is_del) != 0;
}

// Where the first control byte of `value` stands, or its size. Every value of every line passes
// here and holds mostly plain text, so it is read eight bytes at a time up to the word that
// holds one.
std::size_t FirstControl(std::string_view value) {
  std::size_t at = 0;
  for (; at + 8 <= value.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + at, sizeof word);
    if (HoldsControl(word)) break;
  }
  while (at < value.size() && !IsControl(value[at])) ++at;
  return at;
}

// Appends `value` with its control bytes as JSON escapes. No GBK character holds such a byte
// (trail bytes lie in 0x40-0xFE without 0x7F), so the bytes are looked at one by one.
void AppendEscaped(std::string* line, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!value.empty()) {
    const std::size_t plain = FirstControl(value);
    line->append(value.substr(0, plain));
    if (plain == value.size()) return;
    const auto byte = static_cast<unsigned char>(value[plain]);
    switch (byte) {
      case '\n':
        line->append("\\n");
        break;
      case '\r':
        line->append("\\r");
        break;
      case '\t':
        line->append("\\t");
        break;
      default:
        line->append("\\u00");
        line->push_back(kHex[byte >> 4]);
        line->push_back(kHex[byte & 0xF]);
        break;
    }
    value.remove_prefix(plain + 1);
  }
}

// The shortest code whose echoes are masked: shorter ones stand masked only as the request
// line's auth_no member, since their bytes turn up as parts of order numbers, times and
// signatures.
constexpr std::size_t kShortestEchoedCode = 12;

bool IsLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether the occurrence of `length` bytes at `at` stands alone, not inside a longer run of
// letters or digits.
bool StandsAlone(std::string_view value, std::size_t at, std::size_t length) {
  const bool open_before = at == 0 || !IsLetterOrDigit(value[at - 1]);
  const bool open_after = at + length == value.size() || !IsLetterOrDigit(value[at + length]);
  return open_before && open_after;
}

void AppendLogValue(std::string* line, std::string_view value, std::string_view payment_code) {
  if (payment_code.size() < kShortestEchoedCode ||
      value.find(payment_code) == std::string_view::npos) {
    AppendEscaped(line, value);
    return;
  }
  const std::string masked_code = MaskPaymentCode(payment_code);
  std::string masked(value);
  for (std::size_t at = masked.find(payment_code); at != std::string::npos;
       at = masked.find(payment_code, at + 1)) {
    if (StandsAlone(masked, at, payment_code.size())) {
      masked.replace(at, payment_code.size(), masked_code);
      at += masked_code.size() - 1;
    }
  }
  AppendEscaped(line, masked);
}

constexpr std::string_view kLinesLostOpening = "qevopay: log lines are lost (said once a day): ";
constexpr std::string_view kLinesWrittenAgainOpening = "qevopay: log lines are written again: ";

// Whether lines are being lost and on which day that was last said, in one word, so that
// parallel calls agree on which of them says it without a lock: the day (yyyymmdd) times two,
// plus one while lines are lost. A log that takes no line is said once a day, not once a line,
// and the till's own standard error stays readable.
std::atomic<std::uint32_t> lost_lines_state{0};

void SayOnStandardError(std::string_view opening, const LogAppendResult& result) {
  std::string line(opening);
  line += result.path;
  if (!result.written) {
    line += ": ";
    line += result.reason;
  }
  line += '\n';
  CurrentPlatform().WriteStandardError(line);
}

// Says on standard error the first line lost on a day, and the first line written after a loss
// that was said.
void SayWhatBecameOfTheLine(const LocalTime& now, const LogAppendResult& result) {
  std::uint32_t state = lost_lines_state.load(std::memory_order_relaxed);
  if (result.written) {
    while ((state & 1) != 0) {
      if (lost_lines_state.compare_exchange_weak(state, state & ~1u)) {
        SayOnStandardError(kLinesWrittenAgainOpening, result);
        return;
      }
    }
    return;
  }
  const auto day = static_cast<std::uint32_t>(now.year * 10000 + now.month * 100 + now.day);
  while ((state >> 1) != day) {
    if (lost_lines_state.compare_exchange_weak(state, day << 1 | 1)) {
      SayOnStandardError(kLinesLostOpening, result);
      return;
    }
  }
}

}  // namespace

std::string MaskPaymentCode(std::string_view auth_no) {
  std::string masked(auth_no);
  const size_t kept_front = 2;
  const size_t kept_back = 4;
  if (masked.size() <= kept_front + kept_back) {
    masked.assign(masked.size(), '*');
  } else {
    for (size_t i = kept_front; i < masked.size() - kept_back; ++i) masked[i] = '*';
  }
  return masked;
}

DayFileNames DayFileNamesOf(const LocalTime& now) {
  DayFileNames names{"yyyymm", "yyyymmdd.log"};
  WriteDigits(names.month_folder.data(), now.year, 4);
  WriteDigits(names.month_folder.data() + 4, now.month, 2);
  WriteDigits(names.day_file.data(), now.year, 4);
  WriteDigits(names.day_file.data() + 4, now.month, 2);
  WriteDigits(names.day_file.data() + 6, now.day, 2);
  return names;
}

void WriteLog(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  const LocalTime now = CurrentPlatform().Now();
  const DayFileNames names = DayFileNamesOf(now);
  SayWhatBecameOfTheLine(
      now, AppendToLogFile(CurrentPlatform().LogRoot(), names.month_folder, names.day_file, line));
}

void ForgetLostLinesSaid() { lost_lines_state.store(0); }

std::string FormatLogLine(std::size_t area, const GbkText& format, std::string_view value,
                          std::string_view payment_code) {
  // The time text is made in place: every line carries one, and a string of its own would be
  // one more allocation per line.
  char time_text[kLogTimeLength];
  WriteLogTime(CurrentPlatform().Now(), time_text);
  const std::string_view time(time_text, sizeof time_text);
  // A value is a text: it ends at its NUL, as "%s" reads it.
  value = value.substr(0, value.find('\0'));
  payment_code = payment_code.substr(0, payment_code.find('\0'));
  std::string_view rest = format.str();
  std::string line;
  line.reserve(rest.size() + time.size() + value.size());
  for (int fill = 0; fill < 2; ++fill) {
    const size_t placeholder = rest.find("%s");
    if (placeholder == std::string_view::npos) break;
    line.append(rest.substr(0, placeholder));
    if (fill == 0) {
      line.append(time);
    } else {
      AppendLogValue(&line, value, payment_code);
    }
    rest.remove_prefix(placeholder + 2);
  }
  line.append(rest);
  if (area > 0 && line.size() + 1 > area) {
    // Room for the line feed and the NUL; no GBK character is split before the line feed.
    if (area < 2) return {};
    line.resize(CutGbk(line, area - 2).size());
    line.push_back('\n');
  }
  return line;
}

void WriteLine(const LineSpec& line, std::string_view value, std::string_view payment_code) {
  if (line.format != nullptr) WriteLog(FormatLogLine(line.area, *line.format, value, payment_code));
}

}  // namespace qevopay
