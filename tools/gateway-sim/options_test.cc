// Tests of the command line and the merchant files.
#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;

// The arguments leave out the program name, and the error is compared whole, not as a part of the
// message.
struct OptionCase {
  std::vector<const char*> arguments;
  const char* error;  // "" when the command line is good
};

// Runs each command line through ParseOptions and compares its error; a good line must leave the
// error empty.
TEST(GatewaySimOptions, ParsesAndRefusesCommandLines) {
  const std::vector<OptionCase> cases = {
      {{"--merchant", "M1:t1", "--port", "0", "--host=127.0.0.1"}, ""},
      {{"--merchant=M1:a:b", "--prepay-paid-after", "0", "--hold-seconds", "25", "--quiet"}, ""},
      {{"--merchant", "M1:t1", "--bogus"}, "unknown option --bogus"},
      {{"--merchant", "M1:t1", "--port"}, "option --port needs a value"},
      {{"--merchant", "M1:t1", "--port", "70000"},
       "--port takes a number from 0 to 65535, not \"70000\""},
      {{"--merchant", "M1:t1", "--port", "8o"},
       "--port takes a number from 0 to 65535, not \"8o\""},
      {{"--merchant", "M1"}, "--merchant takes MERCHANT_NO:TOKEN"},
      {{"--merchant", "M1:"}, "--merchant takes MERCHANT_NO:TOKEN"},
      {{"--merchant", "M1:secret1", "--merchant", "M1:secret2"}, "merchant M1 is given twice"},
      {{}, "no merchant: give --merchant NO:TOKEN or --merchant-file PATH"},
      // The usage and the version need no merchant.
      {{"/?"}, ""},
      {{"-h"}, ""},
      {{"--version"}, ""},
      {{"--merchant-file", "/nonexistent/merchants"},
       "cannot read merchant file /nonexistent/merchants"},
  };
  for (const OptionCase& c : cases) {
    // ParseOptions starts reading at index 1, so a program name has to fill index 0.
    std::vector<const char*> argv = {"qevopay-gateway"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ParsedOptions parsed = ParseOptions(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.error, c.error) << (c.arguments.empty() ? "" : c.arguments.back());
    // The repeated merchant is given with the tokens secret1 and secret2, so this would catch a
    // message that quotes either one.
    EXPECT_EQ(parsed.error.find("secret"), std::string::npos);
  }
  // The table looks at errors only; this checks where the value was split, with the colon kept
  // inside the token.
  const char* token_with_colon[] = {"x", "--merchant=M1:a:b"};
  ParsedOptions parsed = ParseOptions(2, token_with_colon);
  ASSERT_EQ(parsed.options.merchants.size(), 1u);
  EXPECT_EQ(parsed.options.merchants[0].access_token, "a:b");
}

TEST(GatewaySimOptions, ReadsMerchantFiles) {
  const std::string path = ::testing::TempDir() + "gateway_sim_merchants.txt";
  // One file covers a comment, an empty line, leading blanks, a tab as separator and trailing
  // blanks before a CRLF ending. The temporary stream closes at the end of the statement, so the
  // text is on file before it is read.
  std::ofstream(path) << "# merchants\n\nM1 tok-one\n  M2\ttok-two  \r\n";
  std::vector<Merchant> merchants;
  EXPECT_EQ(ReadMerchantFile(path, merchants), "");
  ASSERT_EQ(merchants.size(), 2u);
  EXPECT_EQ(merchants[1].merchant_no, "M2");
  EXPECT_EQ(merchants[1].access_token, "tok-two");
  std::ofstream(path) << "M1 tok-one\nM3\n";
  EXPECT_EQ(ReadMerchantFile(path, merchants), path + ":2: expected \"MERCHANT_NO TOKEN\"");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qevopay::gateway_sim
