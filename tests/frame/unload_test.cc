// Loading and unloading the shared library: the first call sets libcurl's global state up and
// the unload step cleans it up, so the library can be loaded, used and unloaded repeatedly.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/test_gateway.h"

namespace {

using QueryFunction = const char* (*)(const char*, const char*, const char*, const char*,
                                      const char*, const char*, const char*, const char*,
                                      const char*);

TEST(LibraryFrame, LoadsCallsAndUnloadsRepeatedly) {
  qevopay::testing::TestGateway gateway;
  gateway.SetHandler([](const qevopay::testing::RecordedRequest&, int) {
    return qevopay::testing::Reply::Json(R"({"return_code":"01","return_msg":"ok"})");
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    void* library = dlopen(QEVOPAY_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto query = reinterpret_cast<QueryFunction>(dlsym(library, "Query"));
    ASSERT_NE(query, nullptr);
    const std::string answer(query("M1", "T1", "trace", "20261222101010", nullptr, nullptr,
                                   "order-1", "token", gateway.base_address().c_str()));
    EXPECT_EQ(answer, R"({"return_code":"01","return_msg":"ok"})");
    // The library's internal symbols stay hidden.
    EXPECT_EQ(
        dlsym(library,
              "_ZN7qevopay11RunOperationERKNS_20OperationDescriptionERKNS_15OperationValuesE"),
        nullptr);
    EXPECT_EQ(dlclose(library), 0);
  }
  EXPECT_EQ(gateway.request_count(), 3);
}

}  // namespace
