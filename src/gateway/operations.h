// The six operations of the C functions. Each runs the one flow of operation_flow.h with its
// own description; the services make their variants of three (services/service_requests.h).
#pragma once

#include <span>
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

// PrePay's members as the prepayment service sends them: attach, notify_url and order_body
// only when given and in UTF-8, and the goods detail, which PrePay does not send.
std::span<const MemberSpec> PrepayServiceMembers();

// Each runs the one flow with its operation's description.
std::string BarcodePay(const OperationValues& values);
std::string PrePay(const OperationValues& values);
std::string Refund(const OperationValues& values);
std::string Query(const OperationValues& values);
std::string CancelPay(const OperationValues& values);
std::string ClosePay(const OperationValues& values);

}  // namespace qevopay
