#include "support/daily_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "support/platform.h"
#include "support/text_conversion.h"
#include "support/time_text.h"

namespace qevopay {
namespace {

// The log is shared by the cashier programs of one machine, which may run as different users of
// one group (the Debian package's log folder is setgid to that group, so what is made below it
// takes that group): what the library makes is open to its owner and group and closed to everyone
// else, whatever the process umask took away. A process's umask cannot be changed for one call
// without racing every other thread of it, so the modes are set on what was made.
constexpr mode_t kFolderMode = 0770;
constexpr mode_t kFileMode = 0660;

bool Exists(const char* path) { return access(path, F_OK) == 0; }

void MakeFolder(const char* path) {
  if (mkdir(path, kFolderMode) != 0) return;
  // The folder just made is opened without following a link, so that a link swapped in meanwhile
  // is never followed; the setgid bit a setgid parent passed on stays.
  const int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  struct stat made;
  if (fstat(folder, &made) == 0) fchmod(folder, (made.st_mode & S_ISGID) | kFolderMode);
  close(folder);
}

// Opens the day file for appending, making it if it is missing. Only a file this call made is
// given the log's mode: one that was there keeps the mode its owner gave it. A second round
// serves the writer that made the file between this call's two opens.
int OpenDayFile(const char* path) {
  for (int round = 0; round < 2; ++round) {
    const int existing = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (existing >= 0 || errno != ENOENT) return existing;
    const int made = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (made >= 0) {
      fchmod(made, kFileMode);
      return made;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Appends `value` with its control bytes as JSON escapes. No GBK character holds such a byte
// (trail bytes lie in 0x40-0xFE without 0x7F), so the bytes are looked at one by one.
void AppendEscaped(std::string* line, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!value.empty()) {
    const auto control = std::find_if(value.begin(), value.end(), IsControl);
    const auto plain = static_cast<std::size_t>(control - value.begin());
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

void AppendLogValue(std::string* line, std::string_view value, std::string_view payment_code) {
  if (payment_code.empty() || value.find(payment_code) == std::string_view::npos) {
    AppendEscaped(line, value);
    return;
  }
  const std::string masked_code = MaskPaymentCode(payment_code);
  std::string masked(value);
  for (std::size_t at = masked.find(payment_code); at != std::string::npos;
       at = masked.find(payment_code, at + masked_code.size())) {
    masked.replace(at, payment_code.size(), masked_code);
  }
  AppendEscaped(line, masked);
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

void CreateDirChain(const std::string& path) {
  // Each level is checked on a copy of the path ended at that level's "/", top-down.
  std::string levels = path;
  for (size_t end = levels.find('/', 1);; end = levels.find('/', end + 1)) {
    const bool last = end == std::string::npos;
    if (!last) levels[end] = '\0';
    if (levels[0] != '\0' && !Exists(levels.c_str())) MakeFolder(levels.c_str());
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

  const int file = OpenDayFile(path.c_str());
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

std::string FormatLogLine(std::size_t area, const LocalText& format, std::string_view value,
                          std::string_view payment_code) {
  const std::string time = LogTimeText();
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

void WriteLogLine(std::size_t area, const LocalText& format, std::string_view value,
                  std::string_view payment_code) {
  WriteLog(FormatLogLine(area, format, value, payment_code));
}

}  // namespace qevopay
