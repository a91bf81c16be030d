#include <iconv.h>
#include <qrencode.h>

#include <ctime>
#include <iostream>

#include "printable.h"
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

}  // namespace

extern const char kPathSeparator = '/';

// The terminal's texts are UTF-8 already.
std::vector<std::string> StartTerminal(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string ToGbk(const std::string& utf8) { return Convert(utf8, "CP936", "UTF-8"); }
std::string ToUtf8(const std::string& gbk) { return Convert(gbk, "UTF-8", "CP936"); }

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
