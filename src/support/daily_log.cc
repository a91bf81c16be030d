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

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

void CreateDirChain(const std::string& path) {
  size_t level_end = path.find('/', path.empty() || path[0] != '/' ? 0 : 1);
  while (true) {
    const std::string level = path.substr(0, level_end);
    if (!level.empty() && !Exists(level)) mkdir(level.c_str(), 0755);
    if (level_end == std::string::npos) return;
    level_end = path.find('/', level_end + 1);
  }
}

void WriteLog(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  const LocalTime now = CurrentPlatform().Now();
  char month[16];
  char day[16];
  std::snprintf(month, sizeof month, "/%04d%02d", now.year, now.month);
  std::snprintf(day, sizeof day, "/%04d%02d%02d.log", now.year, now.month, now.day);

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
