#include "support/transport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "support/curl_global.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

// The bytes that the C++ allocations of an armed thread hold, and their peak: what the
// transport keeps of an answer lies in a std::string, so this is the memory a bound of the
// transport limits. It describes the library, not the process image, which under an emulator
// such as qemu-user is mostly the emulator's own. Each block carries its size and whether it was
// counted in a header before the caller's bytes, so that a block freed on another thread is
// still taken off.
//
// ThreadSanitizer's runtime defines the global operator new and delete itself, so its build
// keeps them and the one case that reads the counter is skipped there.
#if defined(__SANITIZE_THREAD__)
#define QEVOPAY_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEVOPAY_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef QEVOPAY_COUNTS_ALLOCATIONS
#define QEVOPAY_COUNTS_ALLOCATIONS 1
#endif

namespace {

struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
  bool counted;
};

thread_local bool count_allocations = false;
std::atomic<std::size_t> counted_bytes{0};
std::atomic<std::size_t> counted_peak{0};

}  // namespace

#if QEVOPAY_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
  if (size > SIZE_MAX - sizeof(BlockHeader)) throw std::bad_alloc();
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) throw std::bad_alloc();
  header->size = size;
  header->counted = count_allocations;
  if (header->counted) {
    const std::size_t held = counted_bytes.fetch_add(size) + size;
    std::size_t peak = counted_peak.load();
    while (held > peak && !counted_peak.compare_exchange_weak(peak, held)) {
    }
  }
  return header + 1;
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (header->counted) counted_bytes.fetch_sub(header->size);
  std::free(header);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
#endif

namespace qevopay::testing {
namespace {

constexpr char kPath[] = "/qevo/pay/110/query";

// The status line and headers of a raw response, with the empty line that ends them.
std::string HeadOf(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 4); }

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureCurlGlobalInit(); }

  std::string Url() const { return gateway_.base_address() + kPath; }

  FakePlatform platform_;
  TestGateway gateway_;
};

// Every completed transfer hands back every byte the server sent, whatever the status.
struct CompletedCase {
  const char* name;
  Reply reply;
};

void PrintTo(const CompletedCase& row, std::ostream* out) { *out << row.name; }

class CompletedTransferTest : public TransportTest,
                              public ::testing::WithParamInterface<CompletedCase> {};

