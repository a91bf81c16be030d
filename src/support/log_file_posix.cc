// The daily log's files on POSIX systems: "/" between levels, lines stored as given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/daily_log.h"
#include "support/log_file.h"

namespace qevopay {
namespace {

bool Exists(const char* path) { return access(path, F_OK) == 0; }

}  // namespace

extern const char kLogPathSeparator = '/';
extern const std::string_view kStoredLineEnd = "\n";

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

void AppendToLogFile(const std::string& path, std::string_view line) {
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

}  // namespace qevopay
