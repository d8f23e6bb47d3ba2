#include "controller/announcer.h"

#include "controller/controller.h"
#include "peripherals/audio/lpr_spelling.h"

namespace manless {

void Announcer::playLPRSpellingSound(const std::string& lpr, double confidence) {
  LprSpellingRules rules;
  rules.vsmEnabled = c_.state().flag().GetVSMState();
  c_.state().Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    rules.vehicleType = t.VehicleType;
  });
  rules.minConfidence = c_.state().gate()->MinConfidenceLPR;
  manless::PlayLPRSpellingSound(lpr, confidence, rules, c_.parts().runAudio, *c_.log());
}

void Announcer::playPrompt(const std::string& file) {
  c_.tasks().Spawn([this, file] {
    if (c_.parts().runAudio) c_.parts().runAudio(file);
  });
}

void Announcer::playReadout(const std::string& plate, double confidence, const std::string& file) {
  c_.tasks().Spawn([this, plate, confidence, file] {
    playLPRSpellingSound(plate, confidence);
    if (c_.parts().runAudio) c_.parts().runAudio(file);
  });
}

}  // namespace manless