TEST_P(CompletedTransferTest, AnswerHoldsEveryByteReceived) {
  const Reply reply = GetParam().reply;
  gateway_.SetHandler([reply](const auto&, int) { return reply; });

  ReceivedAnswer answer;
  EXPECT_EQ(PostJson(Url().c_str(), "{}", TimeoutDiagnostic::kNone, &answer),
            TransferOutcome::kCompleted);
  EXPECT_EQ(answer.text, reply.raw);
  EXPECT_EQ(answer.body_offset, HeadOf(reply.raw).size());

  ReceivedAnswer simple_answer;
  EXPECT_EQ(PostJson(Url().c_str(), "{}", TimeoutDiagnostic::kReturnValue, &simple_answer),
            TransferOutcome::kCompleted);
  EXPECT_EQ(simple_answer.text, reply.raw);
  EXPECT_EQ(simple_answer.body_offset, HeadOf(reply.raw).size());

  EXPECT_TRUE(platform_.standard_error_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Transport, CompletedTransferTest,
    ::testing::Values(
        CompletedCase{"Ok", Reply::Json(R"({"return_code":"01","return_msg":"ok"})")},
        CompletedCase{"ServerErrorWithJson",
                      Reply::Json(R"({"return_code":"03","return_msg":"busy"})", 500)},
        CompletedCase{"NotFoundWithText", Reply::Text("no such path", 404)},
        // Many small chunks, joined in arrival order: 40 bytes 1 ms apart, under 0.1 s on
        // Linux, about a second under Wine on a busy machine, against the limit of 20 s.
        CompletedCase{"DrippedByteByByte",
                      Reply::Drip("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 1)}),
    [](const auto& info) { return std::string(info.param.name); });

// Failed transfers: the outcome, the one standard-error line of each entry point (none is
// written as ""), and how many requests reached the gateway in each call.
// kThroughProxy: an https address on a refused port, reached through the gateway as the
// https proxy, which answers the CONNECT with `reply`.
enum class Target {
  kGateway,
  kRefusedPort,
  kUnsupportedScheme,
  kMalformed,
  kFile,
  kFtp,
  kThroughProxy
};

struct FailureCase {
  const char* name;
  Target target;
  Reply reply;  // for kGateway, given to every request
  long timeout_seconds;
  TransferOutcome outcome;
  const char* line;         // UTF-8; "" for no line
  const char* simple_line;  // UTF-8
  int requests_per_call;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class FailedTransferTest : public TransportTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  std::string TargetUrl() const {
    switch (GetParam().target) {
      case Target::kGateway:
        return Url();
      case Target::kRefusedPort:
        return TestGateway::RefusedAddress() + kPath;
      case Target::kUnsupportedScheme:
        return "foo://127.0.0.1:" + std::to_string(gateway_.port()) + kPath;
      case Target::kMalformed:
        return "http://[127.0.0.1" + std::string(kPath);
      case Target::kFile:
        return "file:///etc/hostname";
      case Target::kFtp:
        return "ftp://127.0.0.1:" + std::to_string(gateway_.port()) + kPath;
      case Target::kThroughProxy:
        testing::SetEnvironment("https_proxy", gateway_.base_address());
        testing::SetEnvironment("no_proxy", "");
        testing::SetEnvironment("NO_PROXY", "");
        return TestGateway::RefusedAddress("https://") + kPath;
    }
    return "";
  }
};

std::vector<std::string> LinesOf(const char* utf8) {
  if (*utf8 == '\0') return {};
  return {Gbk(utf8)};
}

TEST_P(FailedTransferTest, OutcomeAndLine) {
  const FailureCase& row = GetParam();
  const Reply reply = row.reply;
  gateway_.SetHandler([reply](const auto&, int) { return reply; });
  platform_.SetTransferTimeoutSeconds(row.timeout_seconds);
  const std::string url = TargetUrl();

  ReceivedAnswer answer;
  EXPECT_EQ(PostJson(url.c_str(), R"({"a":"1"})", TimeoutDiagnostic::kNone, &answer), row.outcome);
  EXPECT_EQ(answer.text, "");
  EXPECT_EQ(platform_.standard_error_lines(), LinesOf(row.line));
  EXPECT_EQ(gateway_.request_count(), row.requests_per_call);

  ReceivedAnswer simple_answer;
  EXPECT_EQ(PostJson(url.c_str(), R"({"a":"1"})", TimeoutDiagnostic::kReturnValue, &simple_answer),
            row.outcome);
  EXPECT_EQ(simple_answer.text, "");
  std::vector<std::string> expected = LinesOf(row.line);
  for (std::string& line : LinesOf(row.simple_line)) expected.push_back(line);
  EXPECT_EQ(platform_.standard_error_lines(), expected);
  EXPECT_EQ(gateway_.request_count(), 2 * row.requests_per_call);
}

INSTANTIATE_TEST_SUITE_P(
    Transport, FailedTransferTest,
    ::testing::Values(
        // Nothing can have reached the gateway.
        FailureCase{"Refused", Target::kRefusedPort, Reply(), 2, TransferOutcome::kNotSent,
                    "不能连接到remote主机或者代理\n", "不能连接到remote主机或者代理\n", 0},
        FailureCase{"UnsupportedScheme", Target::kUnsupportedScheme, Reply(), 2,
                    TransferOutcome::kNotSent, "不支持的协议,由URL的头部指定\n",
                    "不支持的协议,由URL的头部指定\n", 0},
        FailureCase{"MalformedUrl", Target::kMalformed, Reply(), 2, TransferOutcome::kNotSent,
                    "返回值:3\n", "返回值:3\n", 0},
        // Only http and https: a local file or an ftp server is never asked.
        FailureCase{"FileScheme", Target::kFile, Reply(), 2, TransferOutcome::kNotSent,
                    "不支持的协议,由URL的头部指定\n", "不支持的协议,由URL的头部指定\n", 0},
        FailureCase{"FtpScheme", Target::kFtp, Reply(), 2, TransferOutcome::kNotSent,
                    "不支持的协议,由URL的头部指定\n", "不支持的协议,由URL的头部指定\n", 0},
        // The request went out: the outcome is open.
        FailureCase{"NeverAnswered", Target::kGateway, Reply::NeverAnswer(), 1,
                    TransferOutcome::kOutcomeUnknown, "", "返回值:28\n", 1},
        FailureCase{"ClosedAfterRequest", Target::kGateway, Reply::CloseAfterRequest(), 2,
                    TransferOutcome::kOutcomeUnknown, "返回值:52\n", "返回值:52\n", 1},
        FailureCase{"ResetAfterRequest", Target::kGateway, Reply::ResetAfterRequest(), 2,
                    TransferOutcome::kOutcomeUnknown, "返回值:56\n", "返回值:56\n", 1},
        FailureCase{"ClosedMidAnswer", Target::kGateway,
                    Reply::CloseMidAnswer(R"({"return_code":)", 40), 2,
                    TransferOutcome::kOutcomeUnknown, "返回值:18\n", "返回值:18\n", 1},
        // A reply without an HTTP/1.x status line is refused (1) after the request went out.
        FailureCase{"NoStatusLine", Target::kGateway, Reply::Raw(R"({"return_code":"01"})"), 2,
                    TransferOutcome::kOutcomeUnknown, "不支持的协议,由URL的头部指定\n",
                    "不支持的协议,由URL的头部指定\n", 1},
        // A redirect away from http is not followed, after the first request went out.
        FailureCase{"RedirectToFile", Target::kGateway,
                    Reply::Redirect(302, "file:///etc/hostname"), 2,
                    TransferOutcome::kOutcomeUnknown, "不支持的协议,由URL的头部指定\n",
                    "不支持的协议,由URL的头部指定\n", 1},
        FailureCase{"RedirectToFtp", Target::kGateway,
                    Reply::Redirect(307, "ftp://127.0.0.1:21/paid.json"), 2,
                    TransferOutcome::kOutcomeUnknown, "不支持的协议,由URL的头部指定\n",
                    "不支持的协议,由URL的头部指定\n", 1},
        // An answer that never ends is cut off at the bound (a write error, 23).
        FailureCase{"EndlessAnswer", Target::kGateway, Reply::Endless(), 20,
                    TransferOutcome::kOutcomeUnknown, "返回值:23\n", "返回值:23\n", 1},
        // A proxy that refuses the tunnel never passed the request on, whatever libcurl's code.
        FailureCase{"TunnelForbidden", Target::kThroughProxy, Reply::Text("CONNECT refused", 403),
                    2, TransferOutcome::kNotSent, "返回值:56\n", "返回值:56\n", 1},
        FailureCase{"TunnelNeedsCredentials", Target::kThroughProxy,
                    Reply::Raw("HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Proxy-Authenticate: Basic realm=\"till\"\r\n"
                               "Content-Length: 0\r\nConnection: close\r\n\r\n"),
                    2, TransferOutcome::kNotSent, "返回值:56\n", "返回值:56\n", 1},
        // The bound counts the decoded answer: 2 MiB of JSON in a few KiB of gzip. Like the
        // endless answer, a limit far above the second or two that a MiB takes under Wine on a
        // busy machine.
        FailureCase{
            "DecodedPastTheBound", Target::kGateway,
            Reply::CodedJson(R"({"return_msg":")" + std::string(2 * 1024 * 1024, ' ') + R"("})",
                             Reply::Coding::kGzip),
            20, TransferOutcome::kOutcomeUnknown, "返回值:23\n", "返回值:23\n", 1},
        // Bounded at 30 redirects: the first request and 30 more, then code 47. Thirty-one
        // connections in one transfer: about 2 s under Wine on a busy machine (70 ms each),
        // so a limit of 60 s.
        FailureCase{"RedirectLoop", Target::kGateway, Reply::Redirect(307, kPath), 60,
                    TransferOutcome::kOutcomeUnknown, "返回值:47\n", "返回值:47\n", 31}),
    [](const auto& info) { return std::string(info.param.name); });

// A redirect is followed; the answer holds the redirecting response's status line and
// headers before the final response.
struct RedirectCase {
  const char* name;
  int status;
  const char* followed_by;  // the method of the second request
};

void PrintTo(const RedirectCase& row, std::ostream* out) { *out << row.name; }

class RedirectTest : public TransportTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, FollowedWithBothHeadsInOrder) {
  const Reply redirect = Reply::Redirect(GetParam().status, "/final");
  const Reply final_answer = Reply::Json(R"({"return_code":"01"})");
  gateway_.Enqueue(redirect);
  gateway_.Enqueue(final_answer);

  ReceivedAnswer answer;
  ASSERT_EQ(PostJson(Url().c_str(), R"({"a":"1"})", TimeoutDiagnostic::kNone, &answer),
            TransferOutcome::kCompleted);
  EXPECT_EQ(answer.text, HeadOf(redirect.raw) + final_answer.raw);
  EXPECT_EQ(answer.body_offset, HeadOf(redirect.raw).size() + HeadOf(final_answer.raw).size());

  const auto requests = gateway_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kPath);
  EXPECT_EQ(requests[1].target, "/final");
  EXPECT_EQ(requests[1].method, GetParam().followed_by);
  if (requests[1].method == "POST") {
    EXPECT_EQ(requests[1].body, R"({"a":"1"})");
  }
}

INSTANTIATE_TEST_SUITE_P(Transport, RedirectTest,
                         // A moved gateway is posted the same request again; a 303 names
                         // where the result is to be fetched.
                         ::testing::Values(RedirectCase{"Moved301", 301, "POST"},
                                           RedirectCase{"Found302", 302, "POST"},
                                           RedirectCase{"SeeOther303", 303, "GET"},
                                           RedirectCase{"Temporary307", 307, "POST"},
                                           RedirectCase{"Permanent308", 308, "POST"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every coding libcurl decodes is offered, and a coded answer is handed over decoded after
// the headers as they came.
TEST_F(TransportTest, CodedAnswerIsHandedOverDecoded) {
  const std::string body = R"({"return_code":"01","return_msg":"ok","result_code":"01"})";
  for (const Reply::Coding coding : {Reply::Coding::kGzip, Reply::Coding::kDeflate}) {
    const Reply reply = Reply::CodedJson(body, coding);
    gateway_.Enqueue(reply);
    ReceivedAnswer answer;
    ASSERT_EQ(PostJson(Url().c_str(), "{}", TimeoutDiagnostic::kNone, &answer),
              TransferOutcome::kCompleted);
    EXPECT_EQ(answer.text, HeadOf(reply.raw) + body);
    EXPECT_EQ(answer.body_offset, HeadOf(reply.raw).size());
  }
  for (const auto& request : gateway_.requests()) {
    const std::string offered = request.Header("Accept-Encoding");
    EXPECT_NE(offered.find("gzip"), std::string::npos) << offered;
    EXPECT_NE(offered.find("deflate"), std::string::npos) << offered;
  }
  EXPECT_EQ(gateway_.request_count(), 2);
  EXPECT_TRUE(platform_.standard_error_lines().empty());
}

// Interim responses (103) and redirects lie before the body, whatever their headers hold.
TEST_F(TransportTest, BodyBeginsAfterEveryHeaderBlock) {
  const std::string early_hints =
      "HTTP/1.1 103 Early Hints\r\nLink: {</a.css>; rel=preload}\r\n\r\n";
  const Reply redirect = Reply::Redirect(307, "/final");
  const Reply final_answer = Reply::Json(R"({"return_code":"01"})");
  gateway_.Enqueue(Reply::Raw(early_hints + redirect.raw));
  gateway_.Enqueue(final_answer);

  ReceivedAnswer answer;
  ASSERT_EQ(PostJson(Url().c_str(), "{}", TimeoutDiagnostic::kNone, &answer),
            TransferOutcome::kCompleted);
  const std::string heads = early_hints + HeadOf(redirect.raw) + HeadOf(final_answer.raw);
  EXPECT_EQ(answer.text, heads + R"({"return_code":"01"})");
  EXPECT_EQ(answer.body_offset, heads.size());
}

// An endless answer ends the transfer soon after the bound, and what the transfer holds stays
// near it: at least the bound less one of libcurl's chunks (so the counter sees what the answer
// kept), and less than the answer's string in its last growth (the old block below the bound
// and the new one at most twice that, held together for a moment) with the trace lines and
// texts of the call beside it.
TEST_F(TransportTest, EndlessAnswerEndsAtTheBound) {
  if (!QEVOPAY_COUNTS_ALLOCATIONS) GTEST_SKIP() << "ThreadSanitizer owns operator new here";
  gateway_.SetHandler([](const auto&, int) { return Reply::Endless(); });
  platform_.SetTransferTimeoutSeconds(20);
  const auto start = std::chrono::steady_clock::now();
  ReceivedAnswer answer;
  counted_peak = counted_bytes.load();
  const std::size_t held_before = counted_bytes;
  count_allocations = true;
  const TransferOutcome outcome = PostJson(Url().c_str(), "{}", TimeoutDiagnostic::kNone, &answer);
  count_allocations = false;
  const std::size_t growth = counted_peak - held_before;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("endless answer: ended after %lld ms, the transfer held at most %zu KiB\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
              growth / 1024);
  EXPECT_EQ(outcome, TransferOutcome::kOutcomeUnknown);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_GT(growth, kAnswerLimit - CURL_MAX_WRITE_SIZE);
  EXPECT_LT(growth, 3 * kAnswerLimit + 64 * 1024);
  EXPECT_EQ(answer.text, "");
}

// What goes out: a POST with the one Content-Type header and the body up to its NUL.
struct BodyCase {
  const char* name;
  std::string text;  // handed over as a NUL-terminated text
  std::string sent;
};

void PrintTo(const BodyCase& row, std::ostream* out) { *out << row.name; }

class RequestTest : public TransportTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(RequestTest, PostsTheBodyWithOneContentType) {
  const BodyCase& row = GetParam();
  ReceivedAnswer answer;
  ASSERT_EQ(PostJson(Url().c_str(), row.text.c_str(), TimeoutDiagnostic::kNone, &answer),
            TransferOutcome::kCompleted);
  ASSERT_EQ(PostJson(Url().c_str(), row.text.c_str(), TimeoutDiagnostic::kReturnValue, &answer),
            TransferOutcome::kCompleted);

  const auto requests = gateway_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kPath);
    EXPECT_EQ(request.HeaderCount("Content-Type"), 1);
    EXPECT_EQ(request.Header("Content-Type"), "application/json;charset='UTF-8'");
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(row.sent.size()));
    EXPECT_TRUE(request.body == row.sent) << "body of " << request.body.size() << " bytes";
  }
}

const std::string kLargeBody = R"({"goods_detail":")" + std::string(1536 * 1024, 'x') + R"("})";

INSTANTIATE_TEST_SUITE_P(
    Transport, RequestTest,
    ::testing::Values(BodyCase{"JsonWithBlanksAndGbk",
                               "{\"merchant_no\":\"852 01\",\"order_body\":\"\xB2\xE2\xCA\xD4\"}",
                               "{\"merchant_no\":\"852 01\",\"order_body\":\"\xB2\xE2\xCA\xD4\"}"},
                      BodyCase{"Empty", "", ""},
                      BodyCase{"NulInside", std::string("{\"a\":\"1\"}\0{\"b\":\"2\"}", 19),
                               "{\"a\":\"1\"}"},
                      // Large enough for libcurl to ask for "100 Continue" first.
                      BodyCase{"OverOneMebibyte", kLargeBody, kLargeBody}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CollectChunkTest, AppendsChunksInOrder) {
  std::string answer = "HTTP/1.1 200 OK\r\n";
  char first[] = "Content-Length: 2\r\n\r\n";
  char second[] = "{}";
  EXPECT_EQ(CollectChunk(first, 1, sizeof first - 1, &answer), sizeof first - 1);
  EXPECT_EQ(CollectChunk(second, 2, 1, &answer), 2u);
  EXPECT_EQ(CollectChunk(second, 1, 0, &answer), 0u);
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
}

TEST(CollectChunkTest, KeepsAtMostTheBound) {
  std::string answer(kAnswerLimit - 3, 'x');
  char bytes[] = "abcd";
  EXPECT_EQ(CollectChunk(bytes, 1, 3, &answer), 3u);
  EXPECT_EQ(answer.size(), kAnswerLimit);
  EXPECT_EQ(CollectChunk(bytes, 1, 1, &answer), 0u);
  EXPECT_EQ(answer.size(), kAnswerLimit);
  std::string empty;
  EXPECT_EQ(CollectChunk(bytes, 1, 0, &empty), 0u);
}

TEST(CollectChunkTest, ReturnsZeroWhenTheChunkCannotBeStored) {
  std::string answer = "kept";
  char byte = 'x';
  // More than a string can ever hold: refused before a byte is read.
  EXPECT_EQ(CollectChunk(&byte, 1, answer.max_size(), &answer), 0u);
  EXPECT_EQ(answer, "kept");
}

}  // namespace
}  // namespace qevopay::testing
