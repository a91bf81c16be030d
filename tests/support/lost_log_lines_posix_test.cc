// A line the log cannot write is lost, and standard error says so once, naming the path and the
// reason: for what a member can put into the log's folders, and (in a mount namespace of the
// test's own, as root) for a full disk, no inode left, a read-only folder; and for a user
// without permission. Where lines can be written again, that is said once too.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/daily_log.h"
#include "support/forked_call.h"
#include "support/log_test_support.h"
#include "testing/fake_platform.h"

namespace qevopay::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kLostOpening[] = "qevopay: log lines are lost (said once a day): ";
constexpr char kWrittenAgainOpening[] = "qevopay: log lines are written again: ";

// The lines standard error was given, one text.
std::string Joined(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) joined += line;
  return joined;
}

// What stands at the day file 202403/20240305.log (or its month folder) instead of what the log
// writes through; the month folder is made before, the day before's file in it.
struct TrapCase {
  const char* name;
  bool at_month_folder;
  std::function<void(const fs::path& at, const fs::path& base)> plant;
  const char* reason;
};

const TrapCase kTrapCases[] = {
    {"HardLinkAtTheDayFile", false,
     [](const fs::path& at, const fs::path& base) {
       std::ofstream(base / "other") << "another file\n";
       fs::create_hard_link(base / "other", at);
     },
     "a second name (hard link) of the file exists"},
    {"SymbolicLinkAtTheDayFile", false,
     [](const fs::path& at, const fs::path& base) { fs::create_symlink(base / "other", at); },
     "a symbolic link"},
    {"FifoAtTheDayFile", false,
     [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0660), 0); },
     "not a regular file"},
    {"FolderAtTheDayFile", false,
     [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, "not a regular file"},
    {"SymbolicLinkAtTheMonthFolder", true,
     [](const fs::path& at, const fs::path& base) {
       fs::create_directory(base / "elsewhere");
       fs::create_symlink(base / "elsewhere", at);
     },
     "a symbolic link"},
    {"FileAtTheMonthFolder", true,
     [](const fs::path& at, const fs::path&) { std::ofstream(at) << "not a folder\n"; },
     "not a folder"},
};

void PrintTo(const TrapCase& trap, std::ostream* out) { *out << trap.name; }

class LostLineTrapTest : public ::testing::TestWithParam<TrapCase> {};

TEST_P(LostLineTrapTest, IsSaidOnceWithThePathAndTheReason) {
  const TrapCase& trap = GetParam();
  FakePlatform platform;
  const fs::path root = platform.LogRoot();
  const fs::path base = root.parent_path();
  platform.SetNow(At(2024, 3, 4));
  WriteLog("yesterday\n");
  const fs::path at = trap.at_month_folder ? root / "202404" : root / "202403" / "20240305.log";
  trap.plant(at, base);
  platform.SetNow(trap.at_month_folder ? At(2024, 4, 1) : At(2024, 3, 5));

  WriteLog("payment\n");
  WriteLog("refund\n");

  EXPECT_EQ(Joined(platform.standard_error_lines()),
            kLostOpening + at.string() + ": " + trap.reason + "\n");
  EXPECT_EQ(ReadFile(root / "202403" / "20240304.log"), "yesterday\n");
}

