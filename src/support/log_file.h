// The platform's part of the daily log: how levels of a path are separated, and the one append
// of a line to a day file.
#pragma once

#include <string>
#include <string_view>

namespace qevopay {

// "/" on POSIX systems, "\\" on Windows.
extern const char kLogPathSeparator;

// Appends `line` to the file at `path`, made if missing, in one write; each line feed stored as
// kStoredLineEnd. A line that cannot be written is lost.
void AppendToLogFile(const std::string& path, std::string_view line);

}  // namespace qevopay
