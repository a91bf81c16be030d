// The daily log's files on POSIX systems: "/" between levels, lines stored as given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/daily_log.h"
#include "support/log_file.h"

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

}  // namespace

extern const char kLogPathSeparator = '/';
extern const std::string_view kStoredLineEnd = "\n";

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

void AppendToLogFile(const std::string& path, std::string_view line) {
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

}  // namespace qevopay
