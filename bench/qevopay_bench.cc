// The benchmarks of one gateway call, side by side with the floor, a bare libcurl POST of the
// same body to the same loopback server:
//   Floor/BarePost          the bare POST (a fresh easy handle, the library's options)
//   Op/<operation>          each plain operation, and PayService settled by its payment's
//                           answer, through its exported C function, log included, in turn with
//                           the bare POST of the same request and with its floor: that POST
//                           with the call's own log lines, stamped and appended by the daily
//                           log, those the call writes before its post first and the rest after
//                           it (all three timed call by call, in rotating order)
//   Work/<operation>        the library's own work in that call, without the transfer
//   Piece/...               the pieces of that work: build and sign, print, one log line, the
//                           answer reader, the conversions, MD5
//   Diag/...                the floor followed by the composed work, or by three log lines,
//                           or the composed work in the call's order around the floor, paired
//                           like Op/: what that work costs between transfers
//   Threads/{BarePost,Query}/threads:N   throughput from N threads at once
//   Threads/PairedQuery/threads:N        Query paired with the bare POST on each of N threads
// Transfer benchmarks record each call's latency (p50_us, p99_us; the paired ones their ratios
// too); every benchmark reports the allocations per call (allocs). libcurl's verbose trace goes to
// standard error, which is /dev/null for the whole process, for the library and the floor alike.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bare_post.h"
#include "bench_gateway.h"
#include "gateway/operations.h"
#include "gateway/signature.h"
#include "library_work.h"
#include "qevopay.h"
#include "support/answer_field.h"
#include "support/daily_log.h"
#include "support/md5.h"
#include "support/platform.h"
#include "support/text_conversion.h"
#include "support/time_text.h"
#include "support/transport.h"

namespace qevopay::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The gateway's answer: a query answer of a few hundred bytes, UTF-8, with Chinese texts.
constexpr char kAnswerBody[] =
    R"({"return_code":"01","return_msg":"查询成功","result_code":"01","pay_type":"010",)"
    R"("merchant_name":"测试门店一号店","merchant_no":"852100210000005","terminal_id":"10283543",)"
    R"("terminal_trace":"6F9619FF8B86D011B42D00C04FC964FF","terminal_time":"20240105123000",)"
    R"("total_fee":"1","end_time":"20240105123001","out_trade_no":"300523950021224010512300012345",)"
    R"("channel_trade_no":"4200002154202401051234567890","channel_order_no":"624010512300012345",)"
    R"("user_id":"oUpF8uMuAJO_M2pxb1Q9zNjWeS6o","attach":"","trade_state":"SUCCESS",)"
    R"("key_sign":"5F2A1B0C9D8E7F6A5B4C3D2E1F0A9B8C"})";

constexpr char kMerchantNo[] = "852100210000005";
constexpr char kTerminalId[] = "10283543";
constexpr char kTerminalTrace[] = "6F9619FF8B86D011B42D00C04FC964FF";
constexpr char kTerminalTime[] = "20240105123000";
constexpr char kAuthNo[] = "134567890123456789";
constexpr char kTotalFee[] = "1";
constexpr char kAccessToken[] = "6b8d1c6e2b7a4c0c9a2f3e1d5b4a6c7d";
constexpr char kPayType[] = "010";
constexpr char kNotifyUrl[] = "http://127.0.0.1/notify";
constexpr char kAttach[] = "bench";
constexpr char kRefundFee[] = "1";
constexpr char kOutTradeNo[] = "300523950021224010512300012345";
constexpr char kPayTrace[] = "6F9619FF8B86D011B42D00C04FC96400";
constexpr char kPayTime[] = "20240105122900";

// Texts of the caller, in GBK.
std::string goods_detail;  // a goods list with Chinese names, for BarcodePay
std::string order_body;    // a Chinese order title, for PrePay
std::string base_address;

BenchGateway* gateway = nullptr;
std::string floor_url;   // Query's address
std::string floor_body;  // the body the library posts for Query

struct OperationCase {
  const char* name;
  // The plain operation's description, for its composed work (Work/); nullptr for PayService.
  const OperationDescription& (*description)();
  std::function<const char*()> exported;
  OperationValues values;
  // Taken from one call of `exported`: the address and body it posted, and the lines it wrote
  // before and after the post, each with its line feed. The floor writes the same lines, freshly
  // stamped, in the same order around the same post.
  std::string url = {};
  std::string body = {};
  std::vector<std::string> lines_before = {};
  std::vector<std::string> lines_after = {};
};

