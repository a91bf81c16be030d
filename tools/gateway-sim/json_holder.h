// Owners of what cJSON allocates. cJSON's functions are __stdcall on 32-bit Windows, so the
// release calls them instead of holding their addresses as plain function pointers.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

namespace qevopay::gateway_sim {

struct CJsonRelease {
  void operator()(cJSON* tree) const { cJSON_Delete(tree); }
  void operator()(char* printed) const { cJSON_free(printed); }
};

// A parsed or built tree.
using JsonTree = std::unique_ptr<cJSON, CJsonRelease>;
// A text printed by cJSON.
using JsonText = std::unique_ptr<char, CJsonRelease>;

}  // namespace qevopay::gateway_sim
