// The daily log: one file per day in a folder per month below the platform's log root,
// "<root>/yyyymm/yyyymmdd.log", appended to one line at a time, GBK bytes as given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/gbk_text.h"
#include "support/platform.h"

namespace qevopay {

// Appends `line`, up to its first NUL, to the day's file. Every folder level is checked and made,
// top-down, on every call; nothing is cached and no lock is taken. Below the root no link is
// followed and only a regular file of a single name takes the line. On POSIX systems a day file
// it makes is given mode 0660, whatever the umask. A line that cannot be written is lost; the
// first one lost on a day is said on standard error, with the path and why, and so is the
// first one written again after that.
void WriteLog(std::string_view line);

// The month folder ("yyyymm") and the day file's name ("yyyymmdd.log") of the local time `now`.
struct DayFileNames {
  std::string month_folder;
  std::string day_file;
};
DayFileNames DayFileNamesOf(const LocalTime& now);

// Forgets which lost lines were said, as if the process had just started: each test starts
// with nothing said (the fake platform calls it).
void ForgetLostLinesSaid();

// Forms a line from `format` ("[%s] ------ ...\n"): the first "%s" takes a fresh log time
// text, a second one `value` (up to its first NUL). In the value every occurrence of
// `payment_code` (the call's own auth_no, when it has one) of 12 bytes or more stands masked
// where no letter or digit touches it on either side, and every byte below 0x20 and 0x7F
// stands as its JSON escape, so that nothing from a gateway or a caller can start a line of
// its own. A line longer than `area` bytes with its NUL is cut so that it still ends in its
// line feed, without splitting a GBK character.
std::string FormatLogLine(std::size_t area, const GbkText& format, std::string_view value = {},
                          std::string_view payment_code = {});

// A log line: its format ("[%s] ------ ...\n", GBK) and the area it is formed in, which
// belong together: the area is where the line's text is cut.
struct LineSpec {
  const GbkText* format = nullptr;  // nullptr: the line is not written
  std::size_t area = 0;
};

// FormatLogLine with the line's format and area, then WriteLog; nothing where `line` has no
// format.
void WriteLine(const LineSpec& line, std::string_view value = {},
               std::string_view payment_code = {});

// The payment code as it stands in a log line: every byte but the first two and the last four
// becomes "*"; a code of six bytes or fewer becomes all "*".
std::string MaskPaymentCode(std::string_view auth_no);

}  // namespace qevopay
