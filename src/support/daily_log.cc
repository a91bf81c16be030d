#include "support/daily_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/platform.h"
#include "support/text_conversion.h"
#include "support/time_text.h"

namespace qevopay {
namespace {

bool Exists(const char* path) { return access(path, F_OK) == 0; }

}  // namespace

void CreateDirChain(const std::string& path) {
  // Each level is checked on a copy of the path ended at that level's "/", top-down.
  std::string levels = path;
  for (size_t end = levels.find('/', 1);; end = levels.find('/', end + 1)) {
    const bool last = end == std::string::npos;
    if (!last) levels[end] = '\0';
    if (levels[0] != '\0' && !Exists(levels.c_str())) mkdir(levels.c_str(), 0755);
    if (last) return;
    levels[end] = '/';
  }
}

void WriteLog(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  const LocalTime now = CurrentPlatform().Now();
  char month[] = "/yyyymm";
  char day[] = "/yyyymmdd.log";
  WriteDigits(month + 1, now.year, 4);
  WriteDigits(month + 5, now.month, 2);
  WriteDigits(day + 1, now.year, 4);
  WriteDigits(day + 5, now.month, 2);
  WriteDigits(day + 7, now.day, 2);

  std::string path = CurrentPlatform().LogRoot();
  path += month;
  CreateDirChain(path);
  path += day;

  const int file = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (file < 0) return;
  // One write per line, so that lines of parallel calls never interleave.
  while (!line.empty()) {
    const ssize_t written = write(file, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    line.remove_prefix(static_cast<size_t>(written));
  }
  close(file);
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
