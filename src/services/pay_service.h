// PayService: one barcode payment, and where its answer leaves the outcome open, a polling
// by query that settles it.
#pragma once

#include <string>

#include "gateway/operation_flow.h"

namespace qevopay {

// `values` as for BarcodePay (address: the base address). Returns the settled answer.
std::string PayService(const OperationValues& values);

}  // namespace qevopay
