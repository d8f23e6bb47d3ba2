// Spelling of a recognised licence plate, one recorded character at a time.
#pragma once

#include <functional>
#include <string>

#include "foundation/logger.h"

namespace manless {

// What the controller knows when a plate is to be spelled.
struct LprSpellingRules {
  bool vsmEnabled = false;   // plate spelling switch (Flag's VSM state)
  std::string vehicleType;   // current transaction's VehicleType
  double minConfidence = 0;  // gate parameter MinConfidenceLPR
};

// A plate has about a dozen characters: no more are spelled, so a long text
// from the cloud cannot keep the speaker busy (nor fill the log).
inline constexpr int kMaxSpelledPlateCharacters = 12;

// Plays "./media/lpr-characters/<c>.mp3" for each letter or digit of `lpr`
// (upper-cased) through `runAudio`, each after the previous has ended. Skipped
// when spelling is off, for an ambulance, or below the minimum confidence;
// other characters are logged and skipped. Stops, with a warning, after
// kMaxSpelledPlateCharacters letters and digits or as many other characters.
// Logs through `log`.
void PlayLPRSpellingSound(const std::string& lpr, double confidence, const LprSpellingRules& rules,
                          const std::function<void(const std::string&)>& runAudio, LoggerSync& log);

}  // namespace manless