INSTANTIATE_TEST_SUITE_P(WriteLog, LostLineTrapTest, ::testing::ValuesIn(kTrapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A log root of the test's own, a small tmpfs in a mount namespace (size and inodes as given),
// its month folder 202403 made: `spoil` takes away what a line needs, `mend` gives it back.
struct MountedCase {
  const char* name;
  const char* options;
  std::function<std::string(const fs::path& root)> spoil;
  std::function<std::string(const fs::path& root)> mend;
  const char* reason;
};

// Fills the file system of `folder` with files of `bytes` until it refuses one more.
std::string Fill(const fs::path& folder, std::size_t bytes) {
  const std::string block(bytes, 'x');
  for (int count = 0; count < 1000; ++count) {
    const fs::path filler = folder / ("filler" + std::to_string(count));
    const int file = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (file < 0) return errno == ENOSPC ? "" : std::string("filling: ") + strerror(errno);
    ssize_t written = 0;
    while (bytes > 0 && (written = write(file, block.data(), block.size())) > 0) {
    }
    const int error = errno;
    close(file);
    if (bytes > 0 && written < 0 && error == ENOSPC) return "";
  }
  return "the file system never filled";
}

std::string RemoveFillers(const fs::path& folder) {
  for (int count = 0; count < 1000; ++count) {
    fs::remove(folder / ("filler" + std::to_string(count)));
  }
  return "";
}

std::string Remount(const fs::path& root, unsigned long flags) {
  if (mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | flags, nullptr) != 0) {
    return std::string("remounting: ") + strerror(errno);
  }
  return "";
}

const MountedCase kMountedCases[] = {
    {"FullDisk", "size=64k,nr_inodes=1000", [](const fs::path& root) { return Fill(root, 4096); },
     [](const fs::path& root) { return RemoveFillers(root); },
     "no space or no inode left on its device"},
    {"NoInodeLeft", "size=1m,nr_inodes=16", [](const fs::path& root) { return Fill(root, 0); },
     [](const fs::path& root) { return RemoveFillers(root); },
     "no space or no inode left on its device"},
    {"ReadOnlyFolder", "size=64k", [](const fs::path& root) { return Remount(root, MS_RDONLY); },
     [](const fs::path& root) { return Remount(root, 0); }, "read-only file system"},
};

void PrintTo(const MountedCase& mounted, std::ostream* out) { *out << mounted.name; }

class LostLineMountedTest : public ::testing::TestWithParam<MountedCase> {};

TEST_P(LostLineMountedTest, IsSaidOnceAndSoIsTheFirstWrittenAgain) {
  const MountedCase& mounted = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5));
  const fs::path root = platform.LogRoot();
  const fs::path day_file = root / "202403" / "20240305.log";
  fs::create_directories(root);

  const ForkedCall call = RunForked(true, [&]() -> std::string {
    if (mount("qevopay-log", root.c_str(), "tmpfs", 0, mounted.options) != 0) {
      return std::string("mounting the root: ") + strerror(errno);
    }
    fs::create_directory(root / "202403");
    if (std::string failed = mounted.spoil(root); !failed.empty()) return failed;
    WriteLog("lost\n");
    WriteLog("lost too\n");
    if (std::string failed = mounted.mend(root); !failed.empty()) return failed;
    WriteLog("written\n");
    return Joined(platform.standard_error_lines()) + "file: " + ReadFile(day_file);
  });

  if (!call.skipped.empty())
    GTEST_SKIP() << "no mount namespace can be made here: " << call.skipped;
  ASSERT_EQ(call.failed, "");
  EXPECT_EQ(call.text, kLostOpening + day_file.string() + ": " + mounted.reason + "\n" +
                           kWrittenAgainOpening + day_file.string() + "\nfile: written\n");
}

INSTANTIATE_TEST_SUITE_P(WriteLog, LostLineMountedTest, ::testing::ValuesIn(kMountedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A till's user whom the log's folder does not let in: root's month folder of mode 0755.
TEST(WriteLog, ALineOfAUserWithoutPermissionIsSaidLost) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const uid_t user = FreeUserId();
  ASSERT_NE(user, 0u) << "no free user id";
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5));
  const fs::path root = platform.LogRoot();
  fs::create_directories(root / "202403");
  for (const fs::path& folder : {root.parent_path(), root, root / "202403"}) {
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  }

  const ForkedCall call = RunForked(false, [&]() -> std::string {
    const gid_t no_groups[] = {user};
    if (setgroups(0, no_groups) != 0 || setresgid(user, user, user) != 0 ||
        setresuid(user, user, user) != 0) {
      return "cannot act as the test's user";
    }
    WriteLog("lost\n");
    WriteLog("lost too\n");
    return Joined(platform.standard_error_lines());
  });

  ASSERT_EQ(call.failed, "");
  EXPECT_EQ(call.text,
            kLostOpening + (root / "202403" / "20240305.log").string() + ": permission denied\n");
  EXPECT_FALSE(fs::exists(root / "202403" / "20240305.log"));
}

}  // namespace
}  // namespace qevopay::testing
