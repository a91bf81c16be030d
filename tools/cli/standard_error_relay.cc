/*
 * Cuts the bytes from a reader into lines, converts each from GBK and hands it to a callback,
 * while the stream buffer passes text to such a callback unconverted.
 */
#include "standard_error_relay.h"

#include <string>

#include "terminal.h"

void RelayGbkLines(const std::function<long(char* buffer, std::size_t size)>& read,
                   ShowBytes show) {
  std::string pending;
  char buffer[4096];
  long got = 0;
  while ((got = read(buffer, sizeof buffer)) > 0) {
    pending.append(buffer, static_cast<std::size_t>(got));
    // Waiting for the line feed keeps a two-byte GBK character split between two reads whole; 0x0A
    // is never its second byte.
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = FromGbk(pending.substr(0, end + 1));
      show(line.data(), line.size());
      pending.erase(0, end + 1);
    }
  }
  const std::string rest = FromGbk(pending);
  show(rest.data(), rest.size());
}

ShowingStreambuf::int_type ShowingStreambuf::overflow(int_type character) {
  if (character == traits_type::eof()) return traits_type::not_eof(character);
  const char byte = traits_type::to_char_type(character);
  show_(&byte, 1);
  return character;
}

std::streamsize ShowingStreambuf::xsputn(const char* text, std::streamsize size) {
  show_(text, static_cast<std::size_t>(size));
  return size;
}
