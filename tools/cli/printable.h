// Texts that came from outside (answers, QR codes, log lines) made safe to print: a gateway or
// another local user must not be able to drive the terminal with control sequences.
#pragma once

#include <string>
#include <string_view>

// The UTF-8 text with every C0 control, DEL, C1 control (U+0080 to U+009F) and format
// character (general category Cf: the bidirectional controls such as U+202E, the zero-width
// characters, U+FEFF, ...) written as its JSON escape: ESC becomes \u001b, CSI \u009b, a line
// feed \u000a, U+202E \u202e, U+E0041 \udb40\udc41.
std::string Printable(std::string_view utf8);

// The same for a text laid out by cJSON_Print, whose line feeds and tabs are its layout: they
// stay, the other controls and format characters are escaped (cJSON already escapes the C0
// controls inside strings).
std::string PrintableLayout(std::string_view utf8);
