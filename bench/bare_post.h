// The floor: one bare libcurl easy POST with a fresh handle, the options a gateway call sets
// and the answer collected into a std::string. What a call of the library costs beyond this is
// the library's own.
#pragma once

#include <string>

namespace qevopay::bench {

// Posts `body` to `url` (http) with URL, one Content-Type header, POSTFIELDS, WRITEFUNCTION,
// POST, VERBOSE (libcurl's own trace on standard error), HEADER, FOLLOWLOCATION, MAXREDIRS 30,
// POSTREDIR 301 and 302, ACCEPT_ENCODING "", TIMEOUT 20 and the protocols http and https:
// the request the library sends, byte for byte. Returns every byte received, or "" when the
// transfer failed.
std::string BarePost(const char* url, const char* body);

}  // namespace qevopay::bench
