#include <fcntl.h>
#include <iconv.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "printable.h"
#include "standard_error_relay.h"
#include "terminal.h"

namespace {

// iconv with the library's substitutes: "?" for what the target cannot hold.
std::string Convert(const std::string& text, const char* to, const char* from) {
  iconv_t descriptor = iconv_open(to, from);
  if (descriptor == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out(text.size() * 3 + 4, '\0');
  char* in_pointer = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* out_pointer = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    if (iconv(descriptor, &in_pointer, &in_left, &out_pointer, &out_left) !=
        static_cast<size_t>(-1)) {
      break;
    }
    if (out_left == 0) break;
    *out_pointer++ = '?';
    --out_left;
    ++in_pointer;
    --in_left;
  }
  iconv_close(descriptor);
  out.resize(out.size() - out_left);
  return out;
}

// Standard error as the program was started with it.
int shown_standard_error = -1;
// Reads what the library writes to standard error and shows it in UTF-8.
std::thread standard_error_relay;

void Show(const char* utf8, size_t size) {
  while (size > 0) {
    const ssize_t written = write(shown_standard_error, utf8, size);
    if (written <= 0) return;
    utf8 += written;
    size -= static_cast<size_t>(written);
  }
}

void RelayLines(int pipe) {
  RelayGbkLines([pipe](char* buffer,
                       std::size_t size) { return static_cast<long>(read(pipe, buffer, size)); },
                Show);
  close(pipe);
}

// At exit: closing standard error, the pipe's one writer, lets the relay show the rest and end.
void EndRelay() {
  std::fflush(stderr);
  close(STDERR_FILENO);
  standard_error_relay.join();
}

// The library writes its standard-error lines as GBK bytes (and libcurl's trace as ASCII):
// standard error now feeds a pipe, and a thread shows each line converted, so that a UTF-8
// terminal shows it readably.
void RelayStandardError() {
  const int shown = dup(STDERR_FILENO);
  if (shown < 0) return;
  int ends[2];
  if (pipe(ends) != 0) {
    close(shown);
    return;
  }
  std::fflush(stderr);
  const bool moved = dup2(ends[1], STDERR_FILENO) == STDERR_FILENO;
  close(ends[1]);
  if (!moved) {
    close(ends[0]);
    close(shown);
    return;
  }
  shown_standard_error = shown;
  standard_error_relay = std::thread(RelayLines, ends[0]);
  std::atexit(EndRelay);
  // Never destroyed: std::cerr is flushed after the program's static objects are gone.
  std::cerr.rdbuf(new ShowingStreambuf(Show));
}

}  // namespace

extern const char kPathSeparator = '/';

// The terminal's texts are UTF-8 already.
std::vector<std::string> StartTerminal(int argc, char** argv) {
  RelayStandardError();
  return std::vector<std::string>(argv, argv + argc);
}

// The library's local character set is GBK here.
std::string ToLocal(const std::string& utf8) { return Convert(utf8, "CP936", "UTF-8"); }
std::string FromLocal(const std::string& local) { return FromGbk(local); }
std::string FromGbk(const std::string& gbk) { return Convert(gbk, "UTF-8", "CP936"); }

void ShowQrCode(const std::string& text) {
  std::cout << "QR code: " << Printable(text) << "\n";
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return;
  const int size = code->width;
  const int quiet = 2;
  const auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= size || y >= size) return false;
    return (code->data[y * size + x] & 1) != 0;
  };
  // Two modules per character cell, light on dark terminals: a dark module is a blank.
  for (int y = -quiet; y < size + quiet; y += 2) {
    std::string row;
    for (int x = -quiet; x < size + quiet; ++x) {
      const bool top = !dark(x, y);
      const bool bottom = !dark(x, y + 1);
      row += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    std::cout << row << "\n";
  }
  std::cout.flush();
  QRcode_free(code);
}

std::string LocalTimeText() {
  const time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

// O_NONBLOCK: opening a FIFO without a writer would wait for one; fstat then refuses it.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t limit,
                                           std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  struct stat status {};
  std::optional<std::string> text;
  if (fstat(fd, &status) != 0) {
    *error = std::strerror(errno);
  } else if (S_ISDIR(status.st_mode)) {
    *error = "it is a folder";
  } else if (!S_ISREG(status.st_mode)) {
    *error = "it is not a regular file";
  } else {
    text.emplace(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
      const ssize_t read_now = read(fd, text->data() + got, limit - got);
      if (read_now < 0 && errno == EINTR) continue;
      if (read_now < 0) {
        *error = std::strerror(errno);
        text.reset();
        break;
      }
      if (read_now == 0) break;
      got += static_cast<std::size_t>(read_now);
    }
    if (text) text->resize(got);
  }
  close(fd);
  return text;
}
