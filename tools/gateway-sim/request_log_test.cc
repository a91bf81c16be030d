// What the simulator writes about requests: request lines with controls escaped and the
// amount named, the JSON records of --request-log with the payment code masked and no
// access_token, and the paths --request-log refuses to write.
#include "request_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "options.h"
#include "test_support.h"
#include "testing/child_process.h"

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;
using qevopay::testing::ChildProcess;
using qevopay::testing::Finished;

TEST(GatewaySimRequestLog, EscapesControlsAndKeepsOtherText) {
  // "\xc2\x9b" is cut off from "2J" because a hex escape takes every hex digit that follows and
  // would swallow the 2. U+00A0 is the first code point above the escaped range, so it marks the
  // upper edge.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b]0;PWNED\x07\x1b[2J", R"(\u001b]0;PWNED\u0007\u001b[2J)"},
      {"a\nb\r\tc", R"(a\u000ab\u000d\u0009c)"},
      {"\x7f", R"(\u007f)"},
      {"\xc2\x9b"
       "2J \xc2\x80\xc2\x9f",
       R"(\u009b2J \u0080\u009f)"},
      {"订单 é \xc2\xa0", "订单 é \xc2\xa0"},  // printable UTF-8, U+00A0 included
      {"\xb9\xfb \xc2", "\xb9\xfb \xc2"},      // GBK bytes and a lone lead byte kept
      {"\\u001b", "\\u001b"},                  // already escaped text stays as it is
  };
  // The escaped form labels a failure, which keeps the raw control bytes of the input out of that
  // label.
  for (const auto& [text, escaped] : cases) EXPECT_EQ(EscapeControls(text), escaped) << escaped;
}

TEST(GatewaySimRequestLog, LinesAndRecordsShowWhatWasSentSafely) {
  Gateway gateway(OneMerchant());
  // The trace carries both kinds of control: ESC as a single byte and U+009B as two bytes of
  // UTF-8.
  Members members = BarcodeMembers("T\x1b[2J\xc2\x9b", "280000000000001234");
  members.emplace_back("access_token", kToken);  // a careless caller's extra member, not signed
  Reply paid = gateway.Handle(kBarcodePath, SignedBody(kBarcodePath, members));
  // Of the 18 digits the first two and the last four stay, with 12 stars between them.
  EXPECT_EQ(paid.summary, R"(barcodepay merchant_no=M1001 terminal_trace=T\u001b[2J\u009b )"
                          "total_fee=100 auth_no=28************1234 -> 01/01 支付成功");

  // Seven digits leave one star: 28, *, 2345. The JSON escape in "x" stands for a real control
  // character, which has to come out escaped again. The request is refused for its missing
  // pay_ver, yet its members are still recorded.
  Reply refused = gateway.Handle(kBarcodePath, R"({"auth_no":"2812345","x":"\u009b"})");
  EXPECT_EQ(refused.record, R"({"path":"/qevo/pay/110/barcodepay","members":)"
                            R"({"auth_no":"28*2345","x":"\u009b"},"status":200,)"
                            R"("reply":"02 缺少参数:pay_ver"})");

  Reply served = gateway.Handle(
      kBarcodePath, SignedBody(kBarcodePath, BarcodeMembers("T2", "280000000000001234")));
  // Parsing the record shows that it is valid JSON, and lets members be checked without relying on
  // their order.
  cJSON* record = cJSON_Parse(served.record.c_str());
  ASSERT_NE(record, nullptr) << served.record;
  const cJSON* listed = cJSON_GetObjectItemCaseSensitive(record, "members");
  auto member = [&](const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(listed, key);
    return cJSON_IsString(item) ? std::string(item->valuestring) : "<none>";
  };
  EXPECT_EQ(member("auth_no"), "28************1234");
  EXPECT_EQ(member("total_fee"), "100");
  EXPECT_EQ(member("terminal_trace"), "T2");
  // The signature is not masked; 32 is the length of an MD5 digest in hex.
  EXPECT_EQ(member("key_sign").size(), 32u);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(record, "status")->valueint, 200);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(record, "reply")->valuestring, "01/01 支付成功");
  // The strings read above belong to this tree, so it is freed only after the last of them.
  cJSON_Delete(record);
  // `paid` is the request that carried the extra access_token member, so its record is the one to
  // search.
  EXPECT_EQ(paid.record.find(kToken), std::string::npos) << paid.record;
}