std::vector<OperationCase>& Cases() {
  static std::vector<OperationCase> cases;
  return cases;
}

void MakeCases() {
  const char* base = base_address.c_str();
  OperationValues common;
  common.merchant_no = kMerchantNo;
  common.terminal_id = kTerminalId;
  common.terminal_trace = kTerminalTrace;
  common.terminal_time = kTerminalTime;
  common.access_token = kAccessToken;
  common.address = base;

  OperationValues barcode = common;
  barcode.auth_no = kAuthNo;
  barcode.total_fee = kTotalFee;
  barcode.goods_detail = goods_detail.c_str();

  OperationValues prepay = common;
  prepay.pay_type = kPayType;
  prepay.total_fee = kTotalFee;
  prepay.order_body = order_body.c_str();
  prepay.notify_url = kNotifyUrl;
  prepay.attach = kAttach;

  OperationValues refund = common;
  refund.refund_fee = kRefundFee;
  refund.out_trade_no = kOutTradeNo;
  refund.pay_trace = kPayTrace;
  refund.pay_time = kPayTime;

  OperationValues lookup = common;
  lookup.out_trade_no = kOutTradeNo;
  lookup.pay_trace = kPayTrace;
  lookup.pay_time = kPayTime;

  std::vector<OperationCase>& cases = Cases();
  cases.push_back({"BarcodePay", BarcodePayOperation,
                   [base] {
                     return ::BarcodePay(kMerchantNo, kTerminalId, kTerminalTrace, kTerminalTime,
                                         kAuthNo, kTotalFee, goods_detail.c_str(), kAccessToken,
                                         base);
                   },
                   barcode});
  cases.push_back({"PrePay", PrePayOperation,
                   [base] {
                     return ::PrePay(kPayType, kMerchantNo, kTerminalId, kTerminalTrace,
                                     kTerminalTime, kTotalFee, order_body.c_str(), kNotifyUrl,
                                     kAttach, "", kAccessToken, base);
                   },
                   prepay});
  cases.push_back({"Refund", RefundOperation,
                   [base] {
                     return ::Refund(kMerchantNo, kTerminalId, kTerminalTrace, kTerminalTime,
                                     kRefundFee, kOutTradeNo, kPayTrace, kPayTime, kAccessToken,
                                     base);
                   },
                   refund});
  cases.push_back({"Query", QueryOperation,
                   [base] {
                     return ::Query(kMerchantNo, kTerminalId, kTerminalTrace, kTerminalTime,
                                    kPayTrace, kPayTime, kOutTradeNo, kAccessToken, base);
                   },
                   lookup});
  cases.push_back({"CancelPay", CancelPayOperation,
                   [base] {
                     return ::CancelPay(kMerchantNo, kTerminalId, kTerminalTrace, kTerminalTime,
                                        kOutTradeNo, kPayTrace, kPayTime, kAccessToken, base);
                   },
                   lookup});
  cases.push_back({"ClosePay", ClosePayOperation,
                   [base] {
                     return ::ClosePay(kMerchantNo, kTerminalId, kTerminalTrace, kTerminalTime,
                                       kOutTradeNo, kPayTrace, kPayTime, kAccessToken, base);
                   },
                   lookup});
  // The gateway answers every request "paid": the service settles on its payment's answer.
  cases.push_back({"PayService", nullptr,
                   [base] {
                     return ::PayService(kMerchantNo, kTerminalId, kTerminalTrace, kTerminalTime,
                                         kAuthNo, kTotalFee, goods_detail.c_str(), kAccessToken,
                                         base);
                   },
                   barcode});
}

const OperationCase& CaseNamed(std::string_view name) {
  for (const OperationCase& operation : Cases()) {
    if (name == operation.name) return operation;
  }
  std::abort();
}

