// What the driver is told after a plate check answered with a backend code:
// the outcome table of the plate check, by code and gate type.
#pragma once

#include <optional>
#include <string>

#include "display/icons.h"
#include "foundation/gate_type.h"

namespace manless {

enum class LprSound {
  None,
  Prompt,   // the prompt file alone
  Readout,  // the plate spelled, then the prompt file
};

enum class LprStateChange { Unchanged, Idle, Done };

struct LprOutcome {
  bool alert = false;          // false: no screen change
  std::string message;         // alert text
  bool appendPlate = false;    // the plate follows the message's last line feed
  std::string IconTable::*icon = nullptr;
  LprSound sound = LprSound::None;
  std::string file;            // prompt file
  bool soundFirst = false;     // the sound starts before the alert
  LprStateChange state = LprStateChange::Unchanged;
  bool stateFirst = false;     // the plate-check state is set before the alert
  bool clearLprChecked = false;
};

// The outcome of a three-character code at a gate of `gateType`; none for
// codes the table does not hold (nothing is done then).
std::optional<LprOutcome> LprOutcomeFor(const std::string& code, GateType gateType);

}  // namespace manless
