// The services' own requests: BarcodePay, Query and PrePay as the services send them. Each
// takes the whole address of the request in OperationValues::address and writes the services'
// lines; it runs the one flow of gateway/operation_flow.h.
#pragma once

#include <string>

#include "gateway/operation_flow.h"

namespace qevopay {

const OperationDescription& DoBarcodePayOperation();
const OperationDescription& DoQueryOperation();
const OperationDescription& DoPrePayOperation();

inline std::string DoBarcodePay(const OperationValues& values) {
  return RunOperation(DoBarcodePayOperation(), values);
}
inline std::string DoQuery(const OperationValues& values) {
  return RunOperation(DoQueryOperation(), values);
}
inline std::string DoPrePay(const OperationValues& values) {
  return RunOperation(DoPrePayOperation(), values);
}

}  // namespace qevopay