// Per-call latencies of one thread's run, kept without allocating inside the timed loop.
class Latencies {
 public:
  explicit Latencies(const benchmark::State& state) {
    nanoseconds_.reserve(static_cast<std::size_t>(state.max_iterations));
  }
  void Add(Clock::duration elapsed) {
    total_ += elapsed;
    if (nanoseconds_.size() < nanoseconds_.capacity()) nanoseconds_.push_back(elapsed.count());
  }
  bool empty() const { return nanoseconds_.empty(); }
  // In microseconds; sorts what was recorded.
  double Quantile(double quantile) {
    std::sort(nanoseconds_.begin(), nanoseconds_.end());
    const auto index = static_cast<std::size_t>(quantile * (nanoseconds_.size() - 1));
    return static_cast<double>(nanoseconds_[index]) / 1000.0;
  }
  double MeanMicroseconds() const {
    return std::chrono::duration<double, std::micro>(total_).count() /
           static_cast<double>(nanoseconds_.size());
  }
  void Report(benchmark::State& state) {
    if (empty()) return;
    state.counters["p50_us"] = Quantile(0.50);
    state.counters["p99_us"] = Quantile(0.99);
  }

 private:
  std::vector<Clock::rep> nanoseconds_;
  Clock::duration total_{};
};

// Runs `call` in the timed loop; records latencies when asked and the allocations per call.
template <typename Call>
void TimedLoop(benchmark::State& state, bool record_latencies, Call call) {
  std::unique_ptr<Latencies> latencies;
  if (record_latencies) latencies = std::make_unique<Latencies>(state);
  const unsigned long long allocations_before = qevopay_bench_thread_allocations();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(call());
    if (latencies) latencies->Add(Clock::now() - start);
  }
  const unsigned long long allocations = qevopay_bench_thread_allocations() - allocations_before;
  if (qevopay_bench_allocations_counted()) {
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  }
  if (latencies) latencies->Report(state);
  state.SetItemsProcessed(state.iterations());
}

void BarePostBenchmark(benchmark::State& state) {
  if (state.thread_index() == 0 &&
      BarePost(floor_url.c_str(), floor_body.c_str()).find(kAnswerBody) == std::string::npos) {
    state.SkipWithError("the bare POST got no answer");
    return;
  }
  TimedLoop(state, state.threads() == 1,
            [] { return BarePost(floor_url.c_str(), floor_body.c_str()); });
}

bool AnsweredByGateway(const OperationCase& operation) {
  return std::string_view(operation.exported()).find("\"return_code\":\"01\"") !=
         std::string_view::npos;
}

void OperationBenchmark(benchmark::State& state, const OperationCase& operation) {
  if (state.thread_index() == 0 && !AnsweredByGateway(operation)) {
    state.SkipWithError("the operation got no gateway answer");
    return;
  }
  TimedLoop(state, state.threads() == 1, operation.exported);
}

// The bare POST and `candidate` in turn, each call timed on its own and the order swapped every
// iteration, so both meet the same machine at the same moment: the ratios of such a pair do not
// drift with the load of the machine, as ratios of separate runs do. Reports the candidate's
// mean, p50 and p99, the floor's, the ratios of each, and the candidate's allocations per call.
template <typename Candidate>
void PairedLoop(benchmark::State& state, Candidate candidate) {
  Latencies floor(state);
  Latencies timed(state);
  unsigned long long allocations = 0;
  bool candidate_first = false;
  const auto time_floor = [&] {
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(BarePost(floor_url.c_str(), floor_body.c_str()));
    floor.Add(Clock::now() - start);
  };
  const auto time_candidate = [&] {
    const unsigned long long allocations_before = qevopay_bench_thread_allocations();
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(candidate());
    timed.Add(Clock::now() - start);
    allocations += qevopay_bench_thread_allocations() - allocations_before;
  };
  for (auto _ : state) {
    if (candidate_first) {
      time_candidate();
      time_floor();
    } else {
      time_floor();
      time_candidate();
    }
    candidate_first = !candidate_first;
  }
  if (timed.empty()) return;
  // From several threads, each reports its own figures and the run gives their average.
  const auto each = [&](double value) {
    return benchmark::Counter(value, benchmark::Counter::kAvgThreads);
  };
  const double floor_p50 = floor.Quantile(0.50);
  const double floor_p99 = floor.Quantile(0.99);
  const double p50 = timed.Quantile(0.50);
  const double p99 = timed.Quantile(0.99);
  state.counters["us"] = each(timed.MeanMicroseconds());
  state.counters["ratio"] = each(timed.MeanMicroseconds() / floor.MeanMicroseconds());
  state.counters["p50_us"] = each(p50);
  state.counters["p99_us"] = each(p99);
  state.counters["p50_ratio"] = each(p50 / floor_p50);
  state.counters["p99_ratio"] = each(p99 / floor_p99);
  state.counters["bare_us"] = each(floor.MeanMicroseconds());
  state.counters["bare_p50_us"] = each(floor_p50);
  state.counters["bare_p99_us"] = each(floor_p99);
  if (qevopay_bench_allocations_counted()) {
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  }
}