// Each line names the amount a request carries: what was charged, asked for or refunded.
TEST(GatewaySimRequestLog, LinesNameTheAmount) {
  Gateway gateway(OneMerchant());
  Members payment = BarcodeMembers("F1", "280000000000001234");
  // Index 7 is total_fee in the list BarcodeMembers builds; if that order changes, the summary
  // expected below no longer matches.
  payment[7].second = "4321";
  const Reply paid = gateway.Handle(kBarcodePath, SignedBody(kBarcodePath, payment));
  // The refund below names this order, and its 1000 fits within the 4321 paid.
  const std::string order = Field(paid.body, "out_trade_no");
  Members prepayment = {{"pay_ver", "100"},       {"pay_type", "010"},
                        {"service_id", "011"},    {"merchant_no", kMerchant},
                        {"terminal_id", "T01"},   {"terminal_trace", "F2"},
                        {"terminal_time", kTime}, {"total_fee", "250"}};
  Members refund = {{"pay_ver", "110"},         {"pay_type", "000"},    {"service_id", "030"},
                    {"merchant_no", kMerchant}, {"terminal_id", "T01"}, {"terminal_trace", "F3"},
                    {"terminal_time", kTime},   {"refund_fee", "1000"}, {"out_trade_no", order}};
  // The three amounts differ, so a line showing another request's amount would fail.
  EXPECT_EQ(paid.summary,
            "barcodepay merchant_no=M1001 terminal_trace=F1 total_fee=4321 "
            "auth_no=28************1234 -> 01/01 支付成功");
  EXPECT_EQ(gateway.Handle(kPrePayPath, SignedBody(kPrePayPath, prepayment)).summary,
            "prepay merchant_no=M1001 terminal_trace=F2 total_fee=250 -> 01/01 预支付成功");
  EXPECT_EQ(gateway.Handle(kRefundPath, SignedBody(kRefundPath, refund)).summary,
            "refund merchant_no=M1001 terminal_trace=F3 refund_fee=1000 -> 01/01 退款成功");
  // F4 is the query's own trace and F1 that of the payment it asks for. A query carries no amount,
  // so its line names none, although the order has one.
  EXPECT_EQ(gateway.Handle(kQueryPath, SignedBody(kQueryPath, QueryMembers("F4", "F1"))).summary,
            "query merchant_no=M1001 terminal_trace=F4 -> 01/01 查询成功");
}

TEST(GatewaySimRequestLog, RefusesAMissingOrUnwritableFile) {
  // The two forms reach different checks in ParseOptions: the first has no next argument, the
  // second has an empty value. Both must give the same message.
  for (const char* argument : {"--request-log", "--request-log="}) {
    const char* argv[] = {"qevopay-gateway", "--merchant", "M1:t1", argument};
    EXPECT_EQ(ParseOptions(4, argv).error, "option --request-log needs a value") << argument;
  }
  // The folder does not exist, so the log cannot be created whatever rights the test runs with.
  ChildProcess program(QEVOPAY_GATEWAY_EXE, {"--port", "0", "--merchant", "M1:secret",
                                             "--request-log", "/nonexistent/requests.jsonl"});
  ASSERT_TRUE(program.started());
  const Finished finished = program.Finish(std::chrono::seconds(10));
  EXPECT_EQ(finished.status, 2);
  // Comparing both streams whole also shows that no address was printed and that the token does
  // not appear.
  EXPECT_EQ(finished.out + finished.err,
            "qevopay-gateway: cannot write request log /nonexistent/requests.jsonl: "
            "No such file or directory\n");
}

