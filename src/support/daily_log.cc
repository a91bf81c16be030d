#include "support/daily_log.h"

#include "support/log_file.h"
#include "support/platform.h"
#include "support/text_conversion.h"
#include "support/time_text.h"

namespace qevopay {

void WriteLog(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  const LocalTime now = CurrentPlatform().Now();
  char month[] = "/yyyymm";
  char day[] = "/yyyymmdd.log";
  month[0] = kLogPathSeparator;
  day[0] = kLogPathSeparator;
  WriteDigits(month + 1, now.year, 4);
  WriteDigits(month + 5, now.month, 2);
  WriteDigits(day + 1, now.year, 4);
  WriteDigits(day + 5, now.month, 2);
  WriteDigits(day + 7, now.day, 2);

  std::string path = CurrentPlatform().LogRoot();
  path += month;
  CreateDirChain(path);
  path += day;
  AppendToLogFile(path, line);
}

std::string FormatLogLine(std::size_t area, const LocalText& format, std::string_view value) {
  const std::string time = LogTimeText();
  // A value is a text: it ends at its NUL, as "%s" reads it.
  value = value.substr(0, value.find('\0'));
  std::string_view rest = format.str();
  std::string line;
  line.reserve(rest.size() + time.size() + value.size());
  const std::string_view fills[] = {time, value};
  for (const std::string_view fill : fills) {
    const size_t placeholder = rest.find("%s");
    if (placeholder == std::string_view::npos) break;
    line.append(rest.substr(0, placeholder));
    line.append(fill);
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

void WriteLogLine(std::size_t area, const LocalText& format, std::string_view value) {
  WriteLog(FormatLogLine(area, format, value));
}

}  // namespace qevopay
