/*
 * Runs prompts and plate read-outs on spawned tasks, with the arguments captured by value because
 * the caller's references may be gone by then. A read-out wraps the audio player in a check of the
 * cycle, hands that wrapper to the spelling, and speaks the closing file through it as well. The
 * spelling rules are gathered from the gate state when the spelling starts.
 */
#include "controller/announcer.h"

#include "peripherals/audio/lpr_spelling.h"

namespace manless {

void Announcer::playLPRSpellingSound(const std::string& lpr, double confidence,
                                     const std::function<void(const std::string&)>& runAudio) {
  LprSpellingRules rules;
  rules.vsmEnabled = ctx_.state().flag().GetVSMState();
  ctx_.state().Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    rules.vehicleType = t.VehicleType;
  });
  rules.minConfidence = ctx_.state().gate()->MinConfidenceLPR;
  manless::PlayLPRSpellingSound(lpr, confidence, rules, runAudio, *ctx_.log());
}

void Announcer::playPrompt(const std::string& file) {
  ctx_.tasks().Spawn([this, file] {
    if (ctx_.parts().runAudio) ctx_.parts().runAudio(file);
  });
}

void Announcer::playReadout(const Cycle& cycle, const std::string& plate, double confidence, const std::string& file) {
  ctx_.tasks().Spawn([this, cycle, plate, confidence, file] {
    if (!ctx_.parts().runAudio) return;
    bool ended = false;  // the drop is logged once, not per letter
    // Once the cycle is found to be over, the remaining letters and the closing file pass through
    // here silently.
    auto speak = [&](const std::string& f) {
      if (ended) return;
      if (!ctx_.state().InCycle(cycle, "plate read-out")) {
        ended = true;
        return;
      }
      ctx_.parts().runAudio(f);
    };
    playLPRSpellingSound(plate, confidence, speak);
    speak(file);
  });
}

}  // namespace manless
