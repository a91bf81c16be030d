// The dynamic symbol table of libqevopay.so, read with nm: the eight and nothing else. (The
// Windows build reads its DLL's export table with objdump, in tests/windows.)
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "qevopay.h"

namespace {

TEST(ExportsTest, LibraryExportsExactlyTheEightFunctions) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&BarcodePay), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::string library = info.dli_fname;
  ASSERT_NE(library.find("libqevopay.so"), std::string::npos) << library;

  FILE* listing = popen(("nm -D --defined-only '" + library + "' 2>&1").c_str(), "r");
  ASSERT_NE(listing, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, listing) != nullptr) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    names.insert(text.substr(text.find_last_of(' ') + 1));
  }
  ASSERT_EQ(pclose(listing), 0);

  EXPECT_EQ(names, (std::set<std::string>{"BarcodePay", "CancelPay", "ClosePay", "PayService",
                                          "PrePay", "PrepayService", "Query", "Refund"}));
}

}  // namespace
