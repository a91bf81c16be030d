// Owners of what cJSON allocates, so that no way out of a function leaks a tree or a text.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

namespace qevopay {

struct CJsonRelease {
  void operator()(cJSON* tree) const { cJSON_Delete(tree); }
  void operator()(char* printed) const { cJSON_free(printed); }
};

// A parsed or built tree.
using JsonTree = std::unique_ptr<cJSON, CJsonRelease>;
// A text printed by cJSON.
using JsonText = std::unique_ptr<char, CJsonRelease>;

}  // namespace qevopay
