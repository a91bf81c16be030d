// The daily log's files on POSIX systems: "/" between levels, lines stored as given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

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

// Every member of the group can put a link, a FIFO or a second name of a file into the log's
// folders. Each level is therefore opened from the one above it, and below the root never
// through a link. A level is opened for lookups only (O_PATH), which needs no read access to it,
// so a folder the umask left without its owner's read bit still opens.
constexpr int kFolderLookup = O_PATH | O_DIRECTORY | O_CLOEXEC;
// No link is followed, and opening a FIFO never waits for a reader.
constexpr int kDayFileAppend = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = -1;
  }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }

  int get() const { return descriptor_; }
  bool valid() const { return descriptor_ >= 0; }

 private:
  int descriptor_;
};

// Gives the folder `name` of `parent`, which this call made and opened as `folder`, the log's
// mode, keeping the setgid bit a setgid parent passed on. A lookup descriptor cannot be given to
// fchmod, and a chmod by name could follow a link swapped in meanwhile, so the mode is set
// through the descriptor's own entry in /proc, which names exactly the folder opened. Where
// there is no /proc (a chroot, a sandbox), the folder is opened again through its own
// descriptor for fchmod, which needs its owner's read bit; where the umask took that too, the
// mode is set by name, only while the name still stands for the folder opened itself and for
// no link (fchmodat follows links and cannot be told not to). A folder that is not this user's
// (another one swapped in) is left as it is.
void GiveFolderMode(int parent, const char* name, int folder) {
  struct stat made;
  if (fstat(folder, &made) != 0 || !S_ISDIR(made.st_mode) || made.st_uid != geteuid()) return;
  const mode_t mode = (made.st_mode & S_ISGID) | kFolderMode;
  if ((made.st_mode & 07777) == mode) return;
  if (chmod(("/proc/self/fd/" + std::to_string(folder)).c_str(), mode) == 0) return;
  const Descriptor readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.valid()) {
    fchmod(readable.get(), mode);
    return;
  }
  struct stat named;
  if (fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == made.st_dev &&
      named.st_ino == made.st_ino) {
    fchmodat(parent, name, mode, 0);
  }
}

// Opens the folder `name` of `parent` for lookups, made if missing; `follow` says whether a link
// there may be followed. When it fails, errno says why.
Descriptor OpenFolder(int parent, const char* name, bool follow) {
  const int flags = kFolderLookup | (follow ? 0 : O_NOFOLLOW);
  Descriptor folder(openat(parent, name, flags));
  if (folder.valid() || errno != ENOENT) return folder;
  // Another writer may make it at the same time; either way it is opened the same way.
  const bool made = mkdirat(parent, name, kFolderMode) == 0;
  if (!made && errno != EEXIST) return folder;
  folder = Descriptor(openat(parent, name, flags));
  if (made && folder.valid()) GiveFolderMode(parent, name, folder.get());
  return folder;
}

// Opens the day file `name` of `month` for appending, making it if it is missing. Only a file
// this call made is given the log's mode: one that was there keeps the mode its owner gave it. A
// second round serves the writer that made the file between this call's two opens. When it
// fails, errno says why.
Descriptor OpenDayFile(int month, const char* name) {
  for (int round = 0; round < 2; ++round) {
    Descriptor existing(openat(month, name, kDayFileAppend));
    if (existing.valid() || errno != ENOENT) return existing;
    Descriptor made(openat(month, name, kDayFileAppend | O_CREAT | O_EXCL, kFileMode));
    if (made.valid()) {
      fchmod(made.get(), kFileMode);
      return made;
    }
    if (errno != EEXIST) return made;
  }
  return Descriptor(-1);
}

// Why a call of the log failed, in the words of the line that says so.
std::string ReasonOf(int error) {
  switch (error) {
    case ENOSPC:
      return "no space or no inode left on its device";
    case EDQUOT:
      return "disk quota exceeded";
    case EROFS:
      return "read-only file system";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EIO:
      return "input/output error";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case ENOENT:
      return "missing";
    case ENAMETOOLONG:
      return "name too long";
    default:
      return "error " + std::to_string(error);
  }
}

// Why `name` of `parent`, a folder level or (`folder` false) a day file, did not open with
// `error`: what stands there when it is not what the log writes through, else the error.
std::string WhyNotOpened(int parent, const char* name, int error, bool folder) {
  struct stat found;
  if (error != ENOENT && fstatat(parent, name, &found, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(found.st_mode)) return "a symbolic link";
    if (folder && !S_ISDIR(found.st_mode)) return "not a folder";
    if (!folder && !S_ISREG(found.st_mode)) return "not a regular file";
  }
  return ReasonOf(error);
}

// Only a regular file takes a line (a FIFO or a device is no day file), and only one of a
// single name: a second name would be a member's hard link from a file of the log to some other
// file, which the line would then reach too. Empty when the file may take the line, else why not.
std::string WhyNotOwnDayFile(int file) {
  struct stat status;
  if (fstat(file, &status) != 0) return ReasonOf(errno);
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  if (status.st_nlink != 1) return "a second name (hard link) of the file exists";
  return {};
}

LogAppendResult Lost(std::string path, std::string reason) {
  return {false, std::move(path), std::move(reason)};
}

// CreateDirChain, with the error of the level that could not be opened or made (0 for none).
int MakeDirChain(const std::string& path) {
  // Each level is opened from the one above it, top-down; these may be links.
  Descriptor level(open(path.starts_with('/') ? "/" : ".", kFolderLookup));
  std::string name;
  for (size_t start = 0; level.valid() && start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    name.assign(path, start, end - start);
    if (!name.empty()) level = OpenFolder(level.get(), name.c_str(), true);
    start = end + 1;
  }
  return level.valid() ? 0 : errno;
}

}  // namespace

extern const std::string_view kStoredLineEnd = "\n";

void CreateDirChain(const std::string& path) { MakeDirChain(path); }

LogAppendResult AppendToLogFile(const std::string& root, const std::string& month_folder,
                                const std::string& day_file, std::string_view line) {
  // Opening the root by its path checks every level above it; only a missing one is made.
  Descriptor root_folder(open(root.c_str(), kFolderLookup));
  int error = errno;
  if (!root_folder.valid() && error == ENOENT) {
    error = MakeDirChain(root);
    root_folder = Descriptor(open(root.c_str(), kFolderLookup));
    if (error == 0) error = errno;
  }
  if (!root_folder.valid()) return Lost(root, ReasonOf(error));
  const std::string month_path = root + '/' + month_folder;
  const Descriptor month = OpenFolder(root_folder.get(), month_folder.c_str(), false);
  if (!month.valid()) {
    return Lost(month_path, WhyNotOpened(root_folder.get(), month_folder.c_str(), errno, true));
  }
  const std::string day_path = month_path + '/' + day_file;
  const Descriptor file = OpenDayFile(month.get(), day_file.c_str());
  if (!file.valid()) {
    return Lost(day_path, WhyNotOpened(month.get(), day_file.c_str(), errno, false));
  }
  if (std::string refused = WhyNotOwnDayFile(file.get()); !refused.empty()) {
    return Lost(day_path, std::move(refused));
  }
  // One write per line, so that lines of parallel calls never interleave.
  while (!line.empty()) {
    const ssize_t written = write(file.get(), line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return Lost(day_path, ReasonOf(errno));
    if (written == 0) return Lost(day_path, "nothing written");
    line.remove_prefix(static_cast<size_t>(written));
  }
  return {true, day_path, {}};
}

}  // namespace qevopay