void PairedOperationBenchmark(benchmark::State& state, const OperationCase& operation) {
  if (state.thread_index() == 0 && !AnsweredByGateway(operation)) {
    state.SkipWithError("the operation got no gateway answer");
    return;
  }
  PairedLoop(state, operation.exported);
}

// The call's own lines as the daily log writes them: each stamped with a fresh log time text
// (in place: the captured lines are copies of the call's, time text included) and appended by
// WriteLog, which reads the clock for the day, checks or makes every folder level, opens, appends
// to and closes the day file.
void WriteFloorLines(std::vector<std::string>& lines) {
  for (std::string& line : lines) {
    WriteLogTime(CurrentPlatform().Now(), line.data() + 1);  // "[yyyy-mm-dd hh:mm:ss.mmm] ..."
    WriteLog(line);
  }
}

// The call against the bare POST of the same request and against its floor (that POST and the
// call's lines, in the call's order: where a line is written, before or after the post, shapes
// what the post then costs), the three timed call by call in one loop, their order rotated every
// iteration
// so that each meets the machine as the others do. Reports what PairedLoop reports against the
// bare POST, and the floor's mean (floor_us) with the call's ratio to it (floor_ratio, also at
// p50 and p99).
void FloorLoop(benchmark::State& state, OperationCase& operation) {
  Latencies bare(state);
  Latencies floor(state);
  Latencies timed(state);
  unsigned long long allocations = 0;
  const char* url = operation.url.c_str();
  const char* body = operation.body.c_str();
  const auto time_bare = [&] {
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(BarePost(url, body));
    bare.Add(Clock::now() - start);
  };
  const auto time_floor = [&] {
    const Clock::time_point start = Clock::now();
    WriteFloorLines(operation.lines_before);
    benchmark::DoNotOptimize(BarePost(url, body));
    WriteFloorLines(operation.lines_after);
    floor.Add(Clock::now() - start);
  };
  const auto time_call = [&] {
    const unsigned long long allocations_before = qevopay_bench_thread_allocations();
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(operation.exported());
    timed.Add(Clock::now() - start);
    allocations += qevopay_bench_thread_allocations() - allocations_before;
  };
  int turn = 0;
  for (auto _ : state) {
    switch (turn) {
      case 0:
        time_bare();
        time_floor();
        time_call();
        break;
      case 1:
        time_floor();
        time_call();
        time_bare();
        break;
      default:
        time_call();
        time_bare();
        time_floor();
        break;
    }
    turn = (turn + 1) % 3;
  }
  if (timed.empty()) return;
  const double bare_p50 = bare.Quantile(0.50);
  const double bare_p99 = bare.Quantile(0.99);
  const double floor_p50 = floor.Quantile(0.50);
  const double floor_p99 = floor.Quantile(0.99);
  const double p50 = timed.Quantile(0.50);
  const double p99 = timed.Quantile(0.99);
  const double mean = timed.MeanMicroseconds();
  state.counters["us"] = mean;
  state.counters["ratio"] = mean / bare.MeanMicroseconds();
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["p50_ratio"] = p50 / bare_p50;
  state.counters["p99_ratio"] = p99 / bare_p99;
  state.counters["bare_us"] = bare.MeanMicroseconds();
  state.counters["floor_us"] = floor.MeanMicroseconds();
  state.counters["floor_ratio"] = mean / floor.MeanMicroseconds();
  state.counters["floor_p50_ratio"] = p50 / floor_p50;
  state.counters["floor_p99_ratio"] = p99 / floor_p99;
  state.counters["floor_lines"] =
      static_cast<double>(operation.lines_before.size() + operation.lines_after.size());
  if (qevopay_bench_allocations_counted()) {
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  }
}

