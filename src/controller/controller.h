// The gate controller: owns the gate's shared state and its components, wires
// their callbacks together at start-up and serves the local API.
#pragma once

#include "foundation/config.h"

namespace manless {

// Start-up in its fixed order; returns only when the local API stops serving.
void NewController(const Config& config);

}  // namespace manless
