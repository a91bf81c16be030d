// PrepayService: one prepayment whose QR code goes to the caller's buffer, followed by a
// polling by query until the order is settled or the budget is spent.
#pragma once

#include <string>

#include "gateway/operation_flow.h"

namespace qevopay {

// The QR-code buffer's size: at most 64 bytes of text and the NUL.
inline constexpr std::size_t kQrCodeBufferSize = 65;

// `values` as for PrePay (address: the base address). `qr_code` is the caller's buffer of
// kQrCodeBufferSize bytes or nullptr; its first byte is written last, with release ordering.
std::string PrepayService(const OperationValues& values, char* qr_code);

}  // namespace qevopay
