// The shared log folder against its own members: two cashier users of one group and a user
// outside it write below a root that is setgid to the group, as the Debian package makes it.
// Whatever a member puts at the next day file or month folder (a link, a second name of a file,
// a FIFO), another member's call, or root's, answers at once, writes nowhere else and loses the
// line. Needs root, to act as the users: each call runs in a child process with their ids.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "support/daily_log.h"
#include "support/log_test_support.h"
#include "testing/fake_platform.h"

namespace qevopay::testing {
namespace {

namespace fs = std::filesystem;

struct User {
  uid_t uid;
  gid_t gid;
  bool in_log_group;
};

// Ids no account of this machine uses, so that the test's users are its own and nothing of the
// machine's accounts changes: the log's group at `first`, the users and their own groups after.
gid_t FreeIdRange(int count) {
  for (id_t first = 61000; first < 65000; first += 16) {
    bool free = true;
    for (id_t id = first; id < first + static_cast<id_t>(count) && free; ++id) {
      free = getpwuid(id) == nullptr && getgrgid(id) == nullptr;
    }
    if (free) return first;
  }
  return 0;
}

// How a call made as another user ended.
struct ChildCall {
  bool finished;
  std::chrono::milliseconds took;
};

// Runs `call` in a child process as `user` (root when null) under `mask`. A child that has not
// ended after five seconds is killed: the call hung.
ChildCall RunAs(const User* user, mode_t mask, const gid_t log_group,
                const std::function<void()>& call) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (user != nullptr) {
      const gid_t groups[] = {log_group};
      if (setgroups(user->in_log_group ? 1 : 0, groups) != 0 ||
          setresgid(user->gid, user->gid, user->gid) != 0 ||
          setresuid(user->uid, user->uid, user->uid) != 0) {
        _exit(2);
      }
    }
    umask(mask);
    call();
    _exit(0);
  }
  int status = 0;
  for (int round = 0; round < 500; ++round) {
    if (waitpid(child, &status, WNOHANG) == child) {
      return {WIFEXITED(status) && WEXITSTATUS(status) == 0,
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return {false, std::chrono::milliseconds(5000)};
}

mode_t ModeOf(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// What a test sees of a file or folder: its kind and contents, to find it unchanged.
std::string Snapshot(const fs::path& path) {
  const auto status = fs::symlink_status(path);
  if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
  if (!fs::exists(status)) return "missing";
  if (fs::is_directory(status)) {
    std::string names = "folder:";
    for (const auto& entry : fs::directory_iterator(path)) {
      names += entry.path().filename().string() + ",";
    }
    return names;
  }
  return "file:" + ReadFile(path);
}

// The machine of the tests: below the fake platform's folder a log root root:group 2770, a home
// of the second cashier (0700, with a start-up file and a folder) and a folder only root enters.
class LogFolderMembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    const gid_t first_id = FreeIdRange(4);
    ASSERT_NE(first_id, 0u) << "no free user and group ids";
    group_ = first_id;
    first_ = {first_id + 1, first_id + 1, true};
    second_ = {first_id + 2, first_id + 2, true};
    outsider_ = {first_id + 3, first_id + 3, false};

    base_ = fs::path(platform_.LogRoot()).parent_path();
    root_ = platform_.LogRoot();
    home_ = base_ / "home-second";
    root_only_ = base_ / "root-only";
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    fs::create_directories(root_);
    ASSERT_EQ(chown(root_.c_str(), 0, group_), 0);
    ASSERT_EQ(chmod(root_.c_str(), 02770), 0);

    fs::create_directories(home_ / "documents");
    std::ofstream(home_ / ".bashrc") << "# the second cashier's shell\n";
    for (const fs::path& owned : {home_, home_ / "documents", home_ / ".bashrc"}) {
      ASSERT_EQ(chown(owned.c_str(), second_.uid, second_.gid), 0);
    }
    ASSERT_EQ(chmod(home_.c_str(), 0700), 0);
    fs::create_directories(root_only_ / "folder");
    std::ofstream(root_only_ / "secret") << "root's own\n";
    ASSERT_EQ(chmod(root_only_.c_str(), 0700), 0);
    ASSERT_EQ(chmod((root_only_ / "secret").c_str(), 0600), 0);
  }

  // WriteLog of `line` on `day` as `user` (root when null) under `mask`.
  ChildCall Write(const User* user, mode_t mask, const LocalTime& day, const std::string& line) {
    platform_.SetNow(day);
    return RunAs(user, mask, group_, [&] { WriteLog(line); });
  }

  FakePlatform platform_;
  gid_t group_ = 0;
  User first_{}, second_{}, outsider_{};
  fs::path base_, root_, home_, root_only_;
};

// A FIFO without a reader would hold an opening writer; one with a reader would take the line.
enum class Trap { kSymbolicLink, kHardLink, kFifo, kFifoWithReader };
enum class Level { kDayFile, kMonthFolder };

struct TrapCase {
  const char* name;
  Level level;
  Trap trap;
  // The link's target below the test's folder; empty for the FIFO.
  const char* target;
  bool root_writes;
};

// The next day file is 202403/20240305.log (its month folder made the day before by the first
// cashier); the next month folder is 202404. Hard links to files of others are made as root:
// the kernel's protected_hardlinks keeps members from making them, a machine without it would not.
const TrapCase kTrapCases[] = {
    {"DayFileLinkToTheOtherMembersFile", Level::kDayFile, Trap::kSymbolicLink,
     "home-second/.bashrc", false},
    {"DayFileLinkToARootOnlyFile", Level::kDayFile, Trap::kSymbolicLink, "root-only/secret", true},
    {"DayFileDanglingLink", Level::kDayFile, Trap::kSymbolicLink, "home-second/made.log", false},
    {"DayFileHardLinkToTheOtherMembersFile", Level::kDayFile, Trap::kHardLink,
     "home-second/.bashrc", false},
    {"DayFileHardLinkToARootOnlyFile", Level::kDayFile, Trap::kHardLink, "root-only/secret", true},
    {"DayFileFifo", Level::kDayFile, Trap::kFifo, "", false},
    {"RootWritesDayFileFifo", Level::kDayFile, Trap::kFifo, "", true},
    {"DayFileFifoWithAReader", Level::kDayFile, Trap::kFifoWithReader, "", false},
    {"MonthFolderLinkToAFolderInAHome", Level::kMonthFolder, Trap::kSymbolicLink,
     "home-second/documents", false},
    {"MonthFolderLinkToARootOnlyFolder", Level::kMonthFolder, Trap::kSymbolicLink,
     "root-only/folder", true},
    {"MonthFolderDanglingLink", Level::kMonthFolder, Trap::kSymbolicLink, "home-second/month",
     false},
};

void PrintTo(const TrapCase& trap, std::ostream* out) { *out << trap.name; }

class LogFolderTrapTest : public LogFolderMembersTest,
                          public ::testing::WithParamInterface<TrapCase> {};

TEST_P(LogFolderTrapTest, TheCallAnswersAtOnceAndWritesNowhereElse) {
  const TrapCase& trap = GetParam();
  ASSERT_TRUE(Write(&first_, 022, At(2024, 3, 4), "yesterday\n").finished);
  const fs::path at =
      trap.level == Level::kDayFile ? root_ / "202403" / "20240305.log" : root_ / "202404";
  const LocalTime day = trap.level == Level::kDayFile ? At(2024, 3, 5) : At(2024, 4, 1);
  const fs::path target = base_ / trap.target;
  const bool fifo = trap.trap == Trap::kFifo || trap.trap == Trap::kFifoWithReader;
  int reader = -1;
  switch (trap.trap) {
    case Trap::kSymbolicLink:
      fs::create_symlink(target, at);
      ASSERT_EQ(lchown(at.c_str(), first_.uid, group_), 0);
      break;
    case Trap::kHardLink:
      fs::create_hard_link(target, at);
      break;
    case Trap::kFifo:
    case Trap::kFifoWithReader:
      ASSERT_EQ(mkfifo(at.c_str(), 0660), 0);
      ASSERT_EQ(chown(at.c_str(), first_.uid, group_), 0);
      ASSERT_EQ(chmod(at.c_str(), 0660), 0);
      if (trap.trap == Trap::kFifoWithReader) {
        reader = open(at.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
      }
      break;
  }
  const std::string target_before = Snapshot(target);
  const std::string trap_before = Snapshot(fifo ? root_ : at);

  const ChildCall call = Write(trap.root_writes ? nullptr : &second_, 022, day, "payment\n");

  EXPECT_TRUE(call.finished) << "the call hung";
  EXPECT_LT(call.took.count(), 2000);
  EXPECT_EQ(Snapshot(target), target_before);
  EXPECT_EQ(Snapshot(fifo ? root_ : at), trap_before);
  EXPECT_EQ(ReadFile(root_ / "202403" / "20240304.log"), "yesterday\n");
  if (fifo) {
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(at)));
  }
  if (reader >= 0) {
    char taken[64];
    EXPECT_LE(read(reader, taken, sizeof taken), 0) << "the line went into the FIFO";
    close(reader);
  }
}

INSTANTIATE_TEST_SUITE_P(Members, LogFolderTrapTest, ::testing::ValuesIn(kTrapCases),
                         [](const auto& info) { return std::string(info.param.name); });

class LogFolderUmaskTest : public LogFolderMembersTest,
                           public ::testing::WithParamInterface<mode_t> {};

TEST_P(LogFolderUmaskTest, FoldersAre2770FilesAre0660AndEveryMembersLinesAreKept) {
  const mode_t mask = GetParam();

  ASSERT_TRUE(Write(&first_, mask, At(2024, 3, 5), "first cashier\n").finished);
  ASSERT_TRUE(Write(&second_, mask, At(2024, 3, 5), "second cashier\n").finished);
  ASSERT_TRUE(Write(&outsider_, mask, At(2024, 3, 5), "outsider\n").finished);

  const fs::path month = root_ / "202403";
  const fs::path file = month / "20240305.log";
  EXPECT_EQ(ModeOf(month), 02770u);
  EXPECT_EQ(ModeOf(file), 0660u);
  struct stat status;
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, first_.uid);
  EXPECT_EQ(status.st_gid, group_);
  EXPECT_EQ(ReadFile(file), "first cashier\nsecond cashier\n");
}

INSTANTIATE_TEST_SUITE_P(Members, LogFolderUmaskTest,
                         ::testing::Values(0000, 0022, 0077, 0277, 0400, 0477, 0777),
                         [](const auto& info) {
                           char name[16];
                           snprintf(name, sizeof name, "Umask%04o", info.param);
                           return std::string(name);
                         });

}  // namespace
}  // namespace qevopay::testing
