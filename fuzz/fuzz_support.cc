/*
 * Keeps the log output of a fuzz run in its own temporary folder and hands it back piece by piece.
 * InstallFuzzPlatform must come first: it creates the folder, installs a platform whose log root
 * lies inside it and registers the removal at exit. TakeLogText then returns what was added under
 * that root, remembering an offset per file between calls. The installed platform and the offsets
 * are shared without a lock, so calls belong on one thread.
 */
#include "fuzz_support.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "support/platform.h"

namespace qevopay::fuzzing {
namespace {

class FuzzPlatform final : public ForwardingPlatform {
 public:
  explicit FuzzPlatform(std::string folder) : folder_(std::move(folder)), root_(folder_ + "/log") {}
  const std::string& LogRoot() override { return root_; }
  const std::string& folder() const { return folder_; }

 private:
  // Must stay declared before root_, which is built from it: members are initialised in
  // declaration order.
  const std::string folder_;
  const std::string root_;
};

FuzzPlatform* installed = nullptr;

void RemoveFolder() {
  if (installed == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(installed->folder(), ignored);
}

}  // namespace

void InstallFuzzPlatform() {
  if (installed != nullptr) return;
  std::string pattern = (std::filesystem::temp_directory_path() / "qevopay-fuzz-XXXXXX").string();
  // Replaces the X's in place, so pattern then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  installed = new FuzzPlatform(pattern);
  SetPlatform(installed);
  std::atexit(RemoveFolder);
}

std::string TakeLogText() {
  // Files are emptied rather than removed once they grow: making and removing folders on
  // every input would cost more than the code under test.
  constexpr std::uintmax_t kEmptiedAbove = 1 << 20;
  static std::map<std::filesystem::path, std::uintmax_t> taken;
  std::string text;
  std::error_code error;
  const std::filesystem::path root = installed->LogRoot();
  if (!std::filesystem::exists(root, error)) return text;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes the joined text repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) continue;
    std::uintmax_t& offset = taken[file];
    // A file shorter than its offset was cut since the last call, so it is read from its start.
    if (size < offset) offset = 0;
    if (size > offset) {
      std::ifstream in(file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      std::string added(size - offset, '\0');
      in.read(added.data(), static_cast<std::streamsize>(added.size()));
      added.resize(static_cast<std::size_t>(in.gcount()));
      // Counts the bytes really read, so a short read leaves the rest for the next call.
      offset += added.size();
      text += added;
    }
    if (offset > kEmptiedAbove) {
      std::filesystem::resize_file(file, 0, error);
      offset = 0;
    }
  }
  return text;
}

}  // namespace qevopay::fuzzing
