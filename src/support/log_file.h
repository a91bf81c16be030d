// The platform's part of the daily log: the one append of a line to a day file, the making of
// the root's folders and the stored line end. Behind it lie log_file_posix.cc (Linux) and
// log_file_windows.cc (Windows).
#pragma once

#include <string>
#include <string_view>

namespace qevopay {

// What became of one line: written whole into the day file at `path`, or lost at `path` (the
// level or file where it failed) for `reason`, a few plain ASCII words. Paths are written with
// the platform's separators.
struct LogAppendResult {
  bool written = true;
  std::string path;
  std::string reason;
};

// Appends `line` to the file `day_file` of the folder `month_folder` below the folder `root`
// (each of the two names a single level), in one write, each line feed stored as
// kStoredLineEnd. Every missing level is made: those of the root with CreateDirChain, which may
// pass through links (the administrator's choice of where the log lies). Below the root nothing
// is reached through a link and only a regular file of a single name is written: anything else
// there loses the line, without waiting and without writing or making anything elsewhere. A
// line that cannot be written is lost, and the result says where and why.
LogAppendResult AppendToLogFile(const std::string& root, const std::string& month_folder,
                                const std::string& day_file, std::string_view line);

// Makes every missing folder of `path`, top-down, following links on the way: from the first
// level below "/" on POSIX systems, each with mode 0770 whatever the umask (and the setgid bit
// when its parent passed it on); from the first level below the drive ("d:\\") on Windows.
void CreateDirChain(const std::string& path);

// How the log files store a line feed: "\n", or "\r\n" on Windows, as text mode stores it.
extern const std::string_view kStoredLineEnd;

}  // namespace qevopay
