// Helpers of the log's tests: file contents, and a platform whose log root lies where a test
// wants it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/platform.h"
#include "testing/fake_platform.h"

namespace qevopay::testing {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the day file of 2024-03-05 ("202403/20240305.log") below the platform's log root,
// holding "old line\n"; returns its folder.
inline std::filesystem::path MakeDayFileWithOldLine(Platform& platform) {
  const std::filesystem::path folder = std::filesystem::path(platform.LogRoot()) / "202403";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "20240305.log", std::ios::binary) << "old line\n";
  return folder;
}

// A fake platform whose log root lies at a path of the test's choosing below the fake's own
// folder (removed with it), written with the platform's own separators.
class RootedPlatform : public FakePlatform {
 public:
  explicit RootedPlatform(const std::string& below) {
    root_ = (std::filesystem::path(FakePlatform::LogRoot()).parent_path() /
             std::filesystem::path(below).relative_path())
                .make_preferred()
                .string();
  }
  const std::string& LogRoot() override { return root_; }
  std::filesystem::path base() const { return std::filesystem::path(root_).parent_path(); }

 private:
  std::string root_;
};

}  // namespace qevopay::testing
