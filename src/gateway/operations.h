// The six operations of the C functions. Each runs the one flow of operation_flow.h with its
// own description; the services make their variants of three (services/service_requests.h).
#pragma once

#include <string>

#include "gateway/operation_flow.h"

namespace qevopay {

// Paths appended to the base address.
inline constexpr char kBarcodePayPath[] = "/qevo/pay/110/barcodepay";
inline constexpr char kPrePayPath[] = "/qevo/pay/100/prepay";
inline constexpr char kRefundPath[] = "/qevo/pay/110/refund";
inline constexpr char kQueryPath[] = "/qevo/pay/110/query";
inline constexpr char kCancelPath[] = "/qevo/pay/110/cancel";
inline constexpr char kClosePath[] = "/qevo/pay/110/close";

const OperationDescription& BarcodePayOperation();
const OperationDescription& PrePayOperation();
const OperationDescription& RefundOperation();
const OperationDescription& QueryOperation();
const OperationDescription& CancelPayOperation();
const OperationDescription& ClosePayOperation();

inline std::string BarcodePay(const OperationValues& values) {
  return RunOperation(BarcodePayOperation(), values);
}
inline std::string PrePay(const OperationValues& values) {
  return RunOperation(PrePayOperation(), values);
}
inline std::string Refund(const OperationValues& values) {
  return RunOperation(RefundOperation(), values);
}
inline std::string Query(const OperationValues& values) {
  return RunOperation(QueryOperation(), values);
}
inline std::string CancelPay(const OperationValues& values) {
  return RunOperation(CancelPayOperation(), values);
}
inline std::string ClosePay(const OperationValues& values) {
  return RunOperation(ClosePayOperation(), values);
}
}  // namespace qevopay