void FloorOperationBenchmark(benchmark::State& state, OperationCase& operation) {
  if (!AnsweredByGateway(operation)) {
    state.SkipWithError("the operation got no gateway answer");
    return;
  }
  FloorLoop(state, operation);
}

void WorkBenchmark(benchmark::State& state, const OperationCase& operation) {
  const OperationDescription& description = operation.description();
  const ReceivedAnswer received = AsReceived(gateway->response());
  TimedLoop(state, true, [&] {
    return RunWithoutTransfer(description, operation.values, received).answer.size();
  });
}

// What the pieces work on: what a Query call handles.
struct PieceInputs {
  std::string gbk_answer;  // the answer as the caller gets it
  std::string sign_text;
  RequestMembers members;
  std::string key_sign;
};

const PieceInputs& Inputs() {
  static const PieceInputs inputs = [] {
    const OperationCase& query = CaseNamed("Query");
    PieceInputs made;
    made.gbk_answer = JsonUtf8ToGbk(gateway->response());
    made.sign_text = FillSignTemplate(sign_template::kQueryWithPayFields, [](std::string_view key) {
      if (key == "merchant_no") return std::string_view(kMerchantNo);
      if (key == "out_trade_no") return std::string_view(kOutTradeNo);
      if (key == "pay_time") return std::string_view(kPayTime);
      if (key == "pay_trace") return std::string_view(kPayTrace);
      if (key == "terminal_id") return std::string_view(kTerminalId);
      if (key == "terminal_time") return std::string_view(kTerminalTime);
      if (key == "terminal_trace") return std::string_view(kTerminalTrace);
      return std::string_view(kAccessToken);
    });
    made.members = MembersOf(
        RunWithoutTransfer(query.description(), query.values, AsReceived(gateway->response()))
            .body);
    made.key_sign = BuildAndSign(sign_template::kQueryWithPayFields, made.members, kAccessToken);
    return made;
  }();
  return inputs;
}

// One of Query's lines: its answer line.
void WriteAnswerLine() { WriteLine(QueryOperation().answer_line, Inputs().gbk_answer); }

// Paired with the floor: the floor followed by the composed work, or by the three lines of a
// Query call. What that work costs between transfers, rather than in a loop of its own, is
// (ratio - 1) times the floor.
void BarePostThenWorkBenchmark(benchmark::State& state) {
  const OperationCase& query = CaseNamed("Query");
  const OperationDescription& description = query.description();
  const ReceivedAnswer received = AsReceived(gateway->response());
  PairedLoop(state, [&] {
    benchmark::DoNotOptimize(BarePost(floor_url.c_str(), floor_body.c_str()));
    return RunWithoutTransfer(description, query.values, received).answer.size();
  });
}

// The same work in the call's own order around the bare POST: the steps before the post, the
// bare POST where the library posts, the steps after it. Log lines written just before a
// transfer make that transfer slower than the same lines written after it, so this, not
// BarePostThenWork, is what the call would cost with the floor's transfer; the rest of
// Op/Query's time is the library's transfer and its C frame.
void WorkAroundBarePostBenchmark(benchmark::State& state) {
  const OperationCase& query = CaseNamed("Query");
  const OperationDescription& description = query.description();
  const ReceivedAnswer received = AsReceived(gateway->response());
  const std::function<void()> bare_post = [] {
    benchmark::DoNotOptimize(BarePost(floor_url.c_str(), floor_body.c_str()));
  };
  PairedLoop(state, [&] {
    return RunWithoutTransfer(description, query.values, received, bare_post).answer.size();
  });
}

// The library's transfer alone (PostJson, with its trace callback), paired with the bare POST of
// the same request: what the transport adds to libcurl's own work.
void PostJsonBenchmark(benchmark::State& state) {
  PairedLoop(state, [] {
    ReceivedAnswer answer;
    PostJson(floor_url.c_str(), floor_body.c_str(), TimeoutDiagnostic::kNone, &answer);
    return answer.text.size();
  });
}

void BarePostThenLinesBenchmark(benchmark::State& state) {
  PairedLoop(state, [] {
    benchmark::DoNotOptimize(BarePost(floor_url.c_str(), floor_body.c_str()));
    for (int line = 0; line < 3; ++line) WriteAnswerLine();
    return 0;
  });
}

void BuildAndSignPiece(benchmark::State& state) {
  TimedLoop(state, false, [] {
    return BuildAndSign(sign_template::kQueryWithPayFields, Inputs().members, kAccessToken);
  });
}