// A file that cannot be opened reads as "", so a victim that had vanished would fail the
// comparison too.
std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// What a neighbour may plant at the path of --request-log in a folder that others can write:
// the simulator refuses each before it listens, writes and makes nothing, and never blocks.
TEST(GatewaySimRequestLog, RefusesEveryPathThatIsNotARegularFileOfOneName) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const std::string directory =
      ::testing::TempDir() + "request_log_refused_" + std::to_string(getpid());
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  const std::string victim = directory + "/victim";  // somebody's file, 0600
  const std::string path = directory + "/requests.jsonl";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  };
  // The lambda that opens the FIFO sets this by reference; -1 means that the current case has no
  // reader.
  int reader = -1;  // the FIFO's reader, for the case that has one
  const std::vector<Case> cases = {
      {"a link to another file", [&] { std::filesystem::create_symlink(victim, path); },
       "it is a symbolic link"},
      {"a dangling link", [&] { std::filesystem::create_symlink(directory + "/made-there", path); },
       "it is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a FIFO with a reader",
       [&] {
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         // O_NONBLOCK lets the read end open at once though nobody writes yet. With a reader
         // present, a non-blocking open for writing would succeed, so this case cannot be refused
         // merely because that open fails.
         reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
         // Inside a lambda an ASSERT leaves only the lambda; the test itself goes on.
         ASSERT_GE(reader, 0);
       },
       "it is not a regular file"},
      {"a folder", [&] { std::filesystem::create_directory(path); }, "it is a folder"},
      {"a second name of another file", [&] { std::filesystem::create_hard_link(victim, path); },
       "the file has more than one name (a hard link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This removes what the last case planted. For a link only the link goes, not the file it
    // points to.
    std::filesystem::remove_all(path);
    std::filesystem::remove(directory + "/made-there");
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the program starts.
    std::ofstream(victim) << "export PS1='$ '\n";
    std::filesystem::permissions(
        victim, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    c.plant();
    ChildProcess program(QEVOPAY_GATEWAY_EXE,
                         {"--port", "0", "--merchant", "M1:secret", "--request-log", path});
    ASSERT_TRUE(program.started());
    // The limit matters when a path is wrongly accepted: the program would then go on serving
    // instead of ending.
    const Finished finished = program.Finish(std::chrono::seconds(10));
    EXPECT_EQ(finished.status, 2);
    EXPECT_EQ(finished.out, "");  // it never listened
    EXPECT_EQ(finished.err,
              "qevopay-gateway: cannot write request log " + path + ": " + c.reason + "\n");
    // Both kinds of link lead to this file, so a write through either would show here.
    EXPECT_EQ(Contents(victim), "export PS1='$ '\n");
    EXPECT_FALSE(std::filesystem::exists(directory + "/made-there"));
    if (reader >= 0) {
      char byte;
      // With no writer left, read gives 0, or -1 if nothing can be read yet; a byte written by the
      // program would give 1.
      EXPECT_LE(read(reader, &byte, 1), 0);  // nothing went into the FIFO
      close(reader);
      // Back to -1, so that the next case does not read from or close a descriptor that is already
      // closed.
      reader = -1;
    }
  }
  std::filesystem::remove_all(directory);
}

// A new file holds every member of every request: it is made for its owner alone.
TEST(GatewaySimRequestLog, ANewFileIsMadeForItsOwnerAlone) {
  const std::string path =
      ::testing::TempDir() + "request_log_new_" + std::to_string(getpid()) + ".jsonl";
  // The file has to be absent, since the test is about the mode it is created with.
  std::filesystem::remove(path);
  // The child inherits this umask. Under 022 a file asked for with 0666 would come out as 0644, so
  // 0600 has to come from the program itself.
  const mode_t earlier = umask(022);
  ChildProcess program(QEVOPAY_GATEWAY_EXE,
                       {"--port", "0", "--merchant", "M1:secret", "--request-log", path});
  // The child has its own copy by now, so the test process can have its earlier mask back.
  umask(earlier);
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.ReadLine().rfind("listening on http://127.0.0.1:", 0), 0u);
  program.Signal(SIGTERM);
  const int status = program.Wait();
  // Wait gives the raw wait status; WIFEXITED separates a normal exit from death by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat made {};
  // lstat does not follow links, so a link at this path would be seen as a link.
  ASSERT_EQ(lstat(path.c_str(), &made), 0);
  EXPECT_TRUE(S_ISREG(made.st_mode));
  // The mask 07777 takes in the set-id and sticky bits as well as the permissions.
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  std::filesystem::remove(path);
}

// The program with --request-log, stopped with SIGTERM.
TEST(GatewaySimRequestLog, ProgramAppendsOneRecordPerRequest) {
  const std::string directory = ::testing::TempDir();
  const std::string merchants = directory + "request_log_merchants.txt";
  const std::string log = directory + "request_log.jsonl";
  std::ofstream(merchants) << kMerchant << " " << kToken << "\n";
  // A line from before the start: it would be lost if the program truncated the file instead of
  // appending.
  std::ofstream(log) << "{\"earlier\":1}\n";
  ChildProcess program(QEVOPAY_GATEWAY_EXE,
                       {"--port", "0", "--merchant-file", merchants, "--request-log", log});
  ASSERT_TRUE(program.started());

  int port = -1;
  const std::string prefix = "listening on http://127.0.0.1:";
  const std::string line = program.ReadLine();
  // The size check keeps stoi from getting an empty string, on which it throws.
  if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size()) {
    port = std::stoi(line.substr(prefix.size()));
  }
  // Without a port the requests are skipped but the program is still stopped; the port is asserted
  // only after Wait, so a failure leaves no child running.
  if (port > 0) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    for (const char* trace : {"L1", "L2"}) {
      auto answer = client.Post(
          kBarcodePath, SignedBody(kBarcodePath, BarcodeMembers(trace, "280000000000001234")),
          "application/json");
      EXPECT_TRUE(answer) << trace;
    }
  }
  program.Signal(SIGTERM);
  const int status = program.Wait();
  ASSERT_GT(port, 0) << "the program printed no address";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream records(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(records, line);) lines.push_back(line);
  // One earlier line and two requests make three. The file is read after the program has ended,
  // and the indexing below relies on this count.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"earlier\":1}");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Members are kept in a map sorted by name, which puts auth_no first in the record.
    EXPECT_EQ(lines[i].rfind(R"({"path":"/qevo/pay/110/barcodepay","members":{"auth_no":"28*)", 0),
              0u)
        << lines[i];
    // Line i must hold trace L followed by i, so the records stand in the order of the requests.
    EXPECT_NE(lines[i].find(R"("terminal_trace":"L)" + std::to_string(i) + "\""), std::string::npos)
        << lines[i];
    EXPECT_EQ(lines[i].find(kToken), std::string::npos) << lines[i];
    // These are the 16 digits after the leading 28, which the mask must have broken up.
    EXPECT_EQ(lines[i].find("0000000000001234"), std::string::npos) << lines[i];
  }
  std::remove(merchants.c_str());
  std::remove(log.c_str());
}

}  // namespace
}  // namespace qevopay::gateway_sim
