// The log's files on POSIX systems: what the library makes is open to its owner and group,
// whatever the umask, and what was there keeps its mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/daily_log.h"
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

}  // namespace
}  // namespace qevopay::testing
