// GBK and UTF-8 through glibc's iconv (the local character set is GBK, code page 936).
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/text_conversion.h"

namespace qevopay {
namespace {

constexpr char kLocalCharset[] = "CP936";
constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// One conversion descriptor per thread and direction, so that no call shares state with
// another and none pays for iconv_open.
class Converter {
 public:
  Converter(const char* to, const char* from) : descriptor_(iconv_open(to, from)) {}
  ~Converter() {
    if (usable()) iconv_close(descriptor_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool usable() const { return descriptor_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of [*in, *in + *in_left) as it can into [*out, *out + *out_left).
  // Returns 0, or errno of the first fault (EILSEQ, EINVAL), leaving *in at the fault.
  // GBK and UTF-8 both are stateless: a conversion that reached its input's end leaves no shift
  // state and has no closing sequence to write, so the descriptor is reset only after one that
  // stopped at a fault.
  int Convert(const char** in, size_t* in_left, char** out, size_t* out_left) {
    if (stopped_at_fault_) iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
    char* source = const_cast<char*>(*in);
    const size_t result = iconv(descriptor_, &source, in_left, out, out_left);
    *in = source;
    stopped_at_fault_ = result == static_cast<size_t>(-1);
    return stopped_at_fault_ ? errno : 0;
  }

 private:
  iconv_t descriptor_;
  bool stopped_at_fault_ = false;
};

Converter& GbkToUtf8Converter() {
  thread_local Converter converter("UTF-8", kLocalCharset);
  return converter;
}

Converter& Utf8ToGbkConverter() {
  thread_local Converter converter(kLocalCharset, "UTF-8");
  return converter;
}

std::string_view UpToNul(std::string_view text) {
  const size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Length of the well-formed UTF-8 sequence that starts at text[0], or 0 if none does.
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto in = [&](size_t i, unsigned low, unsigned high) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (lead < 0xF0) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return in(1, low, high) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead < 0xF5) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return in(1, low, high) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

namespace {

bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Where the run of ASCII that starts at `from` ends. Texts are mostly ASCII: the run is read
// eight bytes at a time up to the word that holds a byte with its high bit set.
size_t AsciiRunEnd(std::string_view text, size_t from) {
  size_t at = from;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if ((word & 0x8080808080808080) != 0) break;
  }
  while (at < text.size() && IsAscii(text[at])) ++at;
  return at;
}

// The conversion of one piece that begins and ends on a character boundary, with its faults
// replaced; written at *out.
void ConvertGbkPiece(std::string_view gbk, char** out, size_t* out_left) {
  const char* in = gbk.data();
  size_t in_left = gbk.size();
  Converter& converter = GbkToUtf8Converter();
  while (in_left > 0) {
    if (!converter.usable() || converter.Convert(&in, &in_left, out, out_left) != 0) {
      if (in_left == 0) break;
      if (static_cast<unsigned char>(*in) < 0x80) {
        *(*out)++ = *in;
        --*out_left;
      } else {
        std::memcpy(*out, kReplacementUtf8, 3);
        *out += 3;
        *out_left -= 3;
      }
      ++in;
      --in_left;
    }
  }
}

void ConvertUtf8Piece(std::string_view utf8, char** out_text, size_t* out_left) {
  char*& out = *out_text;
  Converter& converter = Utf8ToGbkConverter();
  size_t position = 0;
  while (position < utf8.size()) {
    size_t run_end = position;
    while (run_end < utf8.size()) {
      const size_t length = Utf8SequenceLength(utf8.substr(run_end));
      if (length == 0) break;
      run_end += length;
    }
    const char* in = utf8.data() + position;
    size_t in_left = run_end - position;
    while (in_left > 0) {
      if (converter.usable() && converter.Convert(&in, &in_left, &out, out_left) == 0) break;
      const size_t length = Utf8SequenceLength(std::string_view(in, in_left));
      const bool ascii = static_cast<unsigned char>(*in) < 0x80;
      *out++ = ascii && !converter.usable() ? *in : '?';
      --*out_left;
      in += length;
      in_left -= length;
    }
    position = run_end;
    if (position < utf8.size()) {
      *out++ = '?';
      --*out_left;
      ++position;
    }
  }
}

// Converts `text` into a result of at most `capacity` bytes: each run of ASCII, which stands
// for itself in both, is copied as it is, and each piece that follows it, up to
// piece_end(text, start), goes through convert_piece.
template <typename PieceEnd, typename ConvertPiece>
std::string ConvertByPieces(std::string_view text, size_t capacity, PieceEnd piece_end,
                            ConvertPiece convert_piece) {
  std::string converted(capacity, '\0');
  char* out = converted.data();
  size_t out_left = converted.size();
  size_t position = 0;
  while (position < text.size()) {
    const size_t ascii_end = AsciiRunEnd(text, position);
    std::memcpy(out, text.data() + position, ascii_end - position);
    out += ascii_end - position;
    out_left -= ascii_end - position;
    if (ascii_end == text.size()) break;
    const size_t end = piece_end(text, ascii_end);
    convert_piece(text.substr(ascii_end, end - ascii_end), &out, &out_left);
    position = end;
  }
  converted.resize(converted.size() - out_left);
  return converted;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  gbk = UpToNul(gbk);
  // A byte below 0x80 on a character boundary is ASCII. The piece ends after the first byte
  // below 0x80 that another such byte follows: whether that byte is a trail or a character,
  // the next character starts right after it.
  const auto piece_end = [](std::string_view text, size_t start) {
    size_t end = start + 1;
    while (end < text.size() && !(IsAscii(text[end - 1]) && IsAscii(text[end]))) ++end;
    return end;
  };
  return ConvertByPieces(gbk, gbk.size() * 3, piece_end, ConvertGbkPiece);
}

std::string Utf8ToGbk(std::string_view utf8) {
  utf8 = UpToNul(utf8);
  // In UTF-8, ASCII is never part of another character: the piece ends at the next one.
  const auto piece_end = [](std::string_view text, size_t start) {
    size_t end = start + 1;
    while (end < text.size() && !IsAscii(text[end])) ++end;
    return end;
  };
  return ConvertByPieces(utf8, utf8.size(), piece_end, ConvertUtf8Piece);
}

std::string Utf8ToOwnGbk(std::string_view utf8) { return Utf8ToGbk(utf8); }

}  // namespace qevopay
