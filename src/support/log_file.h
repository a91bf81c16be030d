// The platform's part of the daily log: the one append of a line to a day file.
#pragma once

#include <string>
#include <string_view>

namespace qevopay {

// Appends `line` to the file `day_file` of the folder `month_folder` below the folder `root`
// (each of the two names a single level), in one write, each line feed stored as
// kStoredLineEnd. Every missing level is made: those of the root with CreateDirChain, which may
// pass through links (the administrator's choice of where the log lies). Below the root nothing
// is reached through a link and only a regular file of a single name is written: anything else
// there loses the line, without waiting and without writing or making anything elsewhere. A
// line that cannot be written is lost.
void AppendToLogFile(const std::string& root, const std::string& month_folder,
                     const std::string& day_file, std::string_view line);

}  // namespace qevopay
