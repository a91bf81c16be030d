// The log's files on POSIX systems: what the library makes is open to its owner and group,
// whatever the umask and with /proc or without it, and what was there keeps its mode.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/daily_log.h"
#include "support/forked_call.h"
#include "support/log_test_support.h"
#include "testing/fake_platform.h"

namespace qevopay::testing {
namespace {

namespace fs = std::filesystem;

// Sets the process umask for one test and restores it (ctest runs each test in a process of its
// own, and no test here starts threads).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(umask(mask)) {}
  ~ScopedUmask() { umask(before_); }

 private:
  mode_t before_;
};

mode_t ModeOf(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(WriteLog, WhatItMakesIsOpenToOwnerAndGroupWhateverTheUmask) {
  RootedPlatform platform("/qevoPay/log");
  platform.SetNow(At(2024, 3, 5));
  const ScopedUmask umask(077);

  WriteLog("line\n");

  const fs::path root = platform.LogRoot();
  EXPECT_EQ(ModeOf(root.parent_path()), 0770u);
  EXPECT_EQ(ModeOf(root), 0770u);
  EXPECT_EQ(ModeOf(root / "202403"), 0770u);
  EXPECT_EQ(ModeOf(root / "202403" / "20240305.log"), 0660u);
}

TEST(WriteLog, AMonthFolderBelowASetgidRootKeepsTheSetgidBit) {
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5));
  const fs::path root = platform.LogRoot();
  fs::create_directories(root);
  ASSERT_EQ(chmod(root.c_str(), 02770), 0);
  const ScopedUmask umask(022);

  WriteLog("line\n");

  EXPECT_EQ(ModeOf(root / "202403"), 02770u);
  EXPECT_EQ(ModeOf(root / "202403" / "20240305.log"), 0660u);
}

TEST(WriteLog, WhatWasThereKeepsItsMode) {
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5));
  const fs::path folder = MakeDayFileWithOldLine(platform);
  ASSERT_EQ(chmod(folder.c_str(), 0750), 0);
  ASSERT_EQ(chmod((folder / "20240305.log").c_str(), 0600), 0);

  WriteLog("second\n");

  EXPECT_EQ(ReadFile(folder / "20240305.log"), "old line\nsecond\n");
  EXPECT_EQ(ModeOf(folder), 0750u);
  EXPECT_EQ(ModeOf(folder / "20240305.log"), 0600u);
}

// Without /proc (a chroot, a sandbox) the folders the log makes still get their mode: a call in
// a mount namespace where /proc is an empty folder, made by a user that is not root (whose
// reading of a folder its umask closed is refused, as root's is not).
struct HiddenProcCase {
  const char* name;
  mode_t mask;
  bool setgid_root;
  const char* modes;
};

const HiddenProcCase kHiddenProcCases[] = {
    {"Umask022", 022, false, "root 770, month 770, day file 660, line\n"},
    {"Umask077", 077, false, "root 770, month 770, day file 660, line\n"},
    {"Umask0477NoReadingOfWhatItMakes", 0477, false, "root 770, month 770, day file 660, line\n"},
    {"SetgidRootUmask077", 077, true, "root 2770, month 2770, day file 660, line\n"},
};

void PrintTo(const HiddenProcCase& hidden, std::ostream* out) { *out << hidden.name; }

class HiddenProcTest : public ::testing::TestWithParam<HiddenProcCase> {};

std::string ModesOf(const fs::path& root) {
  struct stat status[3];
  const fs::path paths[] = {root, root / "202403", root / "202403" / "20240305.log"};
  for (int i = 0; i < 3; ++i) {
    if (stat(paths[i].c_str(), &status[i]) != 0) return paths[i].string() + " missing";
  }
  char modes[96];
  snprintf(modes, sizeof modes, "root %o, month %o, day file %o, ", status[0].st_mode & 07777,
           status[1].st_mode & 07777, status[2].st_mode & 07777);
  return modes + ReadFile(paths[2]);
}

TEST_P(HiddenProcTest, MadeFoldersGetTheirModeWithoutProc) {
  const HiddenProcCase& hidden = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "hiding /proc in a mount namespace needs root";
  const uid_t user = FreeUserId();
  ASSERT_NE(user, 0u) << "no free user id";
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5));
  const fs::path root = platform.LogRoot();
  ASSERT_EQ(chown(root.parent_path().c_str(), user, user), 0);
  if (hidden.setgid_root) {
    fs::create_directories(root);
    ASSERT_EQ(chown(root.c_str(), user, user), 0);
    ASSERT_EQ(chmod(root.c_str(), 02770), 0);
  }

  const ForkedCall call = RunForked(true, [&]() -> std::string {
    if (mount("qevopay-no-proc", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "size=16k,mode=0555") != 0) {
      return std::string("hiding /proc: ") + strerror(errno);
    }
    if (access("/proc/self/fd", F_OK) == 0) return "/proc is still there";
    const gid_t no_groups[] = {user};
    if (setgroups(0, no_groups) != 0 || setresgid(user, user, user) != 0 ||
        setresuid(user, user, user) != 0) {
      return "cannot act as the test's user";
    }
    umask(hidden.mask);
    WriteLog("line\n");
    return ModesOf(root);
  });

  if (!call.skipped.empty())
    GTEST_SKIP() << "no mount namespace can be made here: " << call.skipped;
  ASSERT_EQ(call.failed, "");
  EXPECT_EQ(call.text, hidden.modes);
}

INSTANTIATE_TEST_SUITE_P(WriteLog, HiddenProcTest, ::testing::ValuesIn(kHiddenProcCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qevopay::testing