void PrintRequestPiece(benchmark::State& state) {
  TimedLoop(state, false, [] { return PrintRequest(Inputs().members, Inputs().key_sign); });
}

void WriteLogLinePiece(benchmark::State& state) {
  TimedLoop(state, false, [] {
    WriteAnswerLine();
    return 0;
  });
}

void GetAnswerFieldPiece(benchmark::State& state) {
  TimedLoop(state, false, [] { return GetAnswerField("return_code", Inputs().gbk_answer); });
}

void JsonUtf8ToGbkPiece(benchmark::State& state) {
  TimedLoop(state, false, [] { return JsonUtf8ToGbk(gateway->response()); });
}

void GbkToUtf8Piece(benchmark::State& state) {
  TimedLoop(state, false, [] { return GbkToUtf8(Inputs().gbk_answer); });
}

void Md5HexPiece(benchmark::State& state) {
  TimedLoop(state, false, [] { return Md5Hex(Inputs().sign_text); });
}

template <typename Function>
benchmark::internal::Benchmark* Register(const std::string& name, double seconds,
                                         Function function) {
  return benchmark::RegisterBenchmark(name.c_str(), function)->UseRealTime()->MinTime(seconds);
}

void RegisterAll() {
  constexpr double kTransferSeconds = 0.5;
  constexpr double kPairSeconds = 1.0;
  constexpr double kPieceSeconds = 0.2;
  Inputs();  // made now, outside every timed loop

  Register("Floor/BarePost", kTransferSeconds, BarePostBenchmark);
  for (OperationCase& operation : Cases()) {
    Register(std::string("Op/") + operation.name, kPairSeconds,
             [&operation](benchmark::State& state) { FloorOperationBenchmark(state, operation); });
  }
  Register("Diag/BarePostThenWork/Query", kPairSeconds, BarePostThenWorkBenchmark);
  Register("Diag/WorkAroundPost/Query", kPairSeconds, WorkAroundBarePostBenchmark);
  Register("Diag/BarePostThen3Lines", kPairSeconds, BarePostThenLinesBenchmark);
  Register("Diag/PostJson/Query", kPairSeconds, PostJsonBenchmark);
  for (const OperationCase& operation : Cases()) {
    if (operation.description == nullptr) continue;
    Register(std::string("Work/") + operation.name, kPieceSeconds,
             [&operation](benchmark::State& state) { WorkBenchmark(state, operation); });
  }
  Register("Piece/BuildAndSign/Query", kPieceSeconds, BuildAndSignPiece);
  Register("Piece/PrintRequest/Query", kPieceSeconds, PrintRequestPiece);
  Register("Piece/WriteLogLine", kPieceSeconds, WriteLogLinePiece);
  Register("Piece/GetAnswerField", kPieceSeconds, GetAnswerFieldPiece);
  Register("Piece/JsonUtf8ToGbk", kPieceSeconds, JsonUtf8ToGbkPiece);
  Register("Piece/GbkToUtf8", kPieceSeconds, GbkToUtf8Piece);
  Register("Piece/Md5Hex", kPieceSeconds, Md5HexPiece);
  const OperationCase& query = CaseNamed("Query");
  for (const int threads : {1, 4, 16, 64}) {
    Register("Threads/BarePost", kTransferSeconds, BarePostBenchmark)->Threads(threads);
    Register("Threads/Query", kTransferSeconds, [&query](benchmark::State& state) {
      OperationBenchmark(state, query);
    })->Threads(threads);
    Register("Threads/PairedQuery", kPairSeconds, [&query](benchmark::State& state) {
      PairedOperationBenchmark(state, query);
    })->Threads(threads);
  }
}

// The day file the log writes now.
std::string DayFilePath() {
  const DayFileNames names = DayFileNamesOf(CurrentPlatform().Now());
  return CurrentPlatform().LogRoot() + "/" + names.month_folder + "/" + names.day_file;
}

std::uintmax_t FileSize(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  return file ? static_cast<std::uintmax_t>(file.tellg()) : 0;
}

// The lines of `path` from byte `from` up to byte `to`, each with its line feed.
std::vector<std::string> LinesBetween(const std::string& path, std::uintmax_t from,
                                      std::uintmax_t to) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(from));
  std::vector<std::string> lines;
  std::string line;
  for (std::uintmax_t at = from; at < to && std::getline(file, line); at += line.size() + 1) {
    lines.push_back(line + "\n");
  }
  return lines;
}

