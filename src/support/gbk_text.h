// The library's own texts (log formats, failure answers, standard-error lines) stand in the
// source as readable UTF-8 and are converted to GBK once, when the object is made. The bytes
// are held inside the object, which owns nothing on the heap and has no destructor to run:
// a text that a call reads while the process exits stays intact.
#pragma once

#include <cstddef>
#include <string_view>

namespace qevopay {

class GbkText {
 public:
  // Room for the longest of the library's texts; GBK is never longer than the UTF-8 it
  // comes from.
  static constexpr std::size_t kCapacity = 192;

  template <std::size_t N>
  explicit GbkText(const char (&utf8)[N]) : GbkText(std::string_view(utf8, N - 1)) {
    static_assert(N <= kCapacity, "GbkText: text too long for its inline storage");
  }

  std::string_view str() const { return std::string_view(gbk_, size_); }
  const char* c_str() const { return gbk_; }

 private:
  explicit GbkText(std::string_view utf8);

  char gbk_[kCapacity] = {};
  std::size_t size_ = 0;
};

}  // namespace qevopay
