// What both platforms' terminals share to show the library's GBK standard-error lines in UTF-8:
// the line relay over the pipe that standard error now feeds, and the stream buffer that takes
// the program's own messages, UTF-8 already, past it.
#pragma once

#include <cstddef>
#include <functional>
#include <streambuf>

// Writes UTF-8 bytes to the standard error the program was started with.
using ShowBytes = void (*)(const char* utf8, std::size_t size);

// Reads with `read` (bytes read, 0 or less at the end) until the pipe ends, shows each whole
// line converted from GBK as it arrives, then what is left.
void RelayGbkLines(const std::function<long(char* buffer, std::size_t size)>& read, ShowBytes show);

// Hands everything written to it to `show` unchanged.
class ShowingStreambuf : public std::streambuf {
 public:
  explicit ShowingStreambuf(ShowBytes show) : show_(show) {}

 protected:
  int_type overflow(int_type character) override;
  std::streamsize xsputn(const char* text, std::streamsize size) override;

 private:
  ShowBytes show_;
};
