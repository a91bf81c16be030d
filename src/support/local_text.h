// The library's own texts (log formats, failure answers, standard-error lines) stand in the
// source as readable UTF-8 and are converted to GBK once, when the object is made.
#pragma once

#include <string>
#include <string_view>

namespace qevopay {

class LocalText {
 public:
  explicit LocalText(std::string_view utf8);

  const std::string& str() const { return gbk_; }
  const char* c_str() const { return gbk_.c_str(); }

 private:
  std::string gbk_;
};

}  // namespace qevopay
