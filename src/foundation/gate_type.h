// The side of the car park a gate serves. Its "type" parameter reads "in" or
// "out"; any other text makes a gate that is neither, which the flows of both
// sides leave alone.
#pragma once

#include <string_view>

#include "foundation/gate_params.h"

namespace manless {

enum class GateType { Other, In, Out };

constexpr GateType ParseGateType(std::string_view text) {
  if (text == "in") return GateType::In;
  if (text == "out") return GateType::Out;
  return GateType::Other;
}

// The type of `gate`, read from its parameter.
inline GateType TypeOf(const Gate& gate) { return ParseGateType(gate.Type); }

}  // namespace manless
