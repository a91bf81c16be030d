/*
 * Takes the place of the process's platform during a test, feeding scripted values to the code
 * under test and keeping records the test reads back. The clock reading, the GUID queue and the
 * records share mutex_, so calls may come from several threads. Now and NewGuid turn to
 * DefaultPlatform when nothing is scripted. LogLines reads the log back from the files on disk,
 * and LogMessages works on its result.
 */
#include "testing/fake_platform.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/daily_log.h"
#include "support/log_file.h"
#include "support/text_conversion.h"

namespace qevopay::testing {
namespace {

// A new folder of its own below the system's temporary folder.
std::filesystem::path MakeScratchFolder() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qevopay-test-" + std::to_string(random()));
    std::error_code error;
    // create_directory returns false for a folder that already exists, so two tests never share
    // one; another number is tried instead.
    if (std::filesystem::create_directory(folder, error)) return folder;
  }
  throw std::runtime_error("no scratch folder could be made");
}

}  // namespace

// Only the parent folder is made here. The log folder inside it does not exist yet, which LogLines
// has to allow for.
FakePlatform::FakePlatform() : log_root_((MakeScratchFolder() / "log").string()) {
  SetPlatform(this);
  ForgetLostLinesSaid();
}

FakePlatform::~FakePlatform() {
  // Uninstalled before the members are destroyed, so that later platform calls do not reach a dead
  // object.
  SetPlatform(nullptr);
  std::error_code ignored;
  // The error_code overload reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(std::filesystem::path(log_root_).parent_path(), ignored);
}

LocalTime FakePlatform::Now() {
  {
    // The inner block releases the lock before the default platform is called.
    std::lock_guard<std::mutex> lock(mutex_);
    if (now_) return *now_;
  }
  return DefaultPlatform().Now();
}

void FakePlatform::Pause(int milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  pauses_.push_back(milliseconds);
}

bool FakePlatform::NewGuid(Guid* guid) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!guids_.empty()) {
      const std::optional<Guid> next = guids_.front();
      guids_.pop_front();
      // A queued nullopt is used up by one call and leaves *guid untouched. With A and then
      // nullopt queued, the first call gives A, the second fails and the third asks the real
      // generator.
      if (!next) return false;
      *guid = *next;
      return true;
    }
  }
  return DefaultPlatform().NewGuid(guid);
}

void FakePlatform::WriteStandardError(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stores a copy, since the view's bytes may be gone after the call.
  standard_error_lines_.emplace_back(line);
}

void FakePlatform::CurlGlobalInit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++curl_global_init_calls_;
  }
  // Counted but still passed on, because real transfers need curl initialized.
  DefaultPlatform().CurlGlobalInit();
}

void FakePlatform::SetNow(const LocalTime& now) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ = now;
}

void FakePlatform::QueueGuid(std::optional<Guid> guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  guids_.push_back(guid);
}

std::vector<int> FakePlatform::pauses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pauses_;
}

std::vector<std::string> FakePlatform::standard_error_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return standard_error_lines_;
}

int FakePlatform::curl_global_init_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return curl_global_init_calls_;
}

std::vector<std::string> FakePlatform::LogLines() const {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (!std::filesystem::exists(log_root_, error)) return {};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(log_root_, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no set order; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    // Binary mode keeps the stored bytes as they are, so the search for kStoredLineEnd sees what
    // was written.
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With a one-byte end E, "aEbE" gives "a" (start 0 to 2) and "b" (start 2 to 4), then stops at
    // size 4 without adding an empty line.
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find(kStoredLineEnd, start);
      if (end == std::string::npos) {
        // A last line without its end is still returned.
        lines.push_back(text.substr(start));
        break;
      }
      lines.push_back(text.substr(start, end - start));
      start = end + kStoredLineEnd.size();
    }
  }
  return lines;
}

std::vector<std::string> FakePlatform::LogMessages() const {
  // Static, so the pattern is compiled once. The opening it matches is 33 characters long, and the
  // rest of the line is the message.
  static const std::regex kOpening(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] ------ )");
  std::vector<std::string> messages;
  for (const std::string& line : LogLines()) {
    std::smatch match;
    if (std::regex_search(line, match, kOpening)) {
      messages.push_back(line.substr(match.length(0)));
    } else {
      messages.push_back(line);
    }
  }
  return messages;
}

std::string Gbk(std::string_view utf8) { return Utf8ToGbk(utf8); }
std::string Utf8(std::string_view gbk) { return GbkToUtf8(gbk); }

}  // namespace qevopay::testing
