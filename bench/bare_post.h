// The floor: one bare libcurl easy POST with a fresh handle, the options a gateway call sets
// and the answer collected into a std::string. What a call of the library costs beyond this is
// the library's own.
#pragma once

#include <string>

namespace qevopay::bench {

// Posts `body` to `url` with URL, one Content-Type header, POSTFIELDS, WRITEFUNCTION, POST,
// VERBOSE, HEADER, FOLLOWLOCATION, MAXREDIRS 30 and TIMEOUT 20; returns every byte received,
// or "" when the transfer failed.
std::string BarePost(const char* url, const char* body);

}  // namespace qevopay::bench
