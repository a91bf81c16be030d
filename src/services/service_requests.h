// The services' own requests: BarcodePay, Query and PrePay as the services send them, each to
// its operation's path below the base address and with the services' lines; each runs the one
// flow of gateway/operation_flow.h.
#pragma once

#include <string>

#include "gateway/operation_flow.h"

namespace qevopay {

// The descriptions, for RequestFits, AddressFits and the lines.
const OperationDescription& DoBarcodePayOperation();
const OperationDescription& DoQueryOperation();
const OperationDescription& DoPrePayOperation();

// Each runs its description.
std::string DoBarcodePay(const OperationValues& values);
std::string DoQuery(const OperationValues& values);
std::string DoPrePay(const OperationValues& values);

}  // namespace qevopay
