#include "controller/announcer.h"

#include "controller/controller.h"
#include "peripherals/audio/lpr_spelling.h"

namespace manless {

void Announcer::playLPRSpellingSound(const std::string& lpr, double confidence,
                                     const std::function<void(const std::string&)>& runAudio) {
  LprSpellingRules rules;
  rules.vsmEnabled = c_.state().flag().GetVSMState();
  c_.state().Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    rules.vehicleType = t.VehicleType;
  });
  rules.minConfidence = c_.state().gate()->MinConfidenceLPR;
  manless::PlayLPRSpellingSound(lpr, confidence, rules, runAudio, *c_.log());
}

void Announcer::playPrompt(const std::string& file) {
  c_.tasks().Spawn([this, file] {
    if (c_.parts().runAudio) c_.parts().runAudio(file);
  });
}

void Announcer::playReadout(const Cycle& cycle, const std::string& plate, double confidence, const std::string& file) {
  c_.tasks().Spawn([this, cycle, plate, confidence, file] {
    if (!c_.parts().runAudio) return;
    bool ended = false;  // the drop is logged once, not per letter
    auto speak = [&](const std::string& f) {
      if (ended) return;
      if (!c_.state().InCycle(cycle, "plate read-out")) {
        ended = true;
        return;
      }
      c_.parts().runAudio(f);
    };
    playLPRSpellingSound(plate, confidence, speak);
    speak(file);
  });
}

}  // namespace manless