// A line the floor can stamp: "[", a log time text, "] ------ ", ..., a line feed.
bool Stampable(const std::string& line) {
  return line.size() > 34 && line[0] == '[' && line.compare(24, 9, "] ------ ") == 0 &&
         line.back() == '\n';
}

// Runs each call once through its exported function and keeps what it posted and the lines it
// wrote before and after its post (the day file's size when the request arrived divides them),
// for its floor; checks that the bare POST sends the same request (status line, headers,
// body) and that the call made one request. For each plain operation it also runs the call
// composed without the transfer, and checks that both posted the same body to the same path and
// gave the same answer, so that Work/<operation> measures the work the real call does.
bool CheckComposition() {
  bool all_equal = true;
  const std::string day_file = DayFilePath();
  gateway->StartCapture(day_file);
  for (OperationCase& operation : Cases()) {
    const std::uintmax_t logged_before = FileSize(day_file);
    const unsigned long long requests_before = gateway->captured_requests();
    const std::string answer = operation.exported();
    const bool one_request = gateway->captured_requests() == requests_before + 1;
    operation.body = gateway->captured_body();
    operation.url = base_address + gateway->captured_target();
    const std::uintmax_t logged_at_post = gateway->captured_watched_size();
    operation.lines_before = LinesBetween(day_file, logged_before, logged_at_post);
    operation.lines_after = LinesBetween(day_file, logged_at_post, FileSize(day_file));
    const std::string head = gateway->captured_head();
    BarePost(operation.url.c_str(), operation.body.c_str());
    const bool same_request = head == gateway->captured_head() &&
                              operation.body == gateway->captured_body() &&
                              operation.url == base_address + gateway->captured_target();
    const bool lines_stampable =
        logged_at_post >= logged_before && !operation.lines_after.empty() &&
        std::all_of(operation.lines_before.begin(), operation.lines_before.end(), Stampable) &&
        std::all_of(operation.lines_after.begin(), operation.lines_after.end(), Stampable);
    bool equal = one_request && same_request && lines_stampable;
    if (operation.description != nullptr) {
      const ComposedCall composed = RunWithoutTransfer(operation.description(), operation.values,
                                                       AsReceived(gateway->response()));
      equal = equal && operation.body == composed.body && answer == composed.answer &&
              operation.url == composed.url;
    }
    const char* verdict = "DIFFERS";
    if (equal) {
      verdict = operation.description != nullptr
                    ? "same body, address and answer; the bare POST sends the same request"
                    : "one request; the bare POST sends the same request";
    }
    std::printf(
        "composition check %-10s %s (%zu-byte body, %zu-byte answer, %zu lines before the post, "
        "%zu after)\n",
        operation.name, verdict, operation.body.size(), answer.size(),
        operation.lines_before.size(), operation.lines_after.size());
    all_equal = all_equal && equal;
    if (std::string_view(operation.name) == "Query") {
      floor_url = operation.url;
      floor_body = operation.body;
    }
  }
  gateway->StopCapture();
  return all_equal;
}

int ServerThreads() {
  const char* text = std::getenv("QEVOPAY_BENCH_SERVER_THREADS");
  const int threads = text != nullptr ? std::atoi(text) : 0;
  return threads > 0 ? threads : 64;
}

}  // namespace
}  // namespace qevopay::bench

int main(int argc, char** argv) {
  using namespace qevopay::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // libcurl's verbose trace (the library's and the floor's) goes nowhere, at the same cost.
  std::fflush(stderr);
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;

  curl_global_init(CURL_GLOBAL_ALL);
  goods_detail = qevopay::Utf8ToGbk(
      R"([{"goods_id":"10001","goods_name":"测试商品","quantity":"1","price":"1"}])");
  order_body = qevopay::Utf8ToGbk("测试商品一件");
  BenchGateway server(kAnswerBody, ServerThreads());
  gateway = &server;
  base_address = server.base_address();
  MakeCases();
  if (!CheckComposition()) {
    std::printf("the composed flow no longer matches the library's; see bench/library_work.cc\n");
    return 1;
  }
  std::fflush(stdout);

  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
